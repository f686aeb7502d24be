// The geometry of the image operations, apart from any drawing.

export const MAX_SIDE = 4096
export const MAX_CONCAT = 20

export interface Size {
  width: number
  height: number
}

export interface Box {
  x: number
  y: number
  width: number
  height: number
}

export const ANCHORS: { id: string; label: string }[] = [
  { id: 'center', label: '居中' },
  { id: 'top', label: '顶部' },
  { id: 'bottom', label: '底部' },
  { id: 'left', label: '左侧' },
  { id: 'right', label: '右侧' },
  { id: 'top-left', label: '左上' },
  { id: 'top-right', label: '右上' },
  { id: 'bottom-left', label: '左下' },
  { id: 'bottom-right', label: '右下' },
]

const RATIOS: Record<string, number> = { '1:1': 1, '16:9': 16 / 9, '9:16': 9 / 16, '4:3': 4 / 3, '3:4': 3 / 4, '3:2': 3 / 2, '2:3': 2 / 3 }

export function cropRatio(text: unknown): number {
  return typeof text === 'string' && Object.hasOwn(RATIOS, text) ? RATIOS[text]! : 1
}

function num(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback
}

const clamp = (v: number, low: number, high: number) => Math.min(high, Math.max(low, v))

/** A drawing surface's size: each side rounded, at least 1. */
export function surfaceSize(width: number, height: number): Size {
  return { width: Math.max(1, Math.round(width)), height: Math.max(1, Math.round(height)) }
}

/** The loaded size of a picture: reduced so that its larger side is at most 4096. */
export function reducedSize(width: number, height: number): Size & { reduced: boolean } {
  const larger = Math.max(width, height)
  if (larger <= MAX_SIDE) return { width, height, reduced: false }
  const s = MAX_SIDE / larger
  return { ...surfaceSize(width * s, height * s), reduced: true }
}

/** Where a w×h box sits inside W×H for an anchor. */
export function anchorPosition(W: number, H: number, w: number, h: number, anchor: unknown): { x: number; y: number } {
  switch (anchor) {
    case 'top':
      return { x: (W - w) / 2, y: 0 }
    case 'bottom':
      return { x: (W - w) / 2, y: H - h }
    case 'left':
      return { x: 0, y: (H - h) / 2 }
    case 'right':
      return { x: W - w, y: (H - h) / 2 }
    case 'top-left':
      return { x: 0, y: 0 }
    case 'top-right':
      return { x: W - w, y: 0 }
    case 'bottom-left':
      return { x: 0, y: H - h }
    case 'bottom-right':
      return { x: W - w, y: H - h }
    default:
      return { x: (W - w) / 2, y: (H - h) / 2 }
  }
}

export function cropBox(W: number, H: number, config: Record<string, unknown>): Box {
  if (config.mode === 'pixels') {
    const x = clamp(num(config.x, 0), 0, Math.max(0, W - 1))
    const y = clamp(num(config.y, 0), 0, Math.max(0, H - 1))
    return { x, y, width: Math.min(Math.max(1, num(config.w, 512)), W - x), height: Math.min(Math.max(1, num(config.h, 512)), H - y) }
  }
  const r = cropRatio(config.ratio)
  let width = W
  let height = W / r
  if (height > H) {
    height = H
    width = H * r
  }
  return { ...anchorPosition(W, H, width, height, config.anchor), width, height }
}

export function resizeSize(W: number, H: number, config: Record<string, unknown>): Size {
  let size: Size
  switch (config.mode) {
    case 'width': {
      const width = Math.max(1, num(config.width, 1080))
      size = { width, height: Math.max(1, Math.round((H * width) / W)) }
      break
    }
    case 'height': {
      const height = Math.max(1, num(config.height, 1080))
      size = { width: Math.max(1, Math.round((W * height) / H)), height }
      break
    }
    case 'fit': {
      const s = Math.min(Math.max(1, num(config.width, 1080)) / W, Math.max(1, num(config.height, 1080)) / H)
      size = { width: Math.max(1, Math.round(W * s)), height: Math.max(1, Math.round(H * s)) }
      break
    }
    default: {
      const s = Math.max(0.01, num(config.scale, 1))
      size = { width: Math.max(1, Math.round(W * s)), height: Math.max(1, Math.round(H * s)) }
    }
  }
  if (config.upscale !== true && size.width > W && size.height > H) return { width: W, height: H }
  return size
}

export function watermarkOpacity(config: Record<string, unknown>): number {
  return clamp(num(config.opacity, 0.6), 0.1, 1)
}

export function watermarkScale(config: Record<string, unknown>): number {
  return clamp(num(config.scale, 0.12), 0.05, 0.5)
}

/** Font size of a text mark on a picture W wide. */
export function markFontSize(W: number, config: Record<string, unknown>): number {
  return W * watermarkScale(config) * 0.25
}

/** Size of an image mark on a picture W wide. */
export function imageMarkSize(W: number, config: Record<string, unknown>, natural: Size): Size {
  const width = W * watermarkScale(config)
  return { width, height: (width * natural.height) / natural.width }
}

/** The top-left corner of a mark box, kept inside the margin where the picture allows. */
export function markPosition(W: number, H: number, box: Size, config: Record<string, unknown>): { x: number; y: number } {
  const m = Math.max(0, num(config.margin, 24))
  const mx = Math.min(m, Math.max(0, W - box.width))
  const my = Math.min(m, Math.max(0, H - box.height))
  const p = anchorPosition(W - 2 * mx, H - 2 * my, box.width, box.height, config.position ?? 'bottom-right')
  return { x: p.x + mx, y: p.y + my }
}

export function concatLayout(sizes: Size[], config: Record<string, unknown>): Size & { boxes: Box[] } {
  const g = Math.max(0, num(config.gap, 0))
  if (config.direction === 'row' || config.direction === 'column') {
    const row = config.direction === 'row'
    const cross = Math.min(...sizes.map((s) => (row ? s.height : s.width)))
    const boxes: Box[] = []
    let along = 0
    for (const s of sizes) {
      const extent = row ? Math.max(1, Math.round((s.width * cross) / s.height)) : Math.max(1, Math.round((s.height * cross) / s.width))
      boxes.push(row ? { x: along, y: 0, width: extent, height: cross } : { x: 0, y: along, width: cross, height: extent })
      along += extent + g
    }
    const total = Math.max(1, along - g)
    return row ? { width: total, height: cross, boxes } : { width: cross, height: total, boxes }
  }
  const columns = typeof config.columns === 'number' && Number.isFinite(config.columns) ? Math.max(1, Math.round(config.columns)) : 2
  const cw = sizes[0]!.width
  const ch = sizes[0]!.height
  const rows = Math.ceil(sizes.length / columns)
  const boxes = sizes.map((s, i) => {
    const k = Math.min(cw / s.width, ch / s.height)
    const width = Math.max(1, Math.round(s.width * k))
    const height = Math.max(1, Math.round(s.height * k))
    const col = i % columns
    const row = Math.floor(i / columns)
    return { x: col * (cw + g) + (cw - width) / 2, y: row * (ch + g) + (ch - height) / 2, width, height }
  })
  return { width: columns * cw + g * (columns - 1), height: rows * ch + g * (rows - 1), boxes }
}
