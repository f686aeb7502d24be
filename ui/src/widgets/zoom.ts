// Scale and pan of the image viewer: the scale moves in steps of 0.25 between 0.5 and 4, and a
// zoomed picture can be dragged only as far as it overhangs the stage.

export const ZOOM_MIN = 0.5
export const ZOOM_MAX = 4
export const ZOOM_STEP = 0.25
/** Above this scale the picture can be panned. */
export const PAN_THRESHOLD = 1.001
/** Room the stage keeps free around the picture (toolbar, close button, margins). */
export const STAGE_MARGIN_X = 48
export const STAGE_MARGIN_Y = 148

export interface Offset {
  x: number
  y: number
}

/** The nearest multiple of the step, within the limits. */
export function snapScale(scale: number): number {
  const s = Number.isFinite(scale) ? scale : 1
  const snapped = Math.round(s / ZOOM_STEP) * ZOOM_STEP
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, snapped))
}

export function canZoomIn(scale: number): boolean {
  return scale <= 3.999
}

export function canZoomOut(scale: number): boolean {
  return scale >= 0.501
}

export function zoomIn(scale: number): number {
  return snapScale(scale + ZOOM_STEP)
}

export function zoomOut(scale: number): number {
  return snapScale(scale - ZOOM_STEP)
}

/** One wheel notch: up (negative deltaY) zooms in, down zooms out. */
export function wheelZoom(scale: number, deltaY: number): number {
  if (deltaY < 0) return zoomIn(scale)
  if (deltaY > 0) return zoomOut(scale)
  return snapScale(scale)
}

export interface PanBounds {
  scale: number
  /** Degrees, a multiple of 90. */
  rotation: number
  /** The picture's laid-out size at scale 1, before rotation. */
  imageWidth: number
  imageHeight: number
  stageWidth: number
  stageHeight: number
}

/** The largest offset on each axis: half the amount by which the scaled picture overhangs. */
export function maxOffset(b: PanBounds): Offset {
  if (b.scale <= 1) return { x: 0, y: 0 }
  const quarter = ((Math.round(b.rotation / 90) % 4) + 4) % 4
  const swap = quarter === 1 || quarter === 3
  const w = (swap ? b.imageHeight : b.imageWidth) * b.scale
  const h = (swap ? b.imageWidth : b.imageHeight) * b.scale
  const roomX = Math.max(0, b.stageWidth - STAGE_MARGIN_X)
  const roomY = Math.max(0, b.stageHeight - STAGE_MARGIN_Y)
  return { x: Math.max(0, (w - roomX) / 2), y: Math.max(0, (h - roomY) / 2) }
}

export function clampOffset(offset: Offset, b: PanBounds): Offset {
  const m = maxOffset(b)
  const clamp = (v: number, limit: number) => (limit === 0 ? 0 : Math.min(limit, Math.max(-limit, v)))
  return { x: clamp(offset.x, m.x), y: clamp(offset.y, m.y) }
}
