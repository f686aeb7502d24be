import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeShell, CommandError } from '../test-support/fakeShell'
import { setFileSrcConverter } from '../bridge/localFiles'
import {
  acceptsImageFormat,
  base64ByteLength,
  guessImageMime,
  prepareRobotImages,
  robotImageLimits,
  type RobotCanvas,
} from './images'
import { shortTimeLabel } from './texts'

describe('image helpers', () => {
  it.each([
    ['a.JPG', '', 'image/jpeg'],
    ['a.jpeg', 'image/png', 'image/jpeg'],
    ['a.png', 'image/jpeg', 'image/png'],
    ['a.webp', '', 'image/webp'],
    ['a.gif', '', 'image/gif'],
    ['a.bmp', '', 'image/bmp'],
    ['a.bin', 'image/jpg', 'image/jpeg'],
    ['a', 'image/png', 'image/png'],
  ])('guessImageMime(%s, %s) = %s', (path, given, expected) => {
    expect(guessImageMime(path, given)).toBe(expected)
  })

  it.each([
    ['', 0],
    ['  ', 0],
    ['QQ==', 1],
    ['QUI=', 2],
    ['QUJD', 3],
    ['QUJD\nREVG', 6],
    ['=', 0],
  ])('base64ByteLength(%j) = %i', (text, n) => {
    expect(base64ByteLength(text)).toBe(n)
  })

  it('acceptsImageFormat reads image/jpg as JPEG', () => {
    expect(acceptsImageFormat(robotImageLimits.wecom, 'image/jpg')).toBe(true)
    expect(acceptsImageFormat(robotImageLimits.wecom, 'image/webp')).toBe(false)
    expect(acceptsImageFormat(robotImageLimits.dingtalk, 'image/bmp')).toBe(true)
    expect(acceptsImageFormat(robotImageLimits.feishu, 'image/bmp')).toBe(false)
  })

  it('shortTimeLabel gives local month-day hour:minute, two digits each', () => {
    expect(shortTimeLabel(new Date(2026, 0, 5, 7, 3).getTime())).toBe('01-05 07:03')
    expect(shortTimeLabel(new Date(2026, 11, 31, 23, 59).getTime())).toBe('12-31 23:59')
  })
})

// Files of the fake data directory: path -> size in bytes (missing paths fail to read).
let shell: FakeShell
let files: Map<string, number>
let saved: string[]
beforeEach(() => {
  shell = new FakeShell()
  files = new Map()
  saved = []
  shell.on('read_app_data_file', (args) => {
    const size = files.get(String(args.path))
    if (size === undefined) throw new CommandError('文件不存在')
    return 'A'.repeat(Math.ceil(size / 3) * 4).slice(0, Math.ceil((size * 4) / 3)) + '='.repeat((3 - (size % 3)) % 3)
  })
  shell.on('save_local_file', (args) => {
    const path = `/data/${String(args.subdirectory)}/${String(args.suggestedName)}`
    saved.push(path)
    return path
  })
})
afterEach(() => shell.dispose())

/** A canvas whose JPEG of w × h at quality q has `size(w, h, q)` bytes; it records every draw. */
function fakeCanvas(width: number, height: number, size: (w: number, h: number, q: number) => number, fail = false) {
  const draws: [number, number, number][] = []
  const canvas: RobotCanvas = {
    load: async () => {
      if (fail) throw new Error('decode')
      return { width, height, source: {} as CanvasImageSource }
    },
    jpeg: async (_s, w, h, q) => {
      draws.push([w, h, q])
      return new Blob([new Uint8Array(size(w, h, q))])
    },
  }
  return { canvas, draws }
}

