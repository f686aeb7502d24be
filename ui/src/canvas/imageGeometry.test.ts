import { describe, expect, it } from 'vitest'
import { anchorPosition, concatLayout, cropBox, imageMarkSize, markFontSize, markPosition, reducedSize, resizeSize, surfaceSize } from './imageGeometry'

describe('crop', () => {
  it.each<[string, number, number, Record<string, unknown>, { x: number; y: number; width: number; height: number }]>([
    ['16:9 centred on a square', 1000, 1000, { mode: 'ratio', ratio: '16:9', anchor: 'center' }, { x: 0, y: 218.75, width: 1000, height: 562.5 }],
    ['9:16 on a wide picture, right', 1600, 900, { mode: 'ratio', ratio: '9:16', anchor: 'right' }, { x: 1600 - 506.25, y: 0, width: 506.25, height: 900 }],
    ['an unknown ratio counts as 1:1, unknown anchor as centre', 400, 200, { mode: 'ratio', ratio: '5:7', anchor: 'nowhere' }, { x: 100, y: 0, width: 200, height: 200 }],
    ['pixels past the right edge are cut', 1000, 800, { mode: 'pixels', x: 900, y: 10, w: 512, h: 512 }, { x: 900, y: 10, width: 100, height: 512 }],
    ['pixels outside are held inside', 100, 100, { mode: 'pixels', x: -5, y: 500, w: 0, h: 10 }, { x: 0, y: 99, width: 1, height: 1 }],
  ])('%s', (_label, W, H, config, box) => {
    expect(cropBox(W, H, config)).toEqual(box)
  })

  it('the surface of a 1000×562.5 box is 1000×563', () => {
    expect(surfaceSize(1000, 562.5)).toEqual({ width: 1000, height: 563 })
    expect(surfaceSize(0.2, 0)).toEqual({ width: 1, height: 1 })
  })
})

describe('resize', () => {
  it.each<[number, number, Record<string, unknown>, [number, number]]>([
    [1000, 500, { mode: 'width', width: 2000 }, [1000, 500]],
    [1000, 500, { mode: 'width', width: 2000, upscale: true }, [2000, 1000]],
    [1000, 500, { mode: 'fit', width: 500, height: 500 }, [500, 250]],
    [1000, 3000, { mode: 'width', width: 2000 }, [1000, 3000]],
    [1000, 3000, { mode: 'width', width: 2000, upscale: true }, [2000, 6000]],
    [1000, 500, { mode: 'height', height: 100 }, [200, 100]],
    [1000, 500, { mode: 'scale', scale: 0.001 }, [10, 5]],
    [1000, 500, { mode: 'other', scale: 0.5 }, [500, 250]],
  ])('%d×%d with %j', (W, H, config, [width, height]) => {
    expect(resizeSize(W, H, config)).toEqual({ width, height })
  })
})

describe('loading', () => {
  it.each<[number, number, [number, number, boolean]]>([
    [6000, 3000, [4096, 2048, true]],
    [3000, 9000, [1365, 4096, true]],
    [4096, 4096, [4096, 4096, false]],
  ])('%d×%d loads as', (w, h, [width, height, reduced]) => {
    expect(reducedSize(w, h)).toEqual({ width, height, reduced })
  })
})

describe('watermark placement', () => {
  it('keeps the margin where the picture allows and drops it where it does not', () => {
    expect(markPosition(1000, 800, { width: 100, height: 50 }, { margin: 24, position: 'bottom-right' })).toEqual({ x: 876, y: 726 })
    expect(markPosition(80, 800, { width: 100, height: 50 }, { margin: 24, position: 'bottom-right' })).toEqual({ x: -20, y: 726 })
    expect(markPosition(1000, 800, { width: 100, height: 50 }, { margin: -5, position: 'top-left' })).toEqual({ x: 0, y: 0 })
    expect(markPosition(1000, 800, { width: 100, height: 50 }, { margin: 24, position: 'center' })).toEqual({ x: 450, y: 375 })
  })

  it('sizes marks from the picture width, scale held within 0.05 and 0.5', () => {
    expect(markFontSize(1000, { scale: 0.12 })).toBe(30)
    expect(markFontSize(1000, { scale: 0.9 })).toBe(125)
    expect(imageMarkSize(1000, { scale: 0.01 }, { width: 200, height: 100 })).toEqual({ width: 50, height: 25 })
    expect(anchorPosition(10, 10, 2, 2, 'bottom-left')).toEqual({ x: 0, y: 8 })
  })
})

describe('concatenate', () => {
  it('a row of 100×50 and 200×200 with gap 10 is 50 high and 160 wide', () => {
    const layout = concatLayout([{ width: 100, height: 50 }, { width: 200, height: 200 }], { direction: 'row', gap: 10 })
    expect(layout).toEqual({ width: 160, height: 50, boxes: [{ x: 0, y: 0, width: 100, height: 50 }, { x: 110, y: 0, width: 50, height: 50 }] })
  })

  it('a column takes the smallest width', () => {
    const layout = concatLayout([{ width: 100, height: 50 }, { width: 50, height: 50 }], { direction: 'column', gap: 0 })
    expect(layout).toEqual({ width: 50, height: 75, boxes: [{ x: 0, y: 0, width: 50, height: 25 }, { x: 0, y: 25, width: 50, height: 50 }] })
  })

  it('a grid of 3 with 2 columns has 2 rows; pictures fit centred in cells of the first one\'s size', () => {
    const layout = concatLayout([{ width: 100, height: 100 }, { width: 200, height: 100 }, { width: 100, height: 100 }], { direction: 'grid', columns: 2, gap: 4 })
    expect(layout.width).toBe(204)
    expect(layout.height).toBe(204)
    expect(layout.boxes).toEqual([
      { x: 0, y: 0, width: 100, height: 100 },
      { x: 104, y: 25, width: 100, height: 50 },
      { x: 0, y: 104, width: 100, height: 100 },
    ])
    expect(concatLayout([{ width: 10, height: 10 }], { direction: 'grid' }).width).toBe(20)
  })
})
