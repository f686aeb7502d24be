import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { BridgeMessage, TransportAnswer } from './ipc'

type Bridge = typeof import('./ipc')

interface Call {
  name: string
  body: string
  args: unknown
  reply: (status: number, body: string, seq?: number | null) => void
  fail: (error: unknown) => void
}

// A stand-in for the shell: records each call and lets the test answer it.
function fakeShell(bridge: Bridge) {
  const calls: Call[] = []
  bridge.setTransport(
    (name, body) =>
      new Promise<TransportAnswer>((resolve, reject) => {
        calls.push({
          name,
          body,
          args: JSON.parse(body),
          reply: (status, text, seq = null) => resolve({ status, body: text, seq }),
          fail: reject,
        })
      }),
  )
  return calls
}

// Resolves to the promise's outcome, or 'pending' when it has not settled
// once all queued work has run.
async function state(p: Promise<unknown>): Promise<unknown> {
  const pending = Symbol('pending')
  const outcome = await Promise.race([
    p.then(
      (value) => ({ resolved: value }),
      (error: unknown) => ({ rejected: error }),
    ),
    new Promise((r) => setTimeout(() => r(pending), 0)),
  ])
  return outcome === pending ? 'pending' : outcome
}

const ev = (seq: number, event: string, payload: unknown): BridgeMessage => ({ seq, type: 'event', event, payload })
const ch = (seq: number, id: number, payload: unknown): BridgeMessage => ({ seq, type: 'channel', id, payload })

let bridge: Bridge

beforeEach(async () => {
  delete window.__quillomerDispatch
  delete window.__quillomerPending
  vi.resetModules()
  bridge = await import('./ipc')
})

afterEach(() => {
  bridge.setTransport(null)
})

describe('invokeCommand answers', () => {
  it('sends the arguments as JSON: undefined members drop out, null stays', async () => {
    const calls = fakeShell(bridge)
    void bridge.invokeCommand('save_local_file', {
      suggestedName: 'a.png',
      subdirectory: null,
      maxBytes: undefined,
      nested: { keep: null, drop: undefined },
    })
    void bridge.invokeCommand('list_history')
    await Promise.resolve()
    expect(calls.map((c) => c.name)).toEqual(['save_local_file', 'list_history'])
    expect(calls[0]!.body).toBe('{"suggestedName":"a.png","subdirectory":null,"nested":{"keep":null}}')
    expect(calls[1]!.body).toBe('{}')
  })

  it.each([
    ['an object', '{"dataDir":"/d","n":[1,2]}', { dataDir: '/d', n: [1, 2] }],
    ['a string', '"/data/outputs/a.png"', '/data/outputs/a.png'],
    ['null', 'null', null],
    ['an empty body', '', null],
    ['false', 'false', false],
  ])('status 200 with %s resolves with the parsed value', async (_label, body, expected) => {
    const calls = fakeShell(bridge)
    const p = bridge.invokeCommand('any_command')
    await Promise.resolve()
    calls[0]!.reply(200, body)
    await expect(p).resolves.toEqual(expected)
  })

  it.each([
    ['a JSON string', 500, '"文件不存在"', '文件不存在'],
    ['the shell argument error', 400, JSON.stringify('invalid args `path` for command `read_app_data_file`: command read_app_data_file missing required key path'), 'invalid args `path` for command `read_app_data_file`: command read_app_data_file missing required key path'],
    ['text that is not JSON', 500, 'Internal failure', 'Internal failure'],
    ['a JSON object', 500, '{"error":"x"}', '{"error":"x"}'],
    ['an empty body', 404, '', 'Command any_command failed with status 404'],
  ])('another status with %s rejects with the error text itself', async (_label, status, body, expected) => {
    const calls = fakeShell(bridge)
    const p = bridge.invokeCommand('any_command')
    await Promise.resolve()
    calls[0]!.reply(status, body)
    const error = await p.catch((e: unknown) => e)
    expect(error).toBe(expected)
    expect(typeof error).toBe('string')
  })

  it('a failed request rejects with its message text', async () => {
    const calls = fakeShell(bridge)
    const p = bridge.invokeCommand('any_command')
    await Promise.resolve()
    calls[0]!.fail(new TypeError('Load failed'))
    await expect(p).rejects.toBe('Load failed')
  })

  it('answers settle in the order the shell gives them, not the call order', async () => {
    const calls = fakeShell(bridge)
    const seen: string[] = []
    const first = bridge.invokeCommand('slow').then((v) => seen.push(String(v)))
    const second = bridge.invokeCommand('fast').then((v) => seen.push(String(v)))
    await Promise.resolve()
    calls[1]!.reply(200, '"fast"')
    await second
    calls[0]!.reply(200, '"slow"')
    await first
    expect(seen).toEqual(['fast', 'slow'])
  })
})

