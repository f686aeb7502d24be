import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { FakeShell } from '../test-support/fakeShell'
import { FakeRelay } from '../test-support/fakeRelay'
import { getAdapter } from './registry'
import type { ImageRequest } from './types'

let shell: FakeShell
let relay: FakeRelay
beforeEach(() => {
  shell = new FakeShell()
  relay = new FakeRelay(shell)
  relay.fetchReply = () => ({ json: { created: 1, data: [{ b64_json: 'iVBORw0KGgoAAA' }] } })
})
afterEach(() => shell.dispose())

const ref = (b64: string, mimeType?: string) => ({ b64, mimeType })

describe('JSON generation requests', () => {
  it.each<[string, string, ImageRequest, Record<string, unknown>]>([
    ['openai-image, computed size, quality auto omitted', 'openai-image',
      { model: 'gpt-image-2', prompt: 'p', aspectRatio: '16:9', imageResolution: '2K', imageQuality: 'auto' },
      { model: 'gpt-image-2', prompt: 'p', n: 1, size: '2720x1536', background: 'opaque', moderation: 'low' }],
    ['openai-image, quality high', 'openai-image',
      { model: 'gpt-image-2', prompt: 'p', imageQuality: 'high' },
      { model: 'gpt-image-2', prompt: 'p', n: 1, size: '2048x2048', background: 'opaque', moderation: 'low', quality: 'high' }],
    ['openai-image, an explicit size unchanged', 'openai-image',
      { model: 'gpt-image-2', prompt: 'p', size: '1024x1792', aspectRatio: '1:1' },
      { model: 'gpt-image-2', prompt: 'p', n: 1, size: '1024x1792', background: 'opaque', moderation: 'low' }],
    ['openai-image, gpt-image-1 fixed size', 'openai-image',
      { model: 'gpt-image-1', prompt: 'p', aspectRatio: '2:3', imageResolution: '1K' },
      { model: 'gpt-image-1', prompt: 'p', n: 1, size: '1024x1536', background: 'opaque', moderation: 'low' }],
    ['qwen-image, one reference as a string', 'qwen-image',
      { model: 'qwen-image-3.0', prompt: 'p', aspectRatio: '16:9', imageResolution: '2K', referenceImages: [ref('AAAA', 'image/JPEG')] },
      { model: 'qwen-image-3.0', prompt: 'p', n: 1, size: '2720x1536', watermark: false, prompt_extend: true, image: 'data:image/jpeg;base64,AAAA' }],
    ['qwen-image, three references as a list', 'qwen-image',
      { model: 'qwen-image-3.0', prompt: 'p', imageResolution: '1K', referenceImages: [ref('A'), ref('data:image/webp;base64,B'), ref('C')] },
      { model: 'qwen-image-3.0', prompt: 'p', n: 1, size: '1024x1024', watermark: false, prompt_extend: true,
        image: ['data:image/png;base64,A', 'data:image/webp;base64,B', 'data:image/png;base64,C'] }],
    ['wan27 at 4K without references', 'wan27',
      { model: 'wan2.7-image-pro', prompt: 'p', aspectRatio: '16:9', imageResolution: '4K' },
      { model: 'wan2.7-image-pro', prompt: 'p', n: 1, size: '5456*3072', watermark: false }],
    ['wan27 at 4K with references: a 2K-class size', 'wan27',
      { model: 'wan2.7-image-pro', prompt: 'p', aspectRatio: '16:9', imageResolution: '4K', referenceImages: [ref('A')] },
      { model: 'wan2.7-image-pro', prompt: 'p', n: 1, size: '2720*1536', watermark: false, image: 'data:image/png;base64,A' }],
    ['doubao, table size', 'doubao',
      { model: 'doubao-seedream-5-0-260128', prompt: 'p', aspectRatio: '21:9', imageResolution: '3K' },
      { model: 'doubao-seedream-5-0-260128', prompt: 'p', n: 1, size: '4704x2016', watermark: false }],
  ])('%s', async (_name, kind, request, body) => {
    const result = await getAdapter(kind).generateImage!(request)
    expect(result).toEqual({ b64: 'iVBORw0KGgoAAA', mimeType: 'image/png' })
    expect(relay.calls).toHaveLength(1)
    expect(relay.last).toMatchObject({ command: 'relay_fetch', method: 'POST', path: '/images/generations', form: null, channel: null })
    expect(relay.last.body).toEqual(body)
  })
})

