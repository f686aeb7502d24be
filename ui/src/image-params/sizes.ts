// How each vendor protocol writes the size of an image request.

import { KLING_ASPECTS } from './params'

export interface AreaSizeOptions {
  align: number
  maxEdge: number
  separator: string
}

function ratioOf(aspect: string): [number, number] {
  const [a, b] = (aspect || '1:1').split(':')
  const part = (text: string | undefined) => {
    const n = Number(text)
    return Number.isFinite(n) && n > 0 && text !== undefined && text.trim() !== '' ? n : 1
  }
  return [part(a), part(b)]
}

// Sides computed through square roots land a hair below an exact multiple
// (1535.9999 for 1536); the tolerance keeps such a side on its multiple.
function floorTo(value: number, align: number): number {
  const floored = Math.floor(value / align + 1e-9) * align
  return floored > 0 ? floored : align
}

/** Width and height of the given pixel area in the aspect's ratio, aligned and capped. */
export function sizeFromArea(aspect: string, area: number, options: AreaSizeOptions): string {
  const [w, h] = ratioOf(aspect)
  let width = Math.sqrt((area * w) / h)
  let height = (width * h) / w
  if (Math.max(width, height) > options.maxEdge) {
    if (width >= height) {
      width = options.maxEdge
      height = (width * h) / w
    } else {
      height = options.maxEdge
      width = (height * w) / h
    }
  }
  return `${floorTo(width, options.align)}${options.separator}${floorTo(height, options.align)}`
}

const K1 = 1024 * 1024
const K2 = 2048 * 2048
const K4_UHD = 3840 * 2160
const K4_SQUARE = 4096 * 4096

/** openai-image: fixed sizes for gpt-image-1, else an area by resolution class. */
export function gptImageSize(aspect: string, resolution: string, model: string): string {
  if (model.toLowerCase().includes('gpt-image-1')) {
    if (aspect === '1:1') return '1024x1024'
    if (aspect === '3:2') return '1536x1024'
    if (aspect === '2:3') return '1024x1536'
    return 'auto'
  }
  if (aspect === 'dynamic') return 'auto'
  const area = resolution === '4K' ? K4_UHD : resolution === '1K' ? K1 : K2
  return sizeFromArea(aspect, area, { align: 16, maxEdge: 3840, separator: 'x' })
}

export function qwenImageSize(aspect: string, resolution: string): string {
  if (aspect === 'dynamic') return 'auto'
  return sizeFromArea(aspect, resolution === '1K' ? K1 : K2, { align: 16, maxEdge: 99999, separator: 'x' })
}

export function wanImageSize(aspect: string, resolution: string, hasRefs: boolean): string {
  if (aspect === 'dynamic') return '2K'
  let klass = (resolution || '').toUpperCase()
  if (klass !== '1K' && klass !== '2K' && klass !== '4K') klass = '2K'
  if (hasRefs && klass === '4K') klass = '2K'
  const area = klass === '1K' ? K1 : klass === '4K' ? K4_SQUARE : K2
  return sizeFromArea(aspect, area, { align: 16, maxEdge: 99999, separator: '*' })
}

const DOUBAO_SIZES: Record<string, Record<string, string>> = {
  '1:1': { '2K': '2048x2048', '3K': '3072x3072', '4K': '4096x4096' },
  '4:3': { '2K': '2304x1728', '3K': '3456x2592', '4K': '4704x3520' },
  '3:4': { '2K': '1728x2304', '3K': '2592x3456', '4K': '3520x4704' },
  '16:9': { '2K': '2848x1600', '3K': '4096x2304', '4K': '5504x3040' },
  '9:16': { '2K': '1600x2848', '3K': '2304x4096', '4K': '3040x5504' },
  '3:2': { '2K': '2496x1664', '3K': '3744x2496', '4K': '4992x3328' },
  '2:3': { '2K': '1664x2496', '3K': '2496x3744', '4K': '3328x4992' },
  '21:9': { '2K': '3136x1344', '3K': '4704x2016', '4K': '6240x2656' },
}

export function doubaoImageSize(aspect: string, resolution: string): string {
  return DOUBAO_SIZES[aspect]?.[resolution] ?? '2048x2048'
}

/** Gemini's imageConfig values. */
export function geminiImageConfig(aspect: string | undefined, resolution: string | undefined): {
  aspectRatio: string
  imageSize: string
} {
  const aspectRatio = !aspect || aspect === 'dynamic' ? '1:1' : aspect
  const imageSize = resolution === '512' ? '512' : resolution ? resolution.toUpperCase() : '1K'
  return { aspectRatio, imageSize }
}

export function klingAspect(aspect: string): string {
  return KLING_ASPECTS.includes(aspect) ? aspect : '1:1'
}

export function klingResolution(resolution: string): string {
  const lower = (resolution || '').toLowerCase()
  return lower === '1k' || lower === '2k' || lower === '4k' ? lower : '1k'
}
