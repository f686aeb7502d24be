// The image editor's rules that need no drawing surface: sizes, crop maths, the output format,
// the save-as name, whether the original can be overwritten, and colour conversions.

/** The picture the editor is opened on, and where it came from. */
export interface ImageEditorSource {
  src: string
  path: string
  fileName: string
  mime: string
  bytes: Uint8Array
  /** The bytes came from the file at `path` (directly or through its asset URL). */
  fromOriginal: boolean
}

export type WeightLevel = 0 | 1 | 2
export type Handle = 'nw' | 'ne' | 'sw' | 'se' | 'n' | 's' | 'w' | 'e' | 'move'

export interface Rect {
  x: number
  y: number
  w: number
  h: number
}

export const TOOLS = [
  { id: 'select', label: '选择' },
  { id: 'pen', label: '画笔' },
  { id: 'rect', label: '方形' },
  { id: 'circle', label: '圆形' },
  { id: 'arrow', label: '箭头' },
  { id: 'text', label: '文字' },
  { id: 'erase', label: '擦除' },
  { id: 'crop', label: '裁剪' },
] as const
export type ToolId = (typeof TOOLS)[number]['id']

export const SWATCHES = [
  { name: '红', value: '#FF3B30' },
  { name: '橙', value: '#FF9500' },
  { name: '黄', value: '#FFCC00' },
  { name: '绿', value: '#34C759' },
  { name: '蓝', value: '#007AFF' },
  { name: '紫', value: '#AF52DE' },
  { name: '黑', value: '#1C1C1E' },
  { name: '白', value: '#FFFFFF' },
] as const

export const WEIGHTS = [
  { label: '细', level: 0 as WeightLevel, bar: 2 },
  { label: '中', level: 1 as WeightLevel, bar: 4 },
  { label: '粗', level: 2 as WeightLevel, bar: 6 },
] as const

export const RATIOS: readonly { label: string; ratio: number | null }[] = [
  { label: '自由', ratio: null },
  { label: '1:1', ratio: 1 },
  { label: '4:3', ratio: 4 / 3 },
  { label: '3:4', ratio: 3 / 4 },
  { label: '16:9', ratio: 16 / 9 },
  { label: '9:16', ratio: 9 / 16 },
  { label: '3:2', ratio: 3 / 2 },
  { label: '2:3', ratio: 2 / 3 },
]

export const TEXT_FONT = "'Noto Sans SC Variable', 'Noto Sans SC', sans-serif"
export const DEFAULT_COLOR = '#FF3B30'

const STROKE_F = [0.003, 0.006, 0.012]
const FONT_F = [0.025, 0.04, 0.06]

/** Stroke, font, eraser and arrow-head sizes in image pixels for an image of w × h. */
export function sizesFor(w: number, h: number, level: WeightLevel) {
  const m = Math.min(w, h)
  const stroke = Math.max(2, Math.round(m * STROKE_F[level]!))
  return {
    stroke,
    font: Math.max(2, Math.round(m * FONT_F[level]!)),
    eraser: 3 * stroke,
    arrowHead: Math.max(4 * stroke, 10),
  }
}

/** The smallest crop side: 24 px, or the image's side when that is smaller. */
export function cropMinimum(w: number, h: number): { w: number; h: number } {
  return { w: Math.min(24, w), h: Math.min(24, h) }
}

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi)

export function wholeImage(w: number, h: number): Rect {
  return { x: 0, y: 0, w, h }
}

export function sameRect(a: Rect | null, b: Rect | null): boolean {
  return !!a && !!b && a.x === b.x && a.y === b.y && a.w === b.w && a.h === b.h
}

/** Clamps the sides between the minimum and the image, rounds, and moves the rectangle inside. */
export function settle(r: Rect, W: number, H: number): Rect {
  const min = cropMinimum(W, H)
  const w = Math.round(clamp(r.w, min.w, W))
  const h = Math.round(clamp(r.h, min.h, H))
  return { x: Math.round(clamp(r.x, 0, W - w)), y: Math.round(clamp(r.y, 0, H - h)), w, h }
}

/** The largest rectangle of the ratio centred in the image; the whole image without one. */
export function presetRect(W: number, H: number, ratio: number | null): Rect {
  if (!ratio) return wholeImage(W, H)
  let w = W
  let h = W / ratio
  if (h > H) {
    h = H
    w = H * ratio
  }
  return settle({ x: (W - w) / 2, y: (H - h) / 2, w, h }, W, H)
}

