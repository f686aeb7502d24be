// Marks every generated image with a small star and the product name in its
// bottom-right corner before it is stored. Never stops an image from being saved.

import '@fontsource-variable/noto-sans-sc'
import { errorText, invokeCommand } from '../bridge'
import { deleteAppDataFile, downloadToLocal, readAppDataFile } from '../bridge/files'
import type { ImageResult } from '../adapters/types'
import { WATERMARK_FILL, WATERMARK_SHADOW, WATERMARK_TEXT, starPoints, watermarkGeometry } from './geometry'

let enabled: boolean | null = null

/** Sets the in-memory switch (the account page does, when it loads or flips the setting). */
export function setWatermarkEnabled(on: boolean): void {
  enabled = on
}

async function watermarkEnabled(): Promise<boolean> {
  if (enabled !== null) return enabled
  try {
    const appearance = await invokeCommand<unknown>('read_data_json', { fileName: 'appearance.json' })
    const value = typeof appearance === 'object' && appearance !== null ? (appearance as Record<string, unknown>).aiWatermark : undefined
    enabled = value !== false
  } catch {
    // The mark is on by default; the setting is read again next time.
    return true
  }
  return enabled
}

async function base64Of(result: ImageResult): Promise<{ b64: string; mimeType: string }> {
  const mimeType = result.mimeType || 'image/png'
  if (result.b64) return { b64: result.b64, mimeType }
  if (!result.url) throw new Error('出图结果既没有 base64 也没有 URL')
  const path = await downloadToLocal(result.url, `wm-${Date.now()}.bin`)
  try {
    return { b64: await readAppDataFile(path), mimeType }
  } finally {
    await deleteAppDataFile(path).catch(() => {})
  }
}

function decodeImage(dataUrl: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image()
    image.onload = () => resolve(image)
    image.onerror = () => reject(new Error('水印读图失败'))
    image.src = dataUrl
  })
}

async function fontReady(font: string): Promise<void> {
  try {
    await document.fonts?.load(font, WATERMARK_TEXT)
  } catch {
    // A missing font only changes the look; the fallbacks draw the same mark.
  }
}

function drawMark(ctx: CanvasRenderingContext2D, width: number, height: number): void {
  const g = watermarkGeometry(width, height, (font) => {
    ctx.font = font
    return ctx.measureText(WATERMARK_TEXT).width
  })
  ctx.save()
  ctx.font = g.font
  ctx.fillStyle = WATERMARK_FILL
  ctx.shadowColor = WATERMARK_SHADOW
  ctx.shadowBlur = g.shadowBlur
  ctx.shadowOffsetX = 0
  ctx.shadowOffsetY = 1
  ctx.beginPath()
  starPoints(g.starX, g.centerY, g.starRadius).forEach(([x, y], i) => (i === 0 ? ctx.moveTo(x, y) : ctx.lineTo(x, y)))
  ctx.closePath()
  ctx.fill()
  ctx.textAlign = 'left'
  ctx.textBaseline = 'middle'
  ctx.fillText(WATERMARK_TEXT, g.textX, g.centerY)
  ctx.restore()
}

async function mark(b64: string, mimeType: string): Promise<ImageResult> {
  const image = await decodeImage(`data:${mimeType};base64,${b64.replace(/^data:[^,]*,/, '')}`)
  const width = image.naturalWidth
  const height = image.naturalHeight
  if (width < 8 || height < 8) return { b64, mimeType }
  const canvas = document.createElement('canvas')
  canvas.width = width
  canvas.height = height
  const ctx = canvas.getContext('2d')
  if (!ctx) throw new Error('画布不可用')
  ctx.drawImage(image, 0, 0)
  // Size the font first so the measured width is the embedded font's, not a fallback's.
  await fontReady(watermarkGeometry(width, height, () => 0).font)
  drawMark(ctx, width, height)
  const jpeg = /jpe?g/i.test(mimeType)
  const outType = jpeg ? 'image/jpeg' : 'image/png'
  const dataUrl = jpeg ? canvas.toDataURL(outType, 0.92) : canvas.toDataURL(outType)
  const comma = dataUrl.indexOf(',')
  if (!dataUrl.startsWith(`data:${outType}`) || comma < 0) throw new Error('画布导出失败')
  return { b64: dataUrl.slice(comma + 1), mimeType: outType }
}

/** The result with the mark drawn in, as base64; the input unchanged when off or when anything fails. */
export async function applyWatermark(result: ImageResult): Promise<ImageResult> {
  if (!(await watermarkEnabled())) return result
  try {
    const { b64, mimeType } = await base64Of(result)
    return await mark(b64, mimeType)
  } catch (error) {
    console.warn(`[watermark] image left unmarked: ${errorText(error)}`)
    return result
  }
}

/** Forgets the switch (tests start from an unread setting). */
export function resetWatermarkForTests(): void {
  enabled = null
}
