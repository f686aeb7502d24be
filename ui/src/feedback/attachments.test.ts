import { describe, expect, it } from 'vitest'
import { addImages, base64ToBytes, bytesToBase64, type FeedbackAttachment, type IncomingImage } from './attachments'

const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3])
const GIF = new TextEncoder().encode('GIF89a......')

function image(name: string, bytes: Uint8Array): IncomingImage {
  return { name, read: async () => bytes }
}
const deps = { makeId: () => Math.random().toString(36), preview: () => 'blob:x' }

describe('adding images', () => {
  it('refuses as a whole above four, and stops at the first bad one of a pick', async () => {
    const held: FeedbackAttachment[] = []
    expect(await addImages(held, Array.from({ length: 5 }, (_, i) => image(`${i}.png`, PNG)), deps)).toBe('最多 4 张图')
    expect(held).toHaveLength(0)

    expect(await addImages(held, [image('a.png', PNG), image('b.png', PNG), image('', PNG)], deps)).toBe('')
    expect(held.map((a) => a.name)).toEqual(['a.png', 'b.png', 'image.png'])
    expect(await addImages(held, [image('c.png', PNG), image('d.png', PNG)], deps)).toBe('最多 4 张图')
    expect(held).toHaveLength(3)

    const big = new Uint8Array(5 * 1000 * 1000)
    big.set(PNG)
    const some: FeedbackAttachment[] = []
    expect(await addImages(some, [image('ok.png', PNG), image('big.png', big), image('late.png', PNG)], deps)).toBe('单张图片不能超过 4MB')
    expect(some.map((a) => a.name)).toEqual(['ok.png'])
    expect(await addImages(some, [image('anim.gif', GIF)], deps)).toBe('只支持 JPG、PNG 或 WebP')
    expect(some).toHaveLength(1)
  })

  it('Base64 of more than one chunk round-trips', () => {
    const bytes = new Uint8Array(100_000).map((_, i) => (i * 31) & 0xff)
    const text = bytesToBase64(bytes)
    expect(text).toBe(Buffer.from(bytes).toString('base64'))
    expect(base64ToBytes(text)).toEqual(bytes)
  })
})
