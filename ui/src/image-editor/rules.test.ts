import { describe, expect, it } from 'vitest'
import {
  companionSize,
  cropMinimum,
  dragCrop,
  hsvToRgb,
  outputFormatOf,
  overwriteBlock,
  parseHex,
  presetRect,
  rgbToHex,
  rgbToHsv,
  saveAsName,
  sameRect,
  shelfCopyName,
  sizedRect,
  sizesFor,
  wholeImage,
} from './rules'

describe('sizes', () => {
  it.each([
    [1000, 800, 0, { stroke: 2, font: 20, eraser: 6, arrowHead: 10 }],
    [1000, 800, 1, { stroke: 5, font: 32, eraser: 15, arrowHead: 20 }],
    [1000, 800, 2, { stroke: 10, font: 48, eraser: 30, arrowHead: 40 }],
    [1, 1, 2, { stroke: 2, font: 2, eraser: 6, arrowHead: 10 }],
  ] as const)('%i × %i at level %i', (w, h, level, expected) => {
    expect(sizesFor(w, h, level)).toEqual(expected)
  })

  it('a 1 × 1 image crops down to 1', () => {
    expect(cropMinimum(1, 1)).toEqual({ w: 1, h: 1 })
    expect(cropMinimum(100, 10)).toEqual({ w: 24, h: 10 })
  })
})

describe('crop', () => {
  it('16:9 on 1000 × 1000 is 1000 × 563 at top 219', () => {
    expect(presetRect(1000, 1000, 16 / 9)).toEqual({ x: 0, y: 219, w: 1000, h: 563 })
    expect(presetRect(1000, 1000, null)).toEqual(wholeImage(1000, 1000))
    expect(presetRect(1600, 900, 1)).toEqual({ x: 350, y: 0, w: 900, h: 900 })
  })

  it('4:3 with a width of 500 typed gives 375', () => {
    expect(companionSize(4 / 3, 'w', 500)).toBe(375)
    expect(companionSize(4 / 3, 'h', 375)).toBe(500)
    expect(sizedRect({ x: 0, y: 0, w: 1000, h: 750 }, 500, 375, 'w', 4 / 3, 1000, 750)).toEqual({ x: 250, y: 188, w: 500, h: 375 })
    // Too large for the image: scaled down to fit, keeping the ratio.
    expect(sizedRect({ x: 0, y: 0, w: 1000, h: 750 }, 4000, 0, 'w', 4 / 3, 1000, 750)).toEqual({ x: 0, y: 0, w: 1000, h: 750 })
    // Free: each side clamped between the minimum and the image.
    expect(sizedRect({ x: 0, y: 0, w: 100, h: 100 }, 5, 99999, 'w', null, 1000, 750)).toEqual({ x: 38, y: 0, w: 24, h: 750 })
  })

  it.each([
    ['moves inside the image', 'move', 900, 900, null, { x: 600, y: 500, w: 400, h: 300 }],
    ['an edge keeps the opposite edge', 'e', 100, 0, null, { x: 100, y: 100, w: 500, h: 300 }],
    ['an edge stops at the minimum', 'w', 1000, 0, null, { x: 476, y: 100, w: 24, h: 300 }],
    ['an edge with a ratio keeps the vertical centre', 'e', 100, 0, 1, { x: 100, y: 0, w: 500, h: 500 }],
    ['a top edge with a ratio keeps the horizontal centre', 'n', 0, -100, 2, { x: 0, y: 0, w: 800, h: 400 }],
    ['a corner with a ratio keeps the opposite corner', 'se', 300, 50, 1, { x: 100, y: 100, w: 350, h: 350 }],
    ['a corner with a ratio fits the image', 'nw', -500, -500, 1, { x: 100, y: 0, w: 400, h: 400 }],
  ] as const)('a drag: %s', (_, handle, dx, dy, ratio, expected) => {
    const start = { x: 100, y: 100, w: 400, h: 300 }
    expect(dragCrop(start, handle, dx, dy, ratio, 1000, 800)).toEqual(expected)
  })
})