describe('ordering of answers and pushed messages', () => {
  it('an answer waits until every message up to its seq was handled', async () => {
    const calls = fakeShell(bridge)
    const log: string[] = []
    const channel = new bridge.Channel<{ kind: string }>((m) => log.push(m.kind))
    const p = bridge.invokeCommand('relay_stream', { requestId: 'r1', onEvent: channel }).then(() => log.push('answer'))
    await Promise.resolve()
    calls[0]!.reply(200, 'null', 2)
    expect(await state(p)).toBe('pending')
    window.__quillomerDispatch!(ch(1, channel.id, { kind: 'status' }))
    expect(await state(p)).toBe('pending')
    window.__quillomerDispatch!(ch(2, channel.id, { kind: 'done' }))
    await p
    expect(log).toEqual(['status', 'done', 'answer'])
  })

  it('an error answer waits the same way', async () => {
    const calls = fakeShell(bridge)
    const log: string[] = []
    await bridge.listen('lan://progress', () => log.push('event'))
    const p = bridge.invokeCommand('lan_send').catch((e: unknown) => log.push(`error ${String(e)}`))
    await Promise.resolve()
    calls[0]!.reply(500, '"已取消"', 1)
    expect(await state(p)).toBe('pending')
    window.__quillomerDispatch!(ev(1, 'lan://progress', {}))
    await p
    expect(log).toEqual(['event', 'error 已取消'])
  })

  it('messages arriving out of order are handled in seq order, duplicates once', async () => {
    const got: unknown[] = []
    await bridge.listen('e', (e) => got.push(e.payload))
    for (const seq of [3, 2, 5, 2, 1, 4, 3]) window.__quillomerDispatch!(ev(seq, 'e', seq))
    expect(got).toEqual([1, 2, 3, 4, 5])
  })

  it('nothing is handled while an earlier message is missing', async () => {
    const calls = fakeShell(bridge)
    const got: unknown[] = []
    await bridge.listen('e', (e) => got.push(e.payload))
    const p = bridge.invokeCommand('x')
    await Promise.resolve()
    calls[0]!.reply(200, '1', 2)
    window.__quillomerDispatch!(ev(2, 'e', 2))
    expect(got).toEqual([])
    expect(await state(p)).toBe('pending')
    window.__quillomerDispatch!(ev(1, 'e', 1))
    expect(await p).toBe(1)
    expect(got).toEqual([1, 2])
  })

  it.each([
    ['already handled seq', 1],
    ['seq 0 (nothing sent before the answer)', 0],
    ['no seq header', null],
  ])('an answer with %s settles at once', async (_label, seq) => {
    const calls = fakeShell(bridge)
    window.__quillomerDispatch!(ev(1, 'e', null))
    const p = bridge.invokeCommand('x')
    await Promise.resolve()
    calls[0]!.reply(200, '"ok"', seq)
    expect(await state(p)).toEqual({ resolved: 'ok' })
  })

  it('a throwing handler does not stop later messages or answers', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const calls = fakeShell(bridge)
    const got: unknown[] = []
    await bridge.listen('e', () => {
      throw new Error('boom')
    })
    await bridge.listen('e', (e) => got.push(e.payload))
    const p = bridge.invokeCommand('x')
    await Promise.resolve()
    calls[0]!.reply(200, 'true', 2)
    window.__quillomerDispatch!(ev(1, 'e', 'a'))
    window.__quillomerDispatch!(ev(2, 'e', 'b'))
    expect(await p).toBe(true)
    expect(got).toEqual(['a', 'b'])
    expect(errors).toHaveBeenCalledTimes(2)
  })

  it('messages the shell queued before the bridge loaded are handled when it loads', async () => {
    delete window.__quillomerDispatch
    window.__quillomerPending = [ev(2, 'e', 2), ev(1, 'e', 1)]
    vi.resetModules()
    bridge = await import('./ipc')
    expect(window.__quillomerPending).toBeUndefined()
    const calls = fakeShell(bridge)
    const p = bridge.invokeCommand('x')
    await Promise.resolve()
    calls[0]!.reply(200, '7', 2)
    expect(await state(p)).toEqual({ resolved: 7 })
  })

  it('a skipped message takes its seq and reaches no one; an answer naming it settles', async () => {
    const calls = fakeShell(bridge)
    const got: unknown[] = []
    await bridge.listen('lan://history', (e) => got.push(e.payload))
    const channel = new bridge.Channel((m) => got.push(m))
    const p = bridge.invokeCommand('x')
    await Promise.resolve()
    calls[0]!.reply(200, '3', 3)
    for (const m of [ev(2, 'lan://history', 'newest'), { seq: 1, type: 'skip' }, { seq: 3, type: 'skip' }] as BridgeMessage[]) {
      window.__quillomerDispatch!(m)
    }
    expect(await state(p)).toEqual({ resolved: 3 })
    window.__quillomerDispatch!(ch(4, channel.id, 'after'))
    expect(got).toEqual(['newest', 'after'])
  })

  it('malformed messages are dropped without taking a seq', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const got: unknown[] = []
    await bridge.listen('e', (e) => got.push(e.payload))
    for (const bad of [null, 'text', { seq: 1, type: 'other' }, { seq: 'x', type: 'event', event: 'e' }, { seq: 1.5, type: 'event', event: 'e' }]) {
      window.__quillomerDispatch!(bad as unknown as BridgeMessage)
    }
    window.__quillomerDispatch!(ev(1, 'e', 'ok'))
    expect(got).toEqual(['ok'])
    expect(warn).toHaveBeenCalledTimes(5)
  })
})

