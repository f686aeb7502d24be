import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { FakeShell } from '../../test-support/fakeShell'
import { FakeRelay, type FetchReply } from '../../test-support/fakeRelay'
import { nodeDefinition, NodePartialError } from '..'
import { errorOf, runNode, testContext, IMAGE_MODEL } from '../testkit'
import type { SaveImage } from '../registry'

const PNG_B64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=='
const imageAnswer: FetchReply = { json: { data: [{ b64_json: PNG_B64 }] } }
const aiImage = nodeDefinition('ai.image')!
const aiText = nodeDefinition('ai.text')!
const prompt = { kind: 'text' as const, value: '一只猫' }
const imageConfig = { vendor: 'gpt', model: 'gpt-image-2' }

let shell: FakeShell
let relay: FakeRelay
let saved: number

const saveImage: SaveImage = async () => {
  saved += 1
  return { path: `/data/outputs/gen-${saved}.png`, mimeType: 'image/png', preview: '' }
}

beforeEach(() => {
  shell = new FakeShell()
  relay = new FakeRelay(shell)
  shell.on('read_app_data_file', () => PNG_B64)
  saved = 0
})
afterEach(() => shell.dispose())

describe('ai.image', () => {
  it.each<[string, FetchReply[], number, string | undefined]>([
    ['no answer (status 0) is tried once more', [{ commandError: '网络不通' }, imageAnswer], 2, undefined],
    ['429 is tried once more', [{ status: 429, json: { error: { message: '太快了' } } }, imageAnswer], 2, undefined],
    ['500 is tried once more', [{ status: 500, json: { error: { message: '坏了' } } }, imageAnswer], 2, undefined],
    ['two failures end with the last error', [{ status: 503, json: { error: { message: '一' } } }, { status: 502, json: { error: { message: '二' } } }], 2, '二'],
    ['400 is not tried again', [{ status: 400, json: { error: { message: '提示词不合规' } } }, imageAnswer], 1, '提示词不合规'],
  ])('%s', async (_label, replies, calls, error) => {
    relay.fetchReply = (_call, n) => replies[n - 1]!
    const call = await runNode(aiImage, { config: imageConfig, inputs: { prompt }, saveImage })
    expect(relay.calls).toHaveLength(calls)
    expect(errorOf(call)).toBe(error)
    if (!error) expect(call.outputs).toEqual({ image: { kind: 'image', path: '/data/outputs/gen-1.png', mimeType: 'image/png' } })
  })

  it('a cancelled run fails with 已取消 and does not try again', async () => {
    const controller = new AbortController()
    relay.fetchReply = () => {
      controller.abort()
      return { status: 503, json: { error: { message: '忙' } } }
    }
    const call = await runNode(aiImage, { config: imageConfig, inputs: { prompt }, saveImage, signal: controller.signal })
    expect(errorOf(call)).toBe('已取消')
    expect(relay.calls).toHaveLength(1)
    expect(errorOf(await runNode(aiImage, { config: imageConfig, inputs: { prompt }, saveImage, signal: controller.signal }))).toBe('已取消')
    expect(relay.calls).toHaveLength(1)
  })

  it('count 3 whose second copy fails keeps the finished image as partial output', async () => {
    relay.fetchReply = (_call, n) => (n === 2 ? { status: 400, json: { error: { message: '第二张失败' } } } : imageAnswer)
    const call = await runNode(aiImage, { config: { ...imageConfig, count: 3, concurrency: 1 }, inputs: { prompt }, saveImage })
    expect(call.error).toBeInstanceOf(NodePartialError)
    expect(call.error).toMatchObject({ message: '第二张失败', partialOutputs: { image: { kind: 'image', path: '/data/outputs/gen-1.png', mimeType: 'image/png' } } })
    expect(relay.calls).toHaveLength(2)
  })

  it('count 2 gives a list; the style wraps the prompt', async () => {
    relay.fetchReply = () => imageAnswer
    const call = await runNode(aiImage, {
      config: { ...imageConfig, count: 2 },
      inputs: { prompt, style: { kind: 'style', id: 'ink', name: '水墨', prefix: 'ink', suffix: 'wash' } },
      saveImage,
    })
    expect((call.outputs!.image as unknown[]).length).toBe(2)
    expect((relay.calls[0]!.body as { prompt: string }).prompt).toBe('ink, 一只猫, wash')
  })

  it('more references than the model takes: a note, and the first ones are sent', async () => {
    relay.fetchReply = () => imageAnswer
    const refs = ['/a.png', '/b.png', '/c.png'].map((path) => ({ kind: 'image' as const, path, mimeType: 'image/png' }))
    const call = await runNode(aiImage, { config: imageConfig, inputs: { prompt, refs }, saveImage })
    expect(errorOf(call)).toBeUndefined()
    expect(call.reports).toEqual([{ note: '参考图只取前 2 张（共 3 张）' }])
    expect(shell.argsOf('read_app_data_file').map((a) => a.path)).toEqual(['/a.png', '/b.png'])
    expect(relay.calls[0]!.form!.files).toHaveLength(2)
  })

  it('offers the refs port only for models that take references', () => {
    const inputsOf = (model: string, vendor = 'gpt') => aiImage.ports({ vendor, model }, testContext()).inputs.map((p) => p.id)
    expect(inputsOf('gpt-image-2')).toEqual(['prompt', 'refs', 'style'])
    expect(inputsOf('plain', 'custom')).toEqual(['prompt', 'style'])
    expect(inputsOf('')).toEqual(['prompt', 'style'])
    expect(aiImage.validate!({ vendor: 'gpt', model: 'gone' }, testContext())).toEqual(['模型不在清单里'])
  })

  it.each<[Record<string, unknown>, string]>([
    [{ vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '4:3', imageResolution: '2K', imageQuality: 'high', concurrency: 2 }, 'gpt-image-2 · 1:1 · 2K · 高'],
    [{ vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '16:9', imageResolution: '1K', imageQuality: 'auto', concurrency: 5 }, 'gpt-image-2 · 16:9 · 1K · 并发 5'],
    [{ vendor: 'x', model: 'gone', aspectRatio: '1:1', imageResolution: '2K', imageQuality: '', concurrency: 'x' }, 'gone · 1:1 · 2K'],
    [{ vendor: '', model: '', aspectRatio: '1:1', imageResolution: '2K', imageQuality: '', concurrency: 2 }, '未选 · 1:1 · 2K'],
  ])('summary of %j', (config, summary) => {
    expect(aiImage.summary!(config, testContext())).toBe(summary)
  })

  it('runs one copy at a time when fanned out, else up to its concurrency', async () => {
    relay.fetchReply = () => imageAnswer
    let inFlight = 0
    let most = 0
    const slowSave: SaveImage = async (result) => {
      inFlight++
      most = Math.max(most, inFlight)
      await new Promise((r) => setTimeout(r, 5))
      inFlight--
      return saveImage(result)
    }
    await runNode(aiImage, { config: { ...imageConfig, count: 3, concurrency: 3 }, inputs: { prompt }, saveImage: slowSave, batchSize: 2, batchIndex: 1 })
    expect(most).toBe(1)
    most = 0
    await runNode(aiImage, { config: { ...imageConfig, count: 3, concurrency: 3 }, inputs: { prompt }, saveImage: slowSave })
    expect(most).toBe(3)
    expect(aiImage.batchLanes!({ concurrency: 9 })).toBe(5)
    expect(aiImage.batchLanes!({})).toBe(2)
  })
})

