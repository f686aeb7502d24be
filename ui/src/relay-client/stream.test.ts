import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { CommandError, FakeShell, sendToChannel } from '../test-support/fakeShell'
import { RelayHttpError } from './errors'
import { relayStream } from './stream'

// One relay_stream call held open by the test.
interface OpenStream {
  args: Record<string, unknown>
  send: (payload: unknown) => void
  answer: () => void
  fail: (text: string) => void
}

let shell: FakeShell
let streams: OpenStream[]
let onOpen: (s: OpenStream) => void

beforeEach(() => {
  shell = new FakeShell()
  streams = []
  onOpen = () => {}
  shell.on(
    'relay_stream',
    (args) =>
      new Promise((resolve, reject) => {
        const s: OpenStream = {
          args,
          send: (payload) => sendToChannel(args.onEvent, payload),
          answer: () => resolve(null),
          fail: (text) => reject(new CommandError(text)),
        }
        streams.push(s)
        onOpen(s)
      }),
  )
  shell.on('relay_stream_cancel', () => null)
})
afterEach(() => shell.dispose())

const tick = () => new Promise((r) => setTimeout(r, 0))

async function collect(iterable: AsyncIterable<string>): Promise<{ data: string[]; error?: unknown }> {
  const data: string[] = []
  try {
    for await (const text of iterable) data.push(text)
  } catch (error) {
    return { data, error }
  }
  return { data }
}

// Replies to the next stream with the given messages, then answers the command.
function script(...messages: unknown[]) {
  onOpen = (s) => {
    for (const m of messages) s.send(m)
    s.answer()
  }
}

describe('relayStream', () => {
  it('yields the data texts in order and ends after "done"', async () => {
    script({ type: 'status', status: 200 }, { type: 'data', data: 'a' }, { type: 'data', data: '[DONE]' }, { type: 'done' })
    const result = await collect(relayStream({ path: '/chat/completions', body: { stream: true } }))
    expect(result).toEqual({ data: ['a', '[DONE]'] })
    const args = shell.argsOf('relay_stream')[0]!
    expect(args).toMatchObject({ method: 'POST', path: '/chat/completions', body: { stream: true }, channel: null })
    expect(args.requestId).toMatch(/^stream-\d+-[0-9a-z]{1,6}$/)
    expect(args.onEvent).toEqual({ __channel: expect.any(Number) })
  })

  it('starts a new stream with a new id for each iteration', async () => {
    script({ type: 'done' })
    const iterable = relayStream({ path: '/p', channel: 'deepseek' })
    await collect(iterable)
    await collect(iterable)
    const ids = shell.argsOf('relay_stream').map((a) => a.requestId)
    expect(ids).toHaveLength(2)
    expect(ids[0]).not.toBe(ids[1])
    expect(shell.argsOf('relay_stream')[0]!.channel).toBe('deepseek')
  })

  it.each([
    ['the vendor message of a JSON body', '{"error":{"message":"invalid key"}}', 'invalid key'],
    ['a plain body unchanged', 'Unauthorized', 'Unauthorized'],
    ['"生成失败" for an empty body', '', '生成失败'],
  ])('an error after status 401 throws with %s', async (_name, body, message) => {
    script({ type: 'status', status: 401 }, { type: 'error', message: body })
    const result = await collect(relayStream({ path: '/p' }))
    expect(result.error).toBeInstanceOf(RelayHttpError)
    expect(result.error).toMatchObject({ status: 401, message })
  })

  it('keeps data that came before a failure mid-stream', async () => {
    script({ type: 'status', status: 200 }, { type: 'data', data: 'x' }, { type: 'error', message: '中转站长时间没有响应（超时）' })
    const result = await collect(relayStream({ path: '/p' }))
    expect(result.data).toEqual(['x'])
    expect(result.error).toMatchObject({ status: 200, message: '中转站长时间没有响应（超时）' })
  })

  it.each([
    ['the command text', '尚未配置 Base URL', undefined, '尚未配置 Base URL'],
    ['the relay wording for an empty text', '', undefined, '中转站连接失败'],
    ['the direct wording for an empty text', '', 'deepseek', 'DeepSeek 官方连接失败'],
  ])('a failing command throws status 0 with %s', async (_name, text, channel, message) => {
    onOpen = (s) => s.fail(text)
    const result = await collect(relayStream({ path: '/p', channel }))
    expect(result.error).toBeInstanceOf(RelayHttpError)
    expect(result.error).toMatchObject({ status: 0, message })
  })

  it('cancels on abort and ends normally after "done"', async () => {
    const controller = new AbortController()
    onOpen = (s) => {
      s.send({ type: 'status', status: 200 })
      s.send({ type: 'data', data: 'one' })
    }
    const got: string[] = []
    const run = (async () => {
      for await (const text of relayStream({ path: '/p', signal: controller.signal })) {
        got.push(text)
        controller.abort()
      }
    })()
    await tick()
    const s = streams[0]!
    expect(shell.argsOf('relay_stream_cancel')).toEqual([{ requestId: s.args.requestId }])
    s.send({ type: 'done' })
    s.answer()
    await run
    expect(got).toEqual(['one'])
  })

  it('sends the cancel even when the abort comes before the relay has said anything', async () => {
    const controller = new AbortController()
    const result = collect(relayStream({ path: '/p', signal: controller.signal }))
    await tick()
    controller.abort()
    await tick()
    expect(shell.argsOf('relay_stream_cancel')).toEqual([{ requestId: streams[0]!.args.requestId }])
    // The relay remembers the early cancel and ends the stream as soon as it starts.
    streams[0]!.send({ type: 'done' })
    streams[0]!.answer()
    await expect(result).resolves.toEqual({ data: [] })
  })

  it('starts nothing when the signal was aborted before the iteration', async () => {
    const controller = new AbortController()
    controller.abort()
    await expect(collect(relayStream({ path: '/p', signal: controller.signal }))).resolves.toEqual({ data: [] })
    expect(shell.names()).toEqual([])
  })

  it('cancels the request when the reader stops early', async () => {
    onOpen = (s) => {
      s.send({ type: 'data', data: 'a' })
      s.send({ type: 'data', data: 'b' })
    }
    for await (const text of relayStream({ path: '/p' })) {
      expect(text).toBe('a')
      break
    }
    await tick()
    expect(shell.argsOf('relay_stream_cancel')).toEqual([{ requestId: streams[0]!.args.requestId }])
  })
})