describe('stream channels', () => {
  it('are serialised as {"__channel": id} with page-wide rising ids', async () => {
    const calls = fakeShell(bridge)
    const a = new bridge.Channel()
    const b = new bridge.Channel()
    expect(b.id).toBe(a.id + 1)
    void bridge.invokeCommand('relay_stream', { requestId: 'r', onEvent: b, deep: [{ c: a }] })
    await Promise.resolve()
    expect(calls[0]!.args).toEqual({ requestId: 'r', onEvent: { __channel: b.id }, deep: [{ c: { __channel: a.id } }] })
  })

  it('route each message to the channel with its id and drop unknown ids', async () => {
    const a: unknown[] = []
    const b: unknown[] = []
    const chanA = new bridge.Channel((m) => a.push(m))
    const chanB = new bridge.Channel()
    chanB.onmessage = (m) => b.push(m)
    window.__quillomerDispatch!(ch(1, chanB.id, 'b1'))
    window.__quillomerDispatch!(ch(2, 999, 'lost'))
    window.__quillomerDispatch!(ch(3, chanA.id, 'a1'))
    window.__quillomerDispatch!(ch(4, chanB.id, 'b2'))
    expect(a).toEqual(['a1'])
    expect(b).toEqual(['b1', 'b2'])
  })

  it('stop hearing once the command that carried them has answered', async () => {
    const calls = fakeShell(bridge)
    const got: unknown[] = []
    const channel = new bridge.Channel((m) => got.push(m))
    const other = new bridge.Channel((m) => got.push(`other ${String(m)}`))
    const p = bridge.invokeCommand('relay_stream', { onEvent: channel })
    await Promise.resolve()
    calls[0]!.reply(200, 'null', 1)
    window.__quillomerDispatch!(ch(1, channel.id, 'done'))
    await p
    window.__quillomerDispatch!(ch(2, channel.id, 'late'))
    window.__quillomerDispatch!(ch(3, other.id, 'still here'))
    expect(got).toEqual(['done', 'other still here'])
  })
})