describe('output', () => {
  it.each([
    ['/a/海报.JPG', null, 'jpeg', 'jpg', 'image/jpeg', 0.92],
    ['/a/b.jpeg', null, 'jpeg', 'jpg', 'image/jpeg', 0.92],
    ['/a/b.webp', null, 'webp', 'webp', 'image/webp', 0.92],
    ['/a/b.gif', null, 'png', 'png', 'image/png', undefined],
    ['/a/b.bmp', null, 'png', 'png', 'image/png', undefined],
    ['/a/.jpg', null, 'png', 'png', 'image/png', undefined],
    ['/a/b.', null, 'png', 'png', 'image/png', undefined],
    ['', 'x.jpg', 'jpeg', 'jpg', 'image/jpeg', 0.92],
    ['', 'data:image/jpeg;base64,AAAA', 'png', 'png', 'image/png', undefined],
  ])('%s (%s) exports %s', (path, fileName, format, ext, mime, quality) => {
    expect(outputFormatOf(path, fileName)).toEqual({ format, ext, mime, ...(quality ? { quality } : {}) })
  })

  it.each([
    ['/p/海报.jpg', null, 'jpg', '海报-编辑-20260105-090703.jpg'],
    ['/p/anim.gif', null, 'png', 'anim-编辑-20260105-090703.png'],
    ['', 'data:image/png;base64,AAA', 'png', '图片-编辑-20260105-090703.png'],
    ['', '', 'png', '图片-编辑-20260105-090703.png'],
    ['/p/.hidden', null, 'png', '.hidden-编辑-20260105-090703.png'],
    ['', ' a:b*c?.v2.png ', 'png', 'a_b_c_.v2-编辑-20260105-090703.png'],
  ])('save-as name of %s / %s', (path, fileName, ext, expected) => {
    expect(saveAsName(path, fileName, ext, new Date(2026, 0, 5, 9, 7, 3))).toBe(expected)
  })

  it.each([
    [{ path: '', fromOriginal: false }, '这张图没有本机文件，只能另存'],
    [{ path: '/a/b.gif', fromOriginal: true }, '这种格式不能覆盖，只能另存'],
    [{ path: '/a/b.png', fromOriginal: false }, '没读到原文件，只能另存'],
    [{ path: '/a/b.JPEG', fromOriginal: true }, ''],
  ])('overwrite of %o: %s', (source, reason) => {
    expect(overwriteBlock(source)).toBe(reason)
  })
})

describe('a copy on the shelf', () => {
  it('two saves within one second get two files, each named after the save-as name', () => {
    const name = saveAsName('/p/海报.png', null, 'png', new Date(2026, 0, 5, 9, 7, 3))
    const now = Date.now()
    const a = shelfCopyName(name, now)
    const b = shelfCopyName(name, now)
    expect(a).not.toBe(b)
    for (const copy of [a, b]) expect(copy.endsWith(`-${name}`)).toBe(true)
  })
})

describe('colours', () => {
  it.each([
    [{ h: 0, s: 100, v: 100 }, '#FF0000'],
    [{ h: 120, s: 100, v: 100 }, '#00FF00'],
    [{ h: 240, s: 100, v: 50 }, '#000080'],
    [{ h: 3.5, s: 100, v: 100 }, '#FF0F00'],
    [{ h: 0, s: 0, v: 100 }, '#FFFFFF'],
  ])('%o is %s and back', (hsv, hex) => {
    expect(rgbToHex(...hsvToRgb(hsv))).toBe(hex)
    const [r, g, b] = hsvToRgb(hsv)
    expect(rgbToHex(...hsvToRgb(rgbToHsv(r, g, b)))).toBe(hex)
  })

  it.each([
    ['#ff3b30', '#FF3B30'],
    ['ff3b30', '#FF3B30'],
    ['#abc', '#AABBCC'],
    [' abc ', '#AABBCC'],
    ['#abcd', null],
    ['red', null],
    ['#ggg', null],
    ['', null],
  ])('hex %j reads as %s', (text, expected) => {
    expect(parseHex(text)).toBe(expected)
  })
})

describe('dirty tracking of a ratio', () => {
  it('1:1 on a landscape image changes the crop; on a square it does not', () => {
    expect(sameRect(presetRect(1600, 900, 1), wholeImage(1600, 900))).toBe(false)
    expect(sameRect(presetRect(900, 900, 1), wholeImage(900, 900))).toBe(true)
  })
})