/** The crop rectangle after dragging `handle` by (dx, dy) image pixels from `start`. */
export function dragCrop(start: Rect, handle: Handle, dx: number, dy: number, ratio: number | null, W: number, H: number): Rect {
  if (handle === 'move') return settle({ ...start, x: start.x + dx, y: start.y + dy }, W, H)
  const min = cropMinimum(W, H)
  let left = start.x
  let top = start.y
  let right = start.x + start.w
  let bottom = start.y + start.h
  if (handle.includes('w')) left = clamp(left + dx, 0, right - min.w)
  if (handle.includes('e')) right = clamp(right + dx, left + min.w, W)
  if (handle.includes('n')) top = clamp(top + dy, 0, bottom - min.h)
  if (handle.includes('s')) bottom = clamp(bottom + dy, top + min.h, H)
  let r: Rect = { x: left, y: top, w: right - left, h: bottom - top }
  if (ratio) {
    if (handle === 'w' || handle === 'e') {
      const h = Math.min(r.w / ratio, H)
      r = { ...r, y: start.y + start.h / 2 - h / 2, h }
    } else if (handle === 'n' || handle === 's') {
      const w = Math.min(r.h * ratio, W)
      r = { ...r, x: start.x + start.w / 2 - w / 2, w }
    } else {
      // The opposite corner stays; the largest rectangle of the ratio fits between it and the
      // dragged corner, within the image.
      const anchorX = handle.includes('w') ? start.x + start.w : start.x
      const anchorY = handle.includes('n') ? start.y + start.h : start.y
      const availW = Math.min(r.w, handle.includes('w') ? anchorX : W - anchorX)
      const availH = Math.min(r.h, handle.includes('n') ? anchorY : H - anchorY)
      let w = availW
      let h = availW / ratio
      if (h > availH) {
        h = availH
        w = availH * ratio
      }
      r = { x: handle.includes('w') ? anchorX - w : anchorX, y: handle.includes('n') ? anchorY - h : anchorY, w, h }
    }
  }
  return settle(r, W, H)
}

/** The other size field's value while one is typed, with a ratio. */
export function companionSize(ratio: number, side: 'w' | 'h', value: number): number {
  return Math.round(side === 'w' ? value / ratio : value * ratio)
}

/** The rectangle for typed sizes, centred on the old one. */
export function sizedRect(old: Rect, reqW: number, reqH: number, side: 'w' | 'h', ratio: number | null, W: number, H: number): Rect {
  const min = cropMinimum(W, H)
  let w: number
  let h: number
  if (ratio) {
    w = side === 'w' ? reqW : reqH * ratio
    h = side === 'w' ? reqW / ratio : reqH
    const down = Math.min(1, W / w, H / h)
    w *= down
    h *= down
    const up = Math.max(1, min.w / w, min.h / h)
    w = Math.min(W, w * up)
    h = Math.min(H, h * up)
  } else {
    w = clamp(reqW, min.w, W)
    h = clamp(reqH, min.h, H)
  }
  const cx = old.x + old.w / 2
  const cy = old.y + old.h / 2
  return settle({ x: cx - w / 2, y: cy - h / 2, w, h }, W, H)
}

/** The region that is exported: the crop, else the whole image, rounded and kept inside. */
export function outputRegion(crop: Rect | null, W: number, H: number): Rect {
  const r = crop ?? wholeImage(W, H)
  const left = clamp(Math.round(r.x), 0, Math.max(0, W - 1))
  const top = clamp(Math.round(r.y), 0, Math.max(0, H - 1))
  const right = clamp(Math.round(r.x + r.w), left + 1, Math.max(left + 1, W))
  const bottom = clamp(Math.round(r.y + r.h), top + 1, Math.max(top + 1, H))
  return { x: left, y: top, w: Math.max(1, right - left), h: Math.max(1, bottom - top) }
}

// --- output ------------------------------------------------------------------------------------

export interface OutputFormat {
  format: 'jpeg' | 'webp' | 'png'
  ext: 'jpg' | 'webp' | 'png'
  mime: string
  quality?: number
}

function lastSegment(path: string): string {
  return path.split(/[\\/]/).pop() ?? ''
}

/** The extension of a path's last segment, lower-cased; "" without one. */
export function extensionOf(path: string | null | undefined): string {
  const p = path ?? ''
  if (!p || p.startsWith('data:')) return ''
  const segment = lastSegment(p)
  const dot = segment.lastIndexOf('.')
  if (dot <= 0 || dot === segment.length - 1) return ''
  return segment.slice(dot + 1).toLowerCase()
}

export function outputFormatOf(path: string | null | undefined, fileName: string | null | undefined): OutputFormat {
  const ext = path ? extensionOf(path) : extensionOf(fileName)
  if (ext === 'jpg' || ext === 'jpeg') return { format: 'jpeg', ext: 'jpg', mime: 'image/jpeg', quality: 0.92 }
  if (ext === 'webp') return { format: 'webp', ext: 'webp', mime: 'image/webp', quality: 0.92 }
  return { format: 'png', ext: 'png', mime: 'image/png' }
}

