import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { CommandError, FakeShell } from '../test-support/fakeShell'
import { starPoints, watermarkGeometry } from './geometry'
import { applyWatermark, resetWatermarkForTests, setWatermarkEnabled } from './watermark'

describe('geometry', () => {
  const measure = () => 100

  it.each([
    [1024, 1024, { fontSize: 36, margin: 37, starRadius: 31, gap: 14, centerY: 1024 - 37 - 19.8, shadowBlur: 6 }],
    [256, 256, { fontSize: 16, margin: 16, starRadius: 14, gap: 6, centerY: 256 - 16 - 8.8, shadowBlur: 3 }],
    [2048, 1152, { fontSize: 36, margin: 41, starRadius: 31, gap: 14 }],
    [600, 400, { fontSize: 19, margin: 16, starRadius: 16, gap: 7, shadowBlur: 3 }],
    [8, 8, { fontSize: 16, margin: 16, starRadius: 14, gap: 6, shadowBlur: 3 }],
  ])('%i x %i', (w, h, expected) => {
    const g = watermarkGeometry(w, h, measure)
    const { centerY, ...rest } = expected as typeof expected & { centerY?: number }
    expect(g).toMatchObject(rest)
    if (centerY !== undefined) expect(g.centerY).toBeCloseTo(centerY, 9)
  })

  it('ends the name at the right margin, star first, in the measured font', () => {
    const fonts: string[] = []
    const g = watermarkGeometry(1024, 1024, (font) => {
      fonts.push(font)
      return 150
    })
    expect(fonts).toEqual(['600 36px "SF Pro Text", "Segoe UI", "Noto Sans SC", "Noto Sans SC Variable", system-ui, sans-serif'])
    expect(g.starX).toBe(1024 - 37 - (62 + 14 + 150) + 31)
    expect(g.textX).toBe(g.starX + 31 + 14)
    expect(g.textX + g.textWidth).toBe(1024 - 37)
  })

  it('puts the long points of the star on the diagonals', () => {
    const points = starPoints(0, 0, 10)
    expect(points).toHaveLength(8)
    const long = points.filter((_, k) => k % 2 === 0).map(([x, y]) => [Math.round(x * 1000) / 1000, Math.round(y * 1000) / 1000])
    const r = 10 / Math.SQRT2
    const round = (v: number) => Math.round(v * 1000) / 1000
    expect(long).toEqual([
      [round(r), round(-r)],
      [round(r), round(r)],
      [round(-r), round(r)],
      [round(-r), round(-r)],
    ])
    const short = points.filter((_, k) => k % 2 === 1).map(([x, y]) => Math.hypot(x, y))
    short.forEach((d) => expect(d).toBeCloseTo(2, 9))
  })
})

