import { describe, expect, it } from 'vitest'
import { placePopover, type Box } from './popoverPlace'

// An 820 px tall window, 1280 wide; the studio's 「+自定义」 form is about 300 px tall.
const WINDOW: Box = { top: 0, left: 0, bottom: 820, right: 1280 }
const chip = (top: number, left = 100): Box => ({ top, bottom: top + 28, left, right: left + 80 })

describe('where a popover opens', () => {
  it.each([
    ['below a chip near the top', chip(200), { width: 300, height: 300 }, { side: 'below', maxHeight: 578, shiftX: 0 }],
    ['above a chip near the bottom of an 820 px window', chip(640), { width: 300, height: 300 }, { side: 'above', maxHeight: 626, shiftX: 0 }],
    ['below when neither side holds it but below has more room', chip(300), { width: 300, height: 900 }, { side: 'below', maxHeight: 478, shiftX: 0 }],
    ['moved left at the right edge', chip(200, 1100), { width: 300, height: 100 }, { side: 'below', maxHeight: 578, shiftX: -128 }],
    ['never past the left edge', chip(200, 4), { width: 300, height: 100 }, { side: 'below', maxHeight: 578, shiftX: 4 }],
  ] as const)('%s', (_name, trigger, panel, expected) => {
    const place = placePopover(trigger, panel, WINDOW)
    expect(place).toEqual(expected)
    // Whatever side it takes, its whole height (up to the room there) lies inside the window.
    const height = Math.min(panel.height, place.maxHeight)
    const top = place.side === 'below' ? trigger.bottom + 6 : trigger.top - 6 - height
    expect(top).toBeGreaterThanOrEqual(WINDOW.top)
    expect(top + height).toBeLessThanOrEqual(WINDOW.bottom)
  })

  it('keeps to the part of the window its scrolling column shows', () => {
    const column: Box = { top: 120, left: 0, bottom: 820, right: 1280 }
    expect(placePopover(chip(180), { width: 300, height: 300 }, column).side).toBe('below')
    expect(placePopover(chip(500), { width: 300, height: 360 }, column)).toEqual({ side: 'above', maxHeight: 366, shiftX: 0 })
  })
})