/** The name shown in the header: the file name, else the path's last segment, else "图片". */
export function displayNameOf(path: string | null | undefined, fileName: string | null | undefined): string {
  return (fileName ?? '').trim() || lastSegment(path ?? '') || '图片'
}

const two = (n: number) => String(n).padStart(2, '0')

/** "海报-编辑-20260105-090700.jpg". */
export function saveAsName(path: string | null | undefined, fileName: string | null | undefined, ext: string, now: Date): string {
  const display = displayNameOf(path, fileName)
  let stem = '图片'
  if (!display.startsWith('data:')) {
    const segment = lastSegment(display)
    const dot = segment.lastIndexOf('.')
    const base = dot > 0 ? segment.slice(0, dot) : segment
    stem = base.replace(/[\\/:*?"<>|]/g, '_') || '图片'
  }
  const date = `${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}`
  const time = `${two(now.getHours())}${two(now.getMinutes())}${two(now.getSeconds())}`
  return `${stem}-编辑-${date}-${time}.${ext}`
}

/**
 * The file name of a copy saved to the shelf: two saves within one second share the save-as name,
 * so the copy takes a name of its own (the item on the shelf keeps the save-as name).
 */
export function shelfCopyName(saveAs: string, now = Date.now(), random: () => number = Math.random): string {
  let tag = ''
  while (tag.length < 6) tag += Math.floor(random() * 36).toString(36)
  return `${now.toString(36)}-${tag}-${saveAs}`
}

/** Why "覆盖原图" is not offered; "" when it is. */
export function overwriteBlock(source: { path: string; fromOriginal: boolean }): string {
  if (!source.path) return '这张图没有本机文件，只能另存'
  if (!['png', 'jpg', 'jpeg', 'webp'].includes(extensionOf(source.path))) return '这种格式不能覆盖，只能另存'
  if (!source.fromOriginal) return '没读到原文件，只能另存'
  return ''
}

// --- colours -----------------------------------------------------------------------------------

export interface Hsv {
  h: number
  s: number
  v: number
}

export function hsvToRgb({ h, s, v }: Hsv): [number, number, number] {
  const sat = clamp(s, 0, 100) / 100
  const val = clamp(v, 0, 100) / 100
  const c = val * sat
  const hh = (((h % 360) + 360) % 360) / 60
  const x = c * (1 - Math.abs((hh % 2) - 1))
  const [r, g, b] =
    hh < 1 ? [c, x, 0] : hh < 2 ? [x, c, 0] : hh < 3 ? [0, c, x] : hh < 4 ? [0, x, c] : hh < 5 ? [x, 0, c] : [c, 0, x]
  const m = val - c
  return [r, g, b].map((n) => clamp(Math.round((n + m) * 255), 0, 255)) as [number, number, number]
}

export function rgbToHsv(r: number, g: number, b: number): Hsv {
  const rn = r / 255
  const gn = g / 255
  const bn = b / 255
  const max = Math.max(rn, gn, bn)
  const min = Math.min(rn, gn, bn)
  const d = max - min
  let h = 0
  if (d !== 0) {
    if (max === rn) h = 60 * (((gn - bn) / d) % 6)
    else if (max === gn) h = 60 * ((bn - rn) / d + 2)
    else h = 60 * ((rn - gn) / d + 4)
  }
  if (h < 0) h += 360
  return { h, s: max === 0 ? 0 : (d / max) * 100, v: max * 100 }
}

export function rgbToHex(r: number, g: number, b: number): string {
  return '#' + [r, g, b].map((n) => n.toString(16).padStart(2, '0')).join('').toUpperCase()
}

/** "#RRGGBB" from 3 or 6 hex digits with or without "#"; null for anything else. */
export function parseHex(text: string): string | null {
  const t = text.trim().replace(/^#/, '')
  if (/^[0-9a-fA-F]{3}$/.test(t)) return ('#' + [...t].map((c) => c + c).join('')).toUpperCase()
  if (/^[0-9a-fA-F]{6}$/.test(t)) return ('#' + t).toUpperCase()
  return null
}

export function hexToRgb(hex: string): [number, number, number] {
  const t = parseHex(hex) ?? DEFAULT_COLOR
  return [1, 3, 5].map((i) => parseInt(t.slice(i, i + 2), 16)) as [number, number, number]
}

/** Hue from a point around the ring's centre, clockwise from the top, 0 to 360. */
export function hueAt(dx: number, dy: number): number {
  const deg = (Math.atan2(dx, -dy) * 180) / Math.PI
  return deg < 0 ? deg + 360 : deg
}