describe('applyWatermark', () => {
  let shell: FakeShell
  let imageSize: { width: number; height: number } | 'broken'
  let drawn: string[]

  beforeEach(() => {
    resetWatermarkForTests()
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    shell = new FakeShell()
    shell.on('read_data_json', () => ({ theme: 'light' }))
    imageSize = { width: 64, height: 48 }
    drawn = []

    // A stand-in for the web view's image decoder and 2D canvas.
    class FakeImage {
      onload: (() => void) | null = null
      onerror: (() => void) | null = null
      naturalWidth = 0
      naturalHeight = 0
      set src(value: string) {
        drawn.push(`decode ${value.slice(0, value.indexOf(','))}`)
        queueMicrotask(() => {
          if (imageSize === 'broken') return this.onerror?.()
          this.naturalWidth = imageSize.width
          this.naturalHeight = imageSize.height
          this.onload?.()
        })
      }
    }
    vi.stubGlobal('Image', FakeImage)
    const ctx = {
      font: '',
      measureText: () => ({ width: 50 }),
      drawImage: () => drawn.push('image'),
      fill: () => drawn.push('star'),
      fillText: (text: string) => drawn.push(`text ${text}`),
      save() {},
      restore() {},
      beginPath() {},
      closePath() {},
      moveTo() {},
      lineTo() {},
    }
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => ctx as unknown as CanvasRenderingContext2D)
    vi.spyOn(HTMLCanvasElement.prototype, 'toDataURL').mockImplementation((type?: string, quality?: unknown) => {
      drawn.push(`encode ${type} ${String(quality)}`)
      return `data:${type};base64,MARKED`
    })
  })
  afterEach(() => shell.dispose())

  it.each([
    ['a PNG stays PNG', 'image/png', 'image/png undefined', 'image/png'],
    ['a JPEG stays JPEG at 0.92', 'image/jpeg', 'image/jpeg 0.92', 'image/jpeg'],
    ['a WebP becomes PNG', 'image/webp', 'image/png undefined', 'image/png'],
    ['a GIF becomes PNG', 'image/gif', 'image/png undefined', 'image/png'],
  ])('%s', async (_name, mimeType, encode, outType) => {
    const result = await applyWatermark({ b64: 'ORIGINAL', mimeType })
    expect(result).toEqual({ b64: 'MARKED', mimeType: outType })
    expect(drawn).toEqual([`decode data:${mimeType};base64`, 'image', 'star', 'text Quillomer', `encode ${encode}`])
  })

  it('downloads an address result, marks it and removes the temporary file', async () => {
    shell.on('download_to_local', () => '/data/wm-1.png')
    shell.on('read_app_data_file', () => 'DOWNLOADED')
    shell.on('delete_app_data_file', () => null)
    const result = await applyWatermark({ url: 'https://x/a.jpg', mimeType: 'image/jpeg' })
    expect(result).toEqual({ b64: 'MARKED', mimeType: 'image/jpeg' })
    expect(shell.argsOf('download_to_local')).toEqual([{ url: 'https://x/a.jpg', suggestedName: expect.stringMatching(/^wm-\d+\.bin$/) }])
    expect(shell.argsOf('read_app_data_file')).toEqual([{ path: '/data/wm-1.png' }])
    expect(shell.argsOf('delete_app_data_file')).toEqual([{ path: '/data/wm-1.png' }])
  })

  it('removes the temporary file even when reading it back fails, and returns the address', async () => {
    shell.on('download_to_local', () => '/data/wm-2.png')
    shell.on('read_app_data_file', () => {
      throw new CommandError('文件不存在')
    })
    shell.on('delete_app_data_file', () => null)
    const input = { url: 'https://x/a.png', mimeType: 'image/png' }
    expect(await applyWatermark(input)).toBe(input)
    expect(shell.argsOf('delete_app_data_file')).toHaveLength(1)
  })

  it.each([
    ['the download fails', () => shell.on('download_to_local', () => {
      throw new CommandError('下载失败 (404)')
    }), { url: 'https://x/a.png', mimeType: 'image/png' }],
    ['the image cannot be decoded', () => (imageSize = 'broken'), { b64: 'JUNK', mimeType: 'image/png' }],
    ['there is no canvas', () => vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null), { b64: 'A', mimeType: 'image/png' }],
    ['the result has no data at all', () => {}, { mimeType: 'image/png' }],
  ])('returns the input unchanged when %s', async (_name, arrange, input) => {
    arrange()
    expect(await applyWatermark(input as never)).toBe(input)
  })

  it('returns a 4 x 4 image unmarked', async () => {
    imageSize = { width: 4, height: 4 }
    expect(await applyWatermark({ b64: 'TINY', mimeType: 'image/png' })).toEqual({ b64: 'TINY', mimeType: 'image/png' })
    expect(drawn).not.toContain('star')
  })

  it('passes everything through when the setting is off, address results included', async () => {
    shell.on('read_data_json', () => ({ aiWatermark: false }))
    const input = { url: 'https://x/a.png', mimeType: 'image/png' }
    expect(await applyWatermark(input)).toBe(input)
    expect(shell.names()).toEqual(['read_data_json'])
    // Known from then on; the switch on the account page changes it.
    await applyWatermark({ b64: 'A', mimeType: 'image/png' })
    expect(shell.names()).toEqual(['read_data_json'])
    setWatermarkEnabled(true)
    expect(await applyWatermark({ b64: 'A', mimeType: 'image/png' })).toEqual({ b64: 'MARKED', mimeType: 'image/png' })
  })

  it.each([[{ aiWatermark: 'no' }], [null], [{ aiWatermark: 0 }]])('reads %j as on', async (appearance) => {
    shell.on('read_data_json', () => appearance)
    expect(await applyWatermark({ b64: 'A', mimeType: 'image/png' })).toEqual({ b64: 'MARKED', mimeType: 'image/png' })
  })
})