describe('openai-image edits', () => {
  it('sends references as a multipart form with every body field as text', async () => {
    await getAdapter('openai-image').generateImage!({
      model: 'gpt-image-2',
      prompt: '把猫换成狗',
      aspectRatio: '3:2',
      imageResolution: '1K',
      imageQuality: 'medium',
      referenceImages: [ref('data:image/jpeg;base64,/9j/AA', 'image/jpeg'), ref('iVBORw0K')],
    })
    expect(relay.last).toMatchObject({ path: '/images/edits', body: null })
    expect(relay.last.form).toEqual({
      fields: {
        model: 'gpt-image-2',
        prompt: '把猫换成狗',
        n: '1',
        size: '1248x832',
        background: 'opaque',
        moderation: 'low',
        quality: 'medium',
      },
      files: [
        { field: 'image', filename: 'image-0.jpg', mimeType: 'image/jpeg', contentsBase64: '/9j/AA' },
        { field: 'image', filename: 'image-1.png', mimeType: 'image/png', contentsBase64: 'iVBORw0K' },
      ],
    })
  })

  it('refuses seventeen references before sending anything', async () => {
    const refs = Array.from({ length: 17 }, () => ref('AAAA'))
    await expect(getAdapter('openai-image').generateImage!({ model: 'gpt-image-2', prompt: 'p', referenceImages: refs })).rejects.toThrow(
      '参考图超过 16 张上限',
    )
    expect(relay.calls).toHaveLength(0)
  })
})

describe('answers', () => {
  it.each([
    ['openai-image', '出图接口未返回图片'],
    ['qwen-image', '通义出图未返回图片'],
    ['wan27', '万相出图未返回图片'],
    ['doubao', '豆包出图未返回图片'],
  ])('%s fails with its own message when no image comes back', async (kind, message) => {
    relay.fetchReply = () => ({ json: { data: [] } })
    await expect(getAdapter(kind).generateImage!({ model: 'm', prompt: 'p' })).rejects.toThrow(message)
  })

  it('gives an address answer back as an address for the caller to fetch', async () => {
    relay.fetchReply = () => ({ json: { output: { results: [{ url: 'https://oss.x/r/1.jpeg?Expires=9' }] } } })
    await expect(getAdapter('wan27').generateImage!({ model: 'm', prompt: 'p' })).resolves.toEqual({
      url: 'https://oss.x/r/1.jpeg?Expires=9',
      mimeType: 'image/jpeg',
    })
  })
})

describe('doubao edit retry', () => {
  const request: ImageRequest = { model: 'doubao-seedream-5-0-260128', prompt: 'p', referenceImages: [ref('AAAA', 'image/webp')] }

  it('retries through /images/edits after a 400 about the image', async () => {
    relay.fetchReply = (_c, n) =>
      n === 1 ? { status: 400, json: { error: { message: 'Invalid image URL: data scheme not supported' } } } : { json: { data: [{ url: 'https://x/o.png' }] } }
    await expect(getAdapter('doubao').generateImage!(request)).resolves.toEqual({ url: 'https://x/o.png', mimeType: 'image/png' })
    expect(relay.calls.map((c) => c.path)).toEqual(['/images/generations', '/images/edits'])
    expect(relay.calls[0]!.body).toMatchObject({ image: 'data:image/webp;base64,AAAA' })
    expect(relay.last.form).toEqual({
      fields: { model: 'doubao-seedream-5-0-260128', prompt: 'p', n: '1', size: '2048x2048', watermark: 'false' },
      files: [{ field: 'image', filename: 'image-0.webp', mimeType: 'image/webp', contentsBase64: 'AAAA' }],
    })
  })

  it.each<[string, { status: number; text: string }, ImageRequest]>([
    ['a 400 about the prompt', { status: 400, text: '{"error":{"message":"prompt is too long"}}' }, request],
    ['a 400 naming "images" only as part of a word', { status: 400, text: '{"error":{"message":"imagesize invalid"}}' }, request],
    ['a 500 about the image', { status: 500, text: '{"error":{"message":"image decode failed"}}' }, request],
    ['a 400 without references', { status: 400, text: '{"error":{"message":"invalid image"}}' }, { ...request, referenceImages: [] }],
  ])('does not retry after %s', async (_name, reply, req) => {
    relay.fetchReply = () => reply
    await expect(getAdapter('doubao').generateImage!(req)).rejects.toMatchObject({ name: 'RelayHttpError', status: reply.status })
    expect(relay.calls).toHaveLength(1)
  })

  it.each([
    ['the /images/ path', 'POST /v1/images/generations does not accept image arrays'],
    ['the word path', 'Unknown request PATH'],
  ])('retries after a 404 naming %s', async (_name, message) => {
    relay.fetchReply = (_c, n) => (n === 1 ? { status: 404, text: JSON.stringify({ message }) } : { json: { data: [{ b64_json: 'AAAA' }] } })
    await getAdapter('doubao').generateImage!(request)
    expect(relay.calls).toHaveLength(2)
  })
})