describe('ai.text', () => {
  it('asks the adapter with the prompt, and the system text only when there is one', async () => {
    relay.fetchReply = () => ({ json: { choices: [{ message: { content: '答案' } }] } })
    const config = { vendor: 'gpt', model: 'gpt-5.5' }
    const call = await runNode(aiText, { config, inputs: { prompt } })
    expect(call.outputs).toEqual({ text: { kind: 'text', value: '答案' } })
    const body = relay.calls[0]!.body as { model: string; messages: { role: string }[] }
    expect(body.model).toBe('gpt-5.5')
    expect(body.messages.map((m) => m.role)).toEqual(['user'])
    await runNode(aiText, { config, inputs: { prompt, system: { kind: 'text', value: '简短' } } })
    expect((relay.calls[1]!.body as { messages: { role: string }[] }).messages.map((m) => m.role)).toEqual(['system', 'user'])
  })

  it('fails for a missing model and for a model that cannot write text', async () => {
    expect(errorOf(await runNode(aiText, { config: { vendor: 'gpt', model: 'gone' }, inputs: { prompt } }))).toBe('模型不在清单里')
    const ctx = testContext({ catalog: { version: 1, styles: [], models: [{ ...IMAGE_MODEL, mode: 'text' }] } })
    expect(errorOf(await runNode(aiText, { config: { vendor: 'gpt', model: 'gpt-image-2' }, inputs: { prompt }, ctx }))).toBe('该模型不能生文')
  })
})