describe('events', () => {
  it('reach every listener of the name with {event, payload} until unlisten', async () => {
    const got: string[] = []
    const stopA = await bridge.listen<{ n: number }>('lan://peers', (e) => got.push(`A ${e.event} ${e.payload.n}`))
    await bridge.listen<{ n: number }>('lan://peers', (e) => got.push(`B ${e.payload.n}`))
    await bridge.listen('lan://visible', () => got.push('other event'))
    window.__quillomerDispatch!(ev(1, 'lan://peers', { n: 1 }))
    stopA()
    stopA()
    window.__quillomerDispatch!(ev(2, 'lan://peers', { n: 2 }))
    expect(got).toEqual(['A lan://peers 1', 'B 1', 'B 2'])
  })

  it('the same handler registered twice is called twice and unlistened one at a time', async () => {
    let count = 0
    const handler = () => count++
    const stop1 = await bridge.listen('e', handler)
    await bridge.listen('e', handler)
    window.__quillomerDispatch!(ev(1, 'e', null))
    stop1()
    window.__quillomerDispatch!(ev(2, 'e', null))
    expect(count).toBe(3)
  })
})

describe('list events that name records by their place in the last list', () => {
  it('arrive whole, with the unchanged records as they were; a list with no listener still counts as the last', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const a = { id: 'a' }
    const b = { id: 'b' }
    const got: unknown[] = []
    window.__quillomerDispatch!(ev(1, 'lan://history', { items: [a, b] }))
    await bridge.listen('lan://history', (e) => got.push(e.payload))
    const byPlace = (seq: number, base: number, items: unknown[], payload: unknown = {}): BridgeMessage =>
      ({ seq, type: 'event', event: 'lan://history', payload, base, items }) as BridgeMessage
    const messages: BridgeMessage[] = [
      byPlace(2, 1, [{ id: 'c' }, 0, 1]),
      { seq: 3, type: 'skip' },
      byPlace(4, 2, [{ id: 'd' }, 0, 2], { more: true }),
      byPlace(5, 2, [0]), // not the last list: dropped, with an error
      byPlace(6, 4, [9]), // no such place: likewise
      ev(7, 'lan://history', 'not a list'),
      byPlace(8, 4, [1]), // the last list, even after an event of the name without one
    ]
    for (const m of messages) window.__quillomerDispatch!(m)
    expect(got).toEqual([
      { items: [{ id: 'c' }, a, b] },
      { more: true, items: [{ id: 'd' }, { id: 'c' }, b] },
      'not a list',
      { items: [{ id: 'c' }] },
    ])
    const [second, third] = got as { items: unknown[] }[]
    expect(second!.items[1]).toBe(a)
    expect(third!.items[1]).toBe(second!.items[0])
    expect(error).toHaveBeenCalledTimes(2)
  })
})

describe('fetchTransport', () => {
  it.each([
    ['7', 7],
    [null, null],
    ['junk', null],
  ])('posts to ipc://localhost/<name> and reads seq header %s', async (header, seq) => {
    const fetchMock = vi.fn(async (_url: string, _init: RequestInit) => {
      const headers: Record<string, string> = {}
      if (header !== null) headers[bridge.SEQ_HEADER] = header
      return new Response('"ok"', { status: 200, headers })
    })
    vi.stubGlobal('fetch', fetchMock)
    const answer = await bridge.fetchTransport('read_data_json', '{"fileName":"tasks.json"}')
    expect(answer).toEqual({ status: 200, body: '"ok"', seq })
    const [url, init] = fetchMock.mock.calls[0]!
    expect(url).toBe('ipc://localhost/read_data_json')
    expect(init.method).toBe('POST')
    expect(init.body).toBe('{"fileName":"tasks.json"}')
    expect(new Headers(init.headers).get('Content-Type')).toBe('application/json')
  })
})
