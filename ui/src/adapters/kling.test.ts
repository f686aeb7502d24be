import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeShell } from '../test-support/fakeShell'
import { FakeRelay, type FetchReply } from '../test-support/fakeRelay'
import { buildKlingBody, klingAdapter, klingPollDelayMs } from './kling'
import type { ImageRequest, ImageResult } from './types'

let shell: FakeShell
let relay: FakeRelay
let polls: FetchReply[]

beforeEach(() => {
  vi.useFakeTimers()
  shell = new FakeShell()
  relay = new FakeRelay(shell)
  polls = []
  relay.fetchReply = (call) => {
    if (call.method === 'POST') return { json: { code: 0, data: { task_id: 'T 1', task_status: 'submitted' } } }
    return polls.shift() ?? { json: { data: { task_status: 'processing' } } }
  }
})
afterEach(() => {
  shell.dispose()
  vi.useRealTimers()
})

const request: ImageRequest = { model: 'kling-omni-image', prompt: 'p' }

// Runs the adapter and advances time until it settles; answers the outcome and the elapsed time.
async function run(req: ImageRequest = request, signal?: AbortSignal) {
  const start = Date.now()
  let outcome: { result?: ImageResult; error?: unknown } | undefined
  klingAdapter.generateImage!(req, { signal }).then(
    (result) => (outcome = { result }),
    (error: unknown) => (outcome = { error }),
  )
  while (!outcome) await vi.advanceTimersByTimeAsync(100)
  return { ...outcome, elapsed: Date.now() - start }
}

describe('create request', () => {
  it.each<[string, ImageRequest, Record<string, unknown>]>([
    ['the defaults', { model: 'k', prompt: 'p' }, { model_name: 'kling-v3-omni', prompt: 'p', n: 1, aspect_ratio: '1:1', resolution: '1k', callback_url: '' }],
    [
      'the entry\'s model, 5:4 as 1:1, 2K as 2k, references as bare payloads',
      { model: 'k', prompt: 'p', requestModel: 'kling-v4', aspectRatio: '5:4', imageResolution: '2K', referenceImages: [{ b64: 'data:image/png;base64,AAAA' }, { b64: 'BBBB' }] },
      { model_name: 'kling-v4', prompt: 'p', n: 1, aspect_ratio: '1:1', resolution: '2k', callback_url: '', image_list: [{ image: 'AAAA' }, { image: 'BBBB' }] },
    ],
  ])('%s', (_name, req, body) => {
    expect(buildKlingBody(req)).toEqual(body)
  })

  it('uses the entry\'s path and polls under it with the encoded task id', async () => {
    polls = [{ json: { data: { task_status: 'succeed', task_result: { images: [{ index: 0, url: 'https://k.x/o.png' }] } } } }]
    const { result } = await run({ ...request, apiPath: '/kling/v2/images/x' })
    expect(result).toEqual({ url: 'https://k.x/o.png', mimeType: 'image/png' })
    expect(relay.calls.map((c) => [c.method, c.path])).toEqual([
      ['POST', '/kling/v2/images/x'],
      ['GET', '/kling/v2/images/x/T%201'],
    ])
    expect(relay.calls[1]!.body).toBeNull()
  })

  it('fails without a task id', async () => {
    relay.fetchReply = () => ({ json: { code: 0, data: {} } })
    expect((await run()).error).toMatchObject({ message: '可灵未返回任务 ID' })
  })

  it('passes a failed create request on', async () => {
    relay.fetchReply = () => ({ status: 401, json: { message: 'token invalid' } })
    expect((await run()).error).toMatchObject({ status: 401, message: 'token invalid' })
  })
})

describe('polling', () => {
  it('waits 800 ms, then 2 s five times, then 3 s', () => {
    expect([1, 2, 6, 7, 60].map(klingPollDelayMs)).toEqual([800, 2000, 2000, 3000, 3000])
  })

  it('keeps polling while processing and returns the image whatever the state says', async () => {
    polls = [
      { json: { data: { task_status: 'processing' } } },
      { json: { data: { task_status: 'processing', task_result: { images: [{ url: 'https://k.x/a.webp' }] } } } },
    ]
    const { result, elapsed } = await run()
    expect(result).toEqual({ url: 'https://k.x/a.webp', mimeType: 'image/webp' })
    expect(relay.calls.filter((c) => c.method === 'GET')).toHaveLength(2)
    expect(elapsed).toBeGreaterThanOrEqual(2800)
    expect(elapsed).toBeLessThan(2800 + 200)
  })

  it.each(['failed', 'FAILURE', 'error', 'canceled', 'cancelled'])('ends on the state %s', async (state) => {
    polls = [{ json: { task_status: state } }]
    expect((await run()).error).toMatchObject({ message: '可灵任务失败' })
  })

  it.each([
    ['a 404 in the relay\'s wording', { status: 404, text: 'not found' }],
    ['a 429', { status: 429, json: { message: 'slow down' } }],
    ['a 502', { status: 502, text: '' }],
    ['a connection failure', { commandError: '连不上中转站' }],
  ])('ignores %s and goes on', async (_name, failure) => {
    polls = [failure, { json: { data: { task_result: { images: [{ url: 'https://k.x/b.png' }] } } } }]
    expect((await run()).result).toEqual({ url: 'https://k.x/b.png', mimeType: 'image/png' })
  })

  it.each([
    ['a 401 in the relay\'s wording', { status: 401, text: 'unauthorized' }, '中转站请求失败 (401): unauthorized'],
    ['a 403 with a vendor message', { status: 403, json: { message: 'forbidden' } }, 'forbidden'],
  ])('ends on %s', async (_name, failure, message) => {
    polls = [failure]
    expect((await run()).error).toMatchObject({ message })
    expect(relay.calls).toHaveLength(2)
  })

  it('gives up after 60 polls', async () => {
    const { error, elapsed } = await run()
    expect(error).toMatchObject({ message: '可灵任务超时，未返回图片' })
    expect(relay.calls.filter((c) => c.method === 'GET')).toHaveLength(60)
    expect(elapsed).toBeGreaterThanOrEqual(800 + 5 * 2000 + 54 * 3000)
  })
})

describe('cancellation', () => {
  it('fails at once when the signal is already aborted', async () => {
    const controller = new AbortController()
    controller.abort()
    const { error } = await run(request, controller.signal)
    expect(error).toMatchObject({ name: 'AbortError', message: '已取消' })
    expect(relay.calls).toHaveLength(0)
  })

  it('ends during a wait with "已取消" and sends nothing more', async () => {
    const controller = new AbortController()
    const pending = run(request, controller.signal)
    await vi.advanceTimersByTimeAsync(1000)
    controller.abort()
    const { error } = await pending
    expect(error).toMatchObject({ name: 'AbortError', message: '已取消' })
    const sent = relay.calls.length
    await vi.advanceTimersByTimeAsync(10_000)
    expect(relay.calls).toHaveLength(sent)
  })
})
