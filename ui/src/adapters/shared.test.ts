import { describe, expect, it } from 'vitest'
import { RelayHttpError } from '../relay-client/errors'
import { getAdapter } from './registry'
import {
  extensionForMime,
  findImageInResponse,
  imageFromResponse,
  mimeFromAddress,
  referenceFormFiles,
  retryBeforeContent,
  sniffImageMime,
  stripDataUrl,
  toDataUrl,
} from './shared'
import type { StreamEvent } from './types'

const PNG = 'iVBORw0KGgoAAAANSUhEUg=='
const JPEG = '/9j/4AAQSkZJRg=='

describe('findImageInResponse', () => {
  const cyclic: Record<string, unknown> = { a: 1 }
  cyclic.self = cyclic
  cyclic.later = { url: 'https://x/c.png' }

  it.each([
    ['data[0] as a string', { data: ['https://x/a.png'] }, { url: 'https://x/a.png' }],
    ['data[0].url', { data: [{ url: 'https://x/a.webp?x=1' }] }, { url: 'https://x/a.webp?x=1' }],
    ['data[0].b64_json', { data: [{ b64_json: PNG }] }, { b64: PNG }],
    ['an empty url beside b64_json', { data: [{ url: '', b64_json: PNG }] }, { b64: PNG }],
    ['a top-level url', { url: 'https://x/file' }, { url: 'https://x/file' }],
    ['a top-level b64_json', { b64_json: JPEG }, { b64: JPEG }],
    ['a data URL in data[0]', { data: [`data:image/png;base64,${PNG}`] }, { b64: PNG }],
    ['an address deep inside Markdown', { choices: [{ message: { content: '好的 ![图](https://cdn.x/p/i.JPG) 完成' } }] }, { url: 'https://cdn.x/p/i.JPG' }],
    ['an address with a query inside text', { text: 'see https://x/a.jpeg?sig=1&e=2 now' }, { url: 'https://x/a.jpeg?sig=1&e=2' }],
    ['a whole-string address', { result: { images: ['https://x/y/z.png?token=a b'] } }, { url: 'https://x/y/z.png?token=a b' }],
    ['a known key with any address', { output: { image_url: 'HTTPS://x/render' } }, { url: 'HTTPS://x/render' }],
    ['keys before inlineData', { part: { inlineData: { data: PNG }, result_url: 'https://x/r' } }, { url: 'https://x/r' }],
    ['inlineData', { candidates: [{ content: { parts: [{ inlineData: { data: JPEG, mimeType: 'image/jpeg' } }] } }] }, { b64: JPEG }],
    ['a cycle', cyclic, { url: 'https://x/c.png' }],
    ['nothing', { data: [{ revised_prompt: 'x' }], text: 'https://x/page.html' }, undefined],
    ['an empty inlineData', { inlineData: { data: '' } }, undefined],
  ])('%s', (_name, value, expected) => {
    expect(findImageInResponse(value)).toEqual(expected)
  })

  it('turns the find into a result with a type, or the adapter\'s message', () => {
    expect(imageFromResponse({ data: [{ b64_json: PNG }] }, 'm')).toEqual({ b64: PNG, mimeType: 'image/png' })
    expect(imageFromResponse({ inlineData: { data: JPEG, mimeType: 'image/jpeg' } }, 'm')).toEqual({ b64: JPEG, mimeType: 'image/jpeg' })
    expect(imageFromResponse({ b64_json: 'AAAA' }, 'm')).toEqual({ b64: 'AAAA', mimeType: 'image/png' })
    expect(imageFromResponse({ data: [{ url: 'https://x/a.webp?x=1' }] }, 'm')).toEqual({ url: 'https://x/a.webp?x=1', mimeType: 'image/webp' })
    expect(imageFromResponse({ url: 'https://x/render' }, 'm')).toEqual({ url: 'https://x/render', mimeType: 'image/png' })
    expect(() => imageFromResponse({}, '出图接口未返回图片')).toThrow('出图接口未返回图片')
  })
})

describe('image data helpers', () => {
  it('converts and recognises', () => {
    expect(toDataUrl({ b64: 'AAAA' })).toBe('data:image/png;base64,AAAA')
    expect(toDataUrl({ b64: 'AAAA', mimeType: 'Image/JPEG' })).toBe('data:image/jpeg;base64,AAAA')
    expect(toDataUrl({ b64: 'data:Image/WEBP;base64,AAAA', mimeType: 'image/png' })).toBe('data:image/webp;base64,AAAA')
    expect([stripDataUrl('data:image/png;base64,AA'), stripDataUrl('AA')]).toEqual(['AA', 'AA'])
    expect([JPEG, `data:image/png;base64,\n${PNG}`, 'R0lGODlh', 'UklGRiQ=', 'AAAA'].map(sniffImageMime)).toEqual([
      'image/jpeg',
      'image/png',
      'image/gif',
      'image/webp',
      undefined,
    ])
    expect(['https://x/A.JPG?x=.png', 'https://x/a.jpeg#f', 'https://x/a.gif', 'https://x/a'].map(mimeFromAddress)).toEqual([
      'image/jpeg',
      'image/jpeg',
      'image/gif',
      undefined,
    ])
    expect(['image/JPEG', 'image/jpg', 'image/webp', 'image/gif', 'image/bmp'].map(extensionForMime)).toEqual([
      'jpg',
      'jpg',
      'webp',
      'gif',
      'png',
    ])
  })
})

