import { describe, expect, it } from 'vitest'
import { canZoomIn, canZoomOut, clampOffset, maxOffset, snapScale, wheelZoom, zoomIn, zoomOut } from './zoom'

describe('zoom', () => {
  it.each([
    [1, 1],
    [1.1, 1],
    [1.13, 1.25],
    [0.2, 0.5],
    [9, 4],
    [3.9, 4],
    [NaN, 1],
  ])('snaps %s to %s', (input, expected) => {
    expect(snapScale(input)).toBe(expected)
  })

  it('stops at both ends, by buttons and by wheel', () => {
    expect(canZoomIn(4)).toBe(false)
    expect(canZoomIn(3.75)).toBe(true)
    expect(canZoomOut(0.5)).toBe(false)
    expect(canZoomOut(0.75)).toBe(true)
    expect(zoomIn(4)).toBe(4)
    expect(zoomOut(0.5)).toBe(0.5)
    let s = 1
    for (let i = 0; i < 40; i++) s = wheelZoom(s, -100)
    expect(s).toBe(4)
    for (let i = 0; i < 40; i++) s = wheelZoom(s, 100)
    expect(s).toBe(0.5)
    expect(wheelZoom(1, -1)).toBe(1.25)
    expect(wheelZoom(1.25, 3)).toBe(1)
  })
})

describe('pan clamp', () => {
  // A 800 x 400 picture on a 1048 x 648 stage: 1000 x 500 of room once the margins are off.
  const base = { rotation: 0, imageWidth: 800, imageHeight: 400, stageWidth: 1048, stageHeight: 648 }

  it('keeps the picture centred at a scale of 1 or less', () => {
    expect(clampOffset({ x: 300, y: -200 }, { ...base, scale: 1 })).toEqual({ x: 0, y: 0 })
    expect(clampOffset({ x: 300, y: -200 }, { ...base, scale: 0.5 })).toEqual({ x: 0, y: 0 })
  })

  it('allows half the overhang on each axis', () => {
    // scale 2: 1600 x 800 against 1000 x 500 of room: 300 and 150 each way.
    expect(maxOffset({ ...base, scale: 2 })).toEqual({ x: 300, y: 150 })
    expect(clampOffset({ x: 999, y: -999 }, { ...base, scale: 2 })).toEqual({ x: 300, y: -150 })
    expect(clampOffset({ x: -120, y: 40 }, { ...base, scale: 2 })).toEqual({ x: -120, y: 40 })
  })

  it('swaps width and height for a quarter turn', () => {
    // 400 x 800 turned: scale 2 gives 800 x 1600: no overhang across, 550 down.
    expect(maxOffset({ ...base, scale: 2, rotation: 90 })).toEqual({ x: 0, y: 550 })
    expect(maxOffset({ ...base, scale: 2, rotation: 270 })).toEqual({ x: 0, y: 550 })
    expect(maxOffset({ ...base, scale: 2, rotation: 180 })).toEqual({ x: 300, y: 150 })
    expect(clampOffset({ x: 50, y: 900 }, { ...base, scale: 2, rotation: 90 })).toEqual({ x: 0, y: 550 })
  })
})
