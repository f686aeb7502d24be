// Where a popover opens beside its trigger so that all of it stays on screen: on its preferred side
// when it fits there, else on the side with more room, never taller than that room (it scrolls
// inside then), and moved left when it would run past the right edge.

export interface Box {
  top: number
  bottom: number
  left: number
  right: number
}

export interface PopoverPlace {
  side: 'below' | 'above'
  /** The most height the popover may take on that side. */
  maxHeight: number
  /** How far to move it sideways from the trigger's left edge. */
  shiftX: number
}

export const POPOVER_GAP = 6
export const POPOVER_MARGIN = 8

export function placePopover(
  trigger: Box,
  panel: { width: number; height: number },
  bounds: Box,
  preferred: 'below' | 'above' = 'below',
): PopoverPlace {
  const room = {
    below: bounds.bottom - POPOVER_MARGIN - (trigger.bottom + POPOVER_GAP),
    above: trigger.top - POPOVER_GAP - (bounds.top + POPOVER_MARGIN),
  }
  const other = preferred === 'below' ? 'above' : 'below'
  const side = panel.height > room[preferred] && room[other] > room[preferred] ? other : preferred
  const overRight = trigger.left + panel.width - (bounds.right - POPOVER_MARGIN)
  let shiftX = overRight > 0 ? -overRight : 0
  const minLeft = bounds.left + POPOVER_MARGIN
  if (trigger.left + shiftX < minLeft) shiftX = minLeft - trigger.left
  return { side, maxHeight: Math.max(0, Math.floor(room[side])), shiftX: Math.round(shiftX) }
}

/** The part of the window where what `scroller` scrolls can be seen (the whole window without one). */
export function visibleBounds(scroller: HTMLElement | null): Box {
  const view: Box = { top: 0, left: 0, bottom: window.innerHeight, right: window.innerWidth }
  if (!scroller) return view
  const r = scroller.getBoundingClientRect()
  if (r.width === 0 && r.height === 0) return view
  return {
    top: Math.max(view.top, r.top),
    left: Math.max(view.left, r.left),
    bottom: Math.min(view.bottom, r.bottom),
    right: Math.min(view.right, r.right),
  }
}
