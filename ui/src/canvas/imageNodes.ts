// The five local image operations: each loads its pictures from the asset scheme,
// draws onto a surface, encodes it and stores the result through the run's saveImage.

import '@fontsource-variable/noto-sans-sc'
import { sniffImageMime } from '../adapters/shared'
import { encodeWebp, localFileUrl } from '../bridge'
import { registerNodeType, type NodeConfig, type NodeDefinition, type NodeRunArgs } from './registry'
import type { Outputs, PortSpec } from './types'
import { imageItem, imagesOf } from './values'
import {
  concatLayout,
  cropBox,
  imageMarkSize,
  markFontSize,
  markPosition,
  MAX_CONCAT,
  reducedSize,
  resizeSize,
  surfaceSize,
  watermarkOpacity,
  type Size,
} from './imageGeometry'

export const MARK_FONT_FAMILY = 'system-ui, "Noto Sans SC Variable"'

interface Loaded {
  source: CanvasImageSource
  width: number
  height: number
}

function decode(path: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image()
    image.crossOrigin = 'anonymous'
    image.onload = () => resolve(image)
    image.onerror = () => reject(new Error('读图失败'))
    const url = localFileUrl(path)
    if (!url) reject(new Error('读图失败'))
    else image.src = url
  })
}

/** A drawing surface of the size (each side rounded, at least 1). */
export function surface(width: number, height: number): { canvas: HTMLCanvasElement; ctx: CanvasRenderingContext2D } {
  const size = surfaceSize(width, height)
  const canvas = document.createElement('canvas')
  canvas.width = size.width
  canvas.height = size.height
  const ctx = canvas.getContext('2d')
  if (!ctx) throw new Error('画布不可用')
  return { canvas, ctx }
}

/** Loads a picture; one larger than 4096 on its larger side is drawn down to that first. */
export async function loadPicture(path: string, report?: NodeRunArgs['report']): Promise<Loaded> {
  const image = await decode(path)
  const reduced = reducedSize(image.naturalWidth, image.naturalHeight)
  if (!reduced.reduced) return { source: image, width: image.naturalWidth, height: image.naturalHeight }
  const { canvas, ctx } = surface(reduced.width, reduced.height)
  ctx.drawImage(image, 0, 0, canvas.width, canvas.height)
  report?.({ progress: '已缩到 4096' })
  return { source: canvas, width: canvas.width, height: canvas.height }
}

function blobOf(canvas: HTMLCanvasElement, type: string, quality?: number): Promise<Blob | null> {
  return new Promise((resolve) => canvas.toBlob(resolve, type, quality))
}

function base64Of(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => {
      const text = String(reader.result ?? '')
      const comma = text.indexOf(',')
      if (comma < 0) reject(new Error('读图失败'))
      else resolve(text.slice(comma + 1))
    }
    reader.onerror = () => reject(new Error('读图失败'))
    reader.readAsDataURL(blob)
  })
}

/**
 * Encodes the surface and stores it. The web view may produce another type than
 * asked for: the bytes' own type is the one saved and answered. WebP, which the web view
 * cannot encode, is drawn as PNG and encoded by the native side.
 */
export async function encodeAndSave(canvas: HTMLCanvasElement, type: string, args: Pick<NodeRunArgs, 'saveImage'>, quality?: number): Promise<Outputs> {
  const webp = type === 'image/webp'
  const blob = await blobOf(canvas, webp ? 'image/png' : type, webp ? undefined : quality)
  if (!blob || blob.size === 0) throw new Error('导出失败')
  let b64 = await base64Of(blob)
  if (webp) {
    try {
      b64 = await encodeWebp(b64, quality ?? 0.9)
    } catch {
      throw new Error('导出失败')
    }
  }
  const actual = sniffImageMime(b64) ?? type
  const saved = await args.saveImage({ b64, mimeType: actual })
  return { image: imageItem(saved.path, saved.mimeType || actual) }
}