describe('referenceFormFiles', () => {
  it('names the files by type and sends bare payloads', () => {
    expect(
      referenceFormFiles([
        { b64: `data:image/gif;base64,R0lGODlh`, mimeType: 'image/gif' },
        { b64: JPEG, mimeType: 'image/jpeg' },
        { b64: 'UklGRiQ=', mimeType: 'image/webp' },
        { b64: PNG },
      ]),
    ).toEqual([
      { field: 'image', filename: 'image-0.png', mimeType: 'image/gif', contentsBase64: 'R0lGODlh' },
      { field: 'image', filename: 'image-1.jpg', mimeType: 'image/jpeg', contentsBase64: JPEG },
      { field: 'image', filename: 'image-2.webp', mimeType: 'image/webp', contentsBase64: 'UklGRiQ=' },
      { field: 'image', filename: 'image-3.png', mimeType: 'image/png', contentsBase64: PNG },
    ])
  })

  it('refuses more than 16 images and more than 50 MiB in all', () => {
    expect(() => referenceFormFiles(Array.from({ length: 17 }, () => ({ b64: PNG })))).toThrow('参考图超过 16 张上限')
    expect(referenceFormFiles(Array.from({ length: 16 }, () => ({ b64: PNG })))).toHaveLength(16)
    // 50 MiB exactly is allowed: 4/3 of the bytes in base64 characters.
    const half = 'A'.repeat((25 * 1024 * 1024 * 4) / 3 + 2)
    expect(() => referenceFormFiles([{ b64: half }, { b64: half }])).toThrow('参考图总体积超过 50MB 上限')
    const exact = 'A'.repeat((50 * 1024 * 1024 * 4) / 3 + 1) + '='
    expect(referenceFormFiles([{ b64: exact }])).toHaveLength(1)
  })
})

describe('retryBeforeContent', () => {
  function opener(...runs: (StreamEvent | Error)[][]) {
    let n = 0
    const open = async function* () {
      const run = runs[n++] ?? []
      for (const item of run) {
        if (item instanceof Error) throw item
        yield item
      }
    }
    return { open, count: () => n }
  }

  async function run(o: ReturnType<typeof opener>, signal?: AbortSignal) {
    const events: StreamEvent[] = []
    try {
      for await (const e of retryBeforeContent(o.open, signal)) events.push(e)
    } catch (error) {
      return { events, error, attempts: o.count() }
    }
    return { events, attempts: o.count() }
  }

  const text: StreamEvent = { type: 'text', delta: 'hi' }
  const usage: StreamEvent = { type: 'usage', prompt: 1 }

  it('sends once more after a 503 before any content', async () => {
    const r = await run(opener([usage, new RelayHttpError('busy', 503)], [text]))
    expect(r).toEqual({ events: [usage, text], attempts: 2 })
  })

  it.each([
    ['after a text delta', opener([text, new RelayHttpError('busy', 503)], [text])],
    ['for a 401', opener([new RelayHttpError('unauthorized', 401)], [text])],
    ['for a plain error', opener([new Error('x')], [text])],
    ['twice', opener([new RelayHttpError('a', 0)], [new RelayHttpError('b', 502)], [text])],
  ])('fails %s', async (_name, o) => {
    const r = await run(o)
    expect(r.error).toBeInstanceOf(Error)
    expect(r.attempts).toBeLessThanOrEqual(2)
    expect(r.events.filter((e) => e.type === 'text').length).toBeLessThanOrEqual(1)
  })

  it('does not retry once the caller has aborted', async () => {
    const controller = new AbortController()
    controller.abort()
    const r = await run(opener([new RelayHttpError('gone', 0)], [text]), controller.signal)
    expect(r.attempts).toBe(1)
    expect(r.error).toMatchObject({ status: 0 })
  })
})

describe('getAdapter', () => {
  it('knows every protocol kind and what it offers', () => {
    const offers = (kind: string) =>
      Object.entries(getAdapter(kind))
        .filter(([k, v]) => k !== 'kind' && typeof v === 'function')
        .map(([k]) => k)
        .sort()
    expect(offers('openai-chat')).toEqual(['generateText', 'streamText'])
    expect(offers('gemini')).toEqual(['generateImage', 'generateText', 'streamText'])
    for (const kind of ['openai-image', 'qwen-image', 'wan27', 'doubao', 'kling']) expect(offers(kind)).toEqual(['generateImage'])
    expect(offers('async-job')).toEqual(['pollJob', 'submitJob'])
  })

  it('refuses an unknown kind, and the job placeholders always fail', async () => {
    expect(() => getAdapter('midjourney')).toThrow('未知协议适配: midjourney')
    await expect(getAdapter('async-job').submitJob!({})).rejects.toThrow('异步任务适配尚未接入，后续按中转站视频/任务接口补齐')
    await expect(getAdapter('async-job').pollJob!({})).rejects.toThrow('异步任务适配尚未接入')
  })
})
