// Limits where a dragged dialog may go: it keeps at least `margin` pixels from every window edge.

export interface Box {
  left: number
  top: number
  width: number
  height: number
}

function clampAxis(value: number, lo: number, hi: number): number {
  // A dialog larger than the window cannot keep both margins: keep it centred on that axis.
  if (lo > hi) return (lo + hi) / 2
  return Math.min(hi, Math.max(lo, value))
}

/**
 * The offset to apply to a dialog whose box without any offset is `base`, for a wished offset,
 * in a window of the given size.
 */
export function clampDialogOffset(
  wished: { x: number; y: number },
  base: Box,
  viewport: { width: number; height: number },
  margin = 8,
): { x: number; y: number } {
  return {
    x: clampAxis(wished.x, margin - base.left, viewport.width - margin - (base.left + base.width)),
    y: clampAxis(wished.y, margin - base.top, viewport.height - margin - (base.top + base.height)),
  }
}