describe('prepareRobotImages', () => {
  it('keeps what the platform takes and re-encodes the rest into files of their own', async () => {
    files.set('/d/small.png', 1_500_000).set('/d/big.png', 3_000_000).set('/d/big2.png', 3_000_000)
    const { canvas, draws } = fakeCanvas(2000, 1000, (w, h, q) => (q > 0.9 ? 2_500_000 : 1_800_000))
    const out = await prepareRobotImages(
      [{ path: '/d/small.png', mimeType: 'image/png' }, { path: '/d/big.png' }, { path: '/d/big2.png' }],
      robotImageLimits.wecom,
      canvas,
    )
    expect(out[0]).toEqual({ ok: true, path: '/d/small.png', mimeType: 'image/png', compressed: false, temp: false })
    expect(out[1]).toMatchObject({ ok: true, mimeType: 'image/jpeg', compressed: true, temp: true })
    expect(draws.slice(0, 2)).toEqual([
      [2000, 1000, 0.92],
      [2000, 1000, 0.85],
    ])
    expect(saved).toHaveLength(2)
    expect(new Set(saved).size).toBe(2)
    for (const p of saved) expect(p).toMatch(/^\/data\/webhook-tmp\/webhook-[a-z0-9]+-[a-z0-9]+\.jpg$/)
  })

  it('draws a 6000 × 4000 picture at 4096 × 2731 first and scales by 0.8 after the qualities', async () => {
    files.set('/d/huge.png', 30_000_000)
    const { canvas, draws } = fakeCanvas(6000, 4000, (w) => (w > 3000 ? 3_000_000 : 1_000_000))
    const [out] = await prepareRobotImages([{ path: '/d/huge.png' }], robotImageLimits.wecom, canvas)
    expect(out).toMatchObject({ ok: true, compressed: true })
    expect(draws).toEqual([
      [4096, 2731, 0.92],
      [4096, 2731, 0.85],
      [4096, 2731, 0.75],
      [4096, 2731, 0.65],
      [3277, 2185, 0.85],
      [3277, 2185, 0.75],
      [3277, 2185, 0.65],
      [2622, 1748, 0.85],
    ])
  })

  it('measures through the asset scheme when it answers, by reading the file when it does not', async () => {
    // The scheme serves /d/ only, and its HEAD gives the length without the bytes.
    setFileSrcConverter((p) => `asset://localhost${p}`)
    const heads: string[] = []
    vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
      const path = decodeURIComponent(new URL(url).pathname)
      heads.push(`${init?.method} ${path}`)
      const size = files.get(path)
      if (!path.startsWith('/d/') || size === undefined) return new Response('Not found', { status: 404 })
      return new Response(null, { status: 200, headers: { 'Content-Length': String(size) } })
    })
    try {
      files.set('/d/small.png', 1_500_000).set('/d/big.png', 3_000_000).set('/other/small.png', 1_000_000)
      const { canvas } = fakeCanvas(2000, 1000, () => 1_000_000)
      const out = await prepareRobotImages(
        [{ path: '/d/small.png' }, { path: '/d/big.png' }, { path: '/other/small.png' }, { path: '/d/gone.png' }],
        robotImageLimits.wecom,
        canvas,
      )
      expect(out.map((r) => (r.ok ? r.compressed : r.reason))).toEqual([false, true, false, '图片文件找不到了'])
      expect(heads).toEqual(['HEAD /d/small.png', 'HEAD /d/big.png', 'HEAD /other/small.png', 'HEAD /d/gone.png'])
      // Only what the scheme would not measure went through the bridge.
      expect(shell.argsOf('read_app_data_file').map((a) => a.path)).toEqual(['/other/small.png', '/d/gone.png'])
    } finally {
      setFileSrcConverter(null)
    }
  })

  it('gives up below 512 px, and a file it cannot read or decode is not found', async () => {
    files.set('/d/noisy.png', 5_000_000).set('/d/empty.png', 0)
    const { canvas, draws } = fakeCanvas(700, 700, () => 3_000_000)
    const out = await prepareRobotImages([{ path: '/d/noisy.png' }, { path: '/d/missing.png' }], robotImageLimits.wecom, canvas)
    expect(out).toEqual([
      { ok: false, reason: '压缩后仍超过上限' },
      { ok: false, reason: '图片文件找不到了' },
    ])
    expect(draws.at(-1)).toEqual([448, 448, 0.65])
    const broken = fakeCanvas(1, 1, () => 1, true)
    expect(await prepareRobotImages([{ path: '/d/empty.png' }], robotImageLimits.wecom, broken.canvas)).toEqual([
      { ok: false, reason: '图片文件找不到了' },
    ])
    expect(saved).toEqual([])
  })

  it('judges formats by platform, the extension over the given type', async () => {
    files.set('/d/a.webp', 1000).set('/d/a.bmp', 1000).set('/d/a.png', 1000)
    const { canvas, draws } = fakeCanvas(100, 100, () => 500)
    const ding = await prepareRobotImages([{ path: '/d/a.webp' }, { path: '/d/a.bmp' }], robotImageLimits.dingtalk, canvas)
    expect(ding.map((p) => p.ok && p.compressed)).toEqual([true, false])
    const feishu = await prepareRobotImages([{ path: '/d/a.bmp' }], robotImageLimits.feishu, canvas)
    expect(feishu[0]).toMatchObject({ ok: true, compressed: true })
    const wecom = await prepareRobotImages([{ path: '/d/a.png', mimeType: 'image/jpeg' }], robotImageLimits.wecom, canvas)
    expect(wecom[0]).toEqual({ ok: true, path: '/d/a.png', mimeType: 'image/png', compressed: false, temp: false })
    expect(draws).toHaveLength(2)
  })
})