async function firstPicture(args: NodeRunArgs): Promise<Loaded> {
  const first = imagesOf(args.inputs.image ?? null)[0]
  if (!first) throw new Error('还没有图')
  return loadPicture(first.path, args.report)
}

const IMAGE_IN: PortSpec = { id: 'image', label: '图片', type: 'image', required: true }
const IMAGE_OUT: PortSpec = { id: 'image', label: '图片', type: 'image' }
const single = () => ({ inputs: [IMAGE_IN], outputs: [IMAGE_OUT] })

function str(config: NodeConfig, key: string): string {
  const v = config[key]
  return typeof v === 'string' ? v : ''
}

export const imageCrop: NodeDefinition = {
  type: 'process.image.crop',
  category: 'process',
  label: '裁剪',
  icon: 'Crop',
  description: '按比例或像素裁图',
  defaultConfig: () => ({ mode: 'ratio', ratio: '1:1', anchor: 'center', x: 0, y: 0, w: 512, h: 512 }),
  network: false,
  ports: single,
  summary: (config) => (config.mode === 'pixels' ? `${String(config.w)}×${String(config.h)}` : str(config, 'ratio')),
  run: async (args) => {
    const picture = await firstPicture(args)
    const box = cropBox(picture.width, picture.height, args.config)
    const { canvas, ctx } = surface(box.width, box.height)
    ctx.drawImage(picture.source, box.x, box.y, box.width, box.height, 0, 0, canvas.width, canvas.height)
    return encodeAndSave(canvas, 'image/png', args)
  },
}

const RESIZE_SUMMARY: Record<string, (c: NodeConfig) => string> = {
  width: (c) => `宽 ${String(c.width)}`,
  height: (c) => `高 ${String(c.height)}`,
  fit: (c) => `装进 ${String(c.width)}×${String(c.height)}`,
}

export const imageResize: NodeDefinition = {
  type: 'process.image.resize',
  category: 'process',
  label: '缩放',
  icon: 'Scaling',
  description: '改图片尺寸',
  defaultConfig: () => ({ mode: 'width', width: 1080, height: 1080, scale: 1, upscale: false }),
  network: false,
  ports: single,
  summary: (config) => (RESIZE_SUMMARY[str(config, 'mode')] ?? ((c: NodeConfig) => `×${String(c.scale)}`))(config),
  run: async (args) => {
    const picture = await firstPicture(args)
    const size = resizeSize(picture.width, picture.height, args.config)
    const { canvas, ctx } = surface(size.width, size.height)
    ctx.drawImage(picture.source, 0, 0, canvas.width, canvas.height)
    return encodeAndSave(canvas, 'image/png', args)
  },
}

async function fontReady(font: string, text: string): Promise<void> {
  try {
    await document.fonts?.load(font, text)
  } catch {
    // A missing face changes only the look.
  }
}

export const imageWatermark: NodeDefinition = {
  type: 'process.image.watermark',
  category: 'process',
  label: '水印',
  icon: 'Stamp',
  description: '加文字或图片水印',
  defaultConfig: () => ({ text: '', position: 'bottom-right', opacity: 0.6, scale: 0.12, margin: 24, color: 'white' }),
  network: false,
  ports: () => ({ inputs: [IMAGE_IN, { id: 'mark', label: '水印图', type: 'image' }], outputs: [IMAGE_OUT] }),
  summary: (config) => {
    const mark = config.markFile as { name?: unknown } | undefined
    return str(config, 'text') || (typeof mark?.name === 'string' && mark.name) || '图片水印'
  },
  run: async (args) => {
    const { config } = args
    const picture = await firstPicture(args)
    const W = picture.width
    const H = picture.height
    const { canvas, ctx } = surface(W, H)
    ctx.drawImage(picture.source, 0, 0, canvas.width, canvas.height)
    ctx.globalAlpha = watermarkOpacity(config)
    const markFile = config.markFile as { path?: unknown } | undefined
    const markPath = imagesOf(args.inputs.mark ?? null)[0]?.path ?? (typeof markFile?.path === 'string' ? markFile.path.trim() : '')
    if (markPath) {
      const mark = await decode(markPath)
      const size = imageMarkSize(W, config, { width: mark.naturalWidth, height: mark.naturalHeight })
      const at = markPosition(W, H, size, config)
      ctx.drawImage(mark, at.x, at.y, size.width, size.height)
    } else {
      const text = str(config, 'text') || ' '
      const f = markFontSize(W, config)
      const font = `${f}px ${MARK_FONT_FAMILY}`
      await fontReady(font, text)
      ctx.font = font
      ctx.textBaseline = 'top'
      const box: Size = { width: ctx.measureText(text).width, height: f * 1.2 }
      const at = markPosition(W, H, box, config)
      const black = config.color === 'black'
      ctx.fillStyle = black ? '#000' : '#fff'
      ctx.strokeStyle = black ? '#fff' : '#000'
      ctx.lineWidth = 1
      ctx.strokeText(text, at.x, at.y)
      ctx.fillText(text, at.x, at.y)
    }
    ctx.globalAlpha = 1
    return encodeAndSave(canvas, 'image/png', args)
  },
}

