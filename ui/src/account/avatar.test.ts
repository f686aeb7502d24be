import { afterEach, describe, expect, it, vi } from 'vitest'
import { centeredSquare, makeAvatarJpeg } from './avatar'

describe('centeredSquare', () => {
  it.each([
    [300, 200, { x: 50, y: 0, side: 200 }],
    [200, 300, { x: 0, y: 50, side: 200 }],
    [256, 256, { x: 0, y: 0, side: 256 }],
  ])('%i x %i', (w, h, expected) => {
    expect(centeredSquare(w, h)).toEqual(expected)
  })
})

// jsdom decodes no pictures and draws nothing: the image, the canvas and its encoder are stood in.
function stubPicture(options: { loads: boolean; width?: number; height?: number; jpegBytes?: number; context?: boolean }) {
  const drawImage = vi.fn()
  vi.stubGlobal(
    'Image',
    class {
      naturalWidth = options.width ?? 0
      naturalHeight = options.height ?? 0
      width = 0
      height = 0
      onload: (() => void) | null = null
      onerror: (() => void) | null = null
      set src(_: string) {
        queueMicrotask(() => (options.loads ? this.onload?.() : this.onerror?.()))
      }
    },
  )
  const revoke = vi.fn()
  const RealURL = URL
  vi.stubGlobal(
    'URL',
    class extends RealURL {
      static override createObjectURL = () => 'blob:x'
      static override revokeObjectURL = revoke
    },
  )
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(
    () => (options.context === false ? null : ({ drawImage } as unknown as CanvasRenderingContext2D)) as never,
  )
  vi.spyOn(HTMLCanvasElement.prototype, 'toBlob').mockImplementation(function (this: HTMLCanvasElement, cb, type, quality) {
    expect([this.width, this.height, type, quality]).toEqual([256, 256, 'image/jpeg', 0.86])
    cb(new Blob([new Uint8Array(options.jpegBytes ?? 3).fill(0xff)], { type: 'image/jpeg' }))
  })
  return { drawImage, revoke }
}

afterEach(() => vi.unstubAllGlobals())

describe('makeAvatarJpeg', () => {
  it('draws the centred square of a wide picture onto 256 x 256 and answers Base64', async () => {
    const { drawImage, revoke } = stubPicture({ loads: true, width: 400, height: 100 })
    await expect(makeAvatarJpeg(new Blob(['x']))).resolves.toBe('////')
    expect(drawImage.mock.calls[0]!.slice(1)).toEqual([150, 0, 100, 100, 0, 0, 256, 256])
    expect(revoke).toHaveBeenCalledWith('blob:x')
  })

  it.each([
    [{ loads: false }, '无法读取图片'],
    [{ loads: true, width: 10, height: 10, context: false }, '无法处理图片'],
    [{ loads: true, width: 10, height: 10, jpegBytes: 400_001 }, '头像太大'],
  ])('%j -> %s', async (options, text) => {
    stubPicture(options)
    await expect(makeAvatarJpeg(new Blob(['x']))).rejects.toBe(text)
  })
})