const FORMATS: Record<string, string> = { jpeg: 'image/jpeg', webp: 'image/webp' }

export const imageConvert: NodeDefinition = {
  type: 'process.image.convert',
  category: 'process',
  label: '转格式',
  icon: 'FileImage',
  description: '转成 png / jpeg / webp',
  defaultConfig: () => ({ format: 'png', quality: 0.9 }),
  network: false,
  ports: single,
  summary: (config) => str(config, 'format'),
  run: async (args) => {
    const type = FORMATS[str(args.config, 'format')] ?? 'image/png'
    const picture = await firstPicture(args)
    const { canvas, ctx } = surface(picture.width, picture.height)
    if (type === 'image/jpeg') {
      ctx.fillStyle = '#fff'
      ctx.fillRect(0, 0, canvas.width, canvas.height)
    }
    ctx.drawImage(picture.source, 0, 0, canvas.width, canvas.height)
    const q = typeof args.config.quality === 'number' && Number.isFinite(args.config.quality) ? args.config.quality : 0.9
    return encodeAndSave(canvas, type, args, type === 'image/png' ? undefined : Math.min(1, Math.max(0.5, q)))
  },
}

export const imageConcat: NodeDefinition = {
  type: 'process.image.concat',
  category: 'process',
  label: '拼接',
  icon: 'Columns2',
  description: '把多张图拼成一张',
  defaultConfig: () => ({ direction: 'row', columns: 2, gap: 0, background: 'white' }),
  network: false,
  ports: () => ({ inputs: [{ id: 'images', label: '图片', type: 'image', list: true, required: true }], outputs: [IMAGE_OUT] }),
  summary: (config) => (config.direction === 'grid' ? `网格 ${String(config.columns)} 列` : config.direction === 'row' ? '横排' : '竖排'),
  run: async (args) => {
    const images = imagesOf(args.inputs.images ?? null)
    if (images.length === 0) throw new Error('还没有图')
    if (images.length > MAX_CONCAT) throw new Error('最多 20 张')
    const pictures: Loaded[] = []
    for (const image of images) pictures.push(await loadPicture(image.path, args.report))
    const layout = concatLayout(pictures, args.config)
    const { canvas, ctx } = surface(layout.width, layout.height)
    if (args.config.background !== 'transparent') {
      ctx.fillStyle = args.config.background === 'black' ? '#000' : '#fff'
      ctx.fillRect(0, 0, canvas.width, canvas.height)
    }
    pictures.forEach((p, i) => {
      const box = layout.boxes[i]!
      ctx.drawImage(p.source, box.x, box.y, box.width, box.height)
    })
    return encodeAndSave(canvas, 'image/png', args)
  },
}

export const IMAGE_NODE_TYPES = [imageCrop, imageResize, imageWatermark, imageConvert, imageConcat]
for (const def of IMAGE_NODE_TYPES) registerNodeType(def)
