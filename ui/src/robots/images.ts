// Images for the robots: kept as they are when the platform takes them, otherwise re-encoded as
// JPEG on white and scaled down step by step until they fit, into files of their own in
// "webhook-tmp" that the sender deletes afterwards. Also the robot test picture.
import { deleteAppDataFile, localFileUrl, makeId, readAppDataFile, saveLocalFile } from '../bridge'

export interface RobotImageLimits {
  formats: readonly string[]
  maxBytes: number
}

export const robotImageLimits: Record<'wecom' | 'feishu' | 'dingtalk', RobotImageLimits> = {
  wecom: { formats: ['image/jpeg', 'image/png'], maxBytes: 2 * 1024 * 1024 },
  feishu: { formats: ['image/jpeg', 'image/png', 'image/webp', 'image/gif'], maxBytes: 10 * 1024 * 1024 },
  dingtalk: { formats: ['image/jpeg', 'image/png', 'image/gif', 'image/bmp'], maxBytes: 20 * 1024 * 1024 },
}

export const jpegQualitySteps = [0.92, 0.85, 0.75, 0.65] as const
export const maxImageEdge = 4096
export const minCompressEdge = 512
const DOWNSCALE = 0.8
export const TEMP_FOLDER = 'webhook-tmp'

export type PreparedImage =
  | { ok: true; path: string; mimeType: string; compressed: boolean; temp: boolean }
  | { ok: false; reason: string }

const NOT_FOUND = '图片文件找不到了'

/** The type by the file's extension, else the given one ("image/jpg" read as image/jpeg). */
export function guessImageMime(path: string, given: string): string {
  const p = path.toLowerCase()
  if (p.endsWith('.jpg') || p.endsWith('.jpeg')) return 'image/jpeg'
  if (p.endsWith('.png')) return 'image/png'
  if (p.endsWith('.webp')) return 'image/webp'
  if (p.endsWith('.gif')) return 'image/gif'
  if (p.endsWith('.bmp')) return 'image/bmp'
  return given === 'image/jpg' ? 'image/jpeg' : given
}

/** How many bytes a Base64 text decodes to. */
export function base64ByteLength(text: string): number {
  const s = text.replace(/\s+/g, '')
  if (!s) return 0
  const padding = s.endsWith('==') ? 2 : s.endsWith('=') ? 1 : 0
  return Math.max(0, Math.floor((s.length * 3) / 4) - padding)
}

export function acceptsImageFormat(limits: RobotImageLimits, type: string): boolean {
  return limits.formats.includes(type === 'image/jpg' ? 'image/jpeg' : type)
}

function side(n: number): number {
  return Math.max(1, Math.round(n))
}

/** A w × h JPEG of the image on white. Throws "画布不可用" or "导出失败". */
export function renderJpeg(image: CanvasImageSource, width: number, height: number, quality: number): Promise<Blob> {
  const canvas = document.createElement('canvas')
  canvas.width = side(width)
  canvas.height = side(height)
  const ctx = canvas.getContext('2d')
  if (!ctx) return Promise.reject(new Error('画布不可用'))
  ctx.fillStyle = '#fff'
  ctx.fillRect(0, 0, canvas.width, canvas.height)
  ctx.drawImage(image, 0, 0, canvas.width, canvas.height)
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error('导出失败'))), 'image/jpeg', quality)
  })
}

/** The Base64 payload of a blob. Throws "读图失败". */
export function blobToBase64(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => {
      const url = String(reader.result)
      const comma = url.indexOf(',')
      resolve(comma < 0 ? url : url.slice(comma + 1))
    }
    reader.onerror = () => reject(new Error('读图失败'))
    reader.readAsDataURL(blob)
  })
}

/** How pictures are decoded and drawn: the web view's own, replaced in tests. */
export interface RobotCanvas {
  load(url: string): Promise<{ width: number; height: number; source: CanvasImageSource }>
  jpeg(source: CanvasImageSource, width: number, height: number, quality: number): Promise<Blob>
}

/** A canvas holding one size of one picture on white. */
interface Drawn {
  source: CanvasImageSource
  canvas: HTMLCanvasElement
}

/**
 * The web view's canvas, made cheap for the compression ladder: the picture is decoded once into a
 * bitmap; each size is drawn once and exported at every quality it is tried at; a smaller size is
 * drawn from the last size's canvas (a 0.8 step), not again from the full picture.
 */
export function makeWebCanvas(): RobotCanvas {
  let last: Drawn | null = null
  const draw = (source: CanvasImageSource, width: number, height: number): HTMLCanvasElement => {
    const w = side(width)
    const h = side(height)
    if (last && last.source === source && last.canvas.width === w && last.canvas.height === h) return last.canvas
    const from = last && last.source === source && last.canvas.width >= w && last.canvas.height >= h ? last.canvas : source
    const canvas = document.createElement('canvas')
    canvas.width = w
    canvas.height = h
    const ctx = canvas.getContext('2d')
    if (!ctx) throw new Error('画布不可用')
    ctx.fillStyle = '#fff'
    ctx.fillRect(0, 0, w, h)
    ctx.drawImage(from, 0, 0, w, h)
    // The canvas before holds the only other copy: one size at a time stays in memory.
    if (last) {
      last.canvas.width = 0
      last.canvas.height = 0
    }
    last = { source, canvas }
    return canvas
  }
  return {
    async load(url) {
      last = null
      const image = new Image()
      // The asset scheme allows cross-origin reads, so the canvas stays exportable.
      image.crossOrigin = 'anonymous'
      image.src = url
      await image.decode()
      // Decoded once: an image element may be decoded again for every draw.
      const source: CanvasImageSource = typeof createImageBitmap === 'function' ? await createImageBitmap(image) : image
      return { width: image.naturalWidth, height: image.naturalHeight, source }
    },
    jpeg(source, width, height, quality) {
      let canvas: HTMLCanvasElement
      try {
        canvas = draw(source, width, height)
      } catch (e) {
        return Promise.reject(e)
      }
      return new Promise((resolve, reject) => {
        canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error('导出失败'))), 'image/jpeg', quality)
      })
    },
  }
}

/** The plain web view canvas: a fresh draw of the decoded picture for every export. */
export const webCanvas: RobotCanvas = {
  async load(url) {
    const image = new Image()
    image.crossOrigin = 'anonymous'
    image.src = url
    await image.decode()
    return { width: image.naturalWidth, height: image.naturalHeight, source: image }
  },
  jpeg: renderJpeg,
}

/** The image re-encoded as a JPEG that fits the limits, saved to a temporary file of its own. */
export async function compressForRobot(path: string, limits: RobotImageLimits, canvas: RobotCanvas = makeWebCanvas()): Promise<PreparedImage> {
  let decoded: CanvasImageSource | null = null
  try {
    const image = await canvas.load(localFileUrl(path))
    decoded = image.source
    let width = image.width
    let height = image.height
    const longer = Math.max(width, height)
    if (longer > maxImageEdge) {
      const scale = maxImageEdge / longer
      width = side(width * scale)
      height = side(height * scale)
    }
    let qualities: readonly number[] = jpegQualitySteps
    for (;;) {
      for (const quality of qualities) {
        const blob = await canvas.jpeg(image.source, width, height, quality)
        if (blob.size > limits.maxBytes) continue
        const saved = await saveLocalFile({
          // A name of its own: another image of this or a concurrent send never replaces it.
          suggestedName: `${makeId('webhook')}.jpg`,
          contentsBase64: await blobToBase64(blob),
          subdirectory: TEMP_FOLDER,
        })
        return { ok: true, path: saved, mimeType: 'image/jpeg', compressed: true, temp: true }
      }
      if (Math.max(width, height) < minCompressEdge) return { ok: false, reason: '压缩后仍超过上限' }
      width = side(width * DOWNSCALE)
      height = side(height * DOWNSCALE)
      qualities = jpegQualitySteps.slice(1)
    }
  } catch {
    return { ok: false, reason: NOT_FOUND }
  } finally {
    // A decoded bitmap holds the whole picture: let it go now, not at the next collection.
    if (decoded && 'close' in decoded && typeof decoded.close === 'function') decoded.close()
  }
}

/**
 * The file's size in bytes. The asset scheme answers a HEAD request with the length alone; reading
 * the file through the command bridge moved a big picture there as Base64 (about 19 s of a 30 s
 * preparation for a 69 MB PNG) only to count it. A file the scheme does not serve is measured by
 * reading it, as before; a file neither can read is not found.
 */
export async function imageFileSize(path: string): Promise<number> {
  const url = localFileUrl(path)
  if (url) {
    try {
      const response = await fetch(url, { method: 'HEAD' })
      const length = response.ok ? response.headers.get('Content-Length') : null
      if (length !== null && /^\d+$/.test(length.trim())) return Number(length)
    } catch {
      // not served: measured by reading below
    }
  }
  return base64ByteLength(await readAppDataFile(path))
}

/** One result per image, in order: unchanged when the platform takes it, else compressed. */
export async function prepareRobotImages(
  images: { path: string; mimeType?: string }[],
  limits: RobotImageLimits,
  canvas: RobotCanvas = makeWebCanvas(),
): Promise<PreparedImage[]> {
  const out: PreparedImage[] = []
  for (const image of images) {
    const type = guessImageMime(image.path, image.mimeType ?? '')
    let size: number
    try {
      size = await imageFileSize(image.path)
    } catch {
      out.push({ ok: false, reason: NOT_FOUND })
      continue
    }
    if (acceptsImageFormat(limits, type) && size > 0 && size <= limits.maxBytes) {
      out.push({ ok: true, path: image.path, mimeType: type, compressed: false, temp: false })
    } else {
      out.push(await compressForRobot(image.path, limits, canvas))
    }
  }
  return out
}

/** Deletes the files, all at once; failures are ignored. */
export async function deleteTempFiles(paths: string[]): Promise<void> {
  await Promise.all(paths.filter((p) => p.trim()).map((p) => deleteAppDataFile(p).catch(() => {})))
}

// The embedded face first: a Linux system face may have no Chinese.
const PICTURE_FAMILIES = '"Noto Sans SC Variable", system-ui, sans-serif'
const PICTURE_TITLE = 'Quillomer 测试图片'

/** The 640 × 360 test picture, saved in "webhook-tmp". */
export async function makeTestPicture(label: string): Promise<{ path: string; mimeType: 'image/png' }> {
  const canvas = document.createElement('canvas')
  canvas.width = 640
  canvas.height = 360
  const ctx = canvas.getContext('2d')
  if (!ctx) throw new Error('画布不可用')
  const title = `28px ${PICTURE_FAMILIES}`
  const line = `16px ${PICTURE_FAMILIES}`
  const detail = `${new Date().toLocaleString()} · ${label}`
  try {
    await Promise.all([document.fonts?.load(title, PICTURE_TITLE), document.fonts?.load(line, detail)])
  } catch {
    // Without the face the fallbacks draw the same texts.
  }
  ctx.fillStyle = '#007aff'
  ctx.fillRect(0, 0, 640, 360)
  ctx.fillStyle = '#fff'
  ctx.textAlign = 'center'
  ctx.textBaseline = 'middle'
  ctx.font = title
  ctx.fillText(PICTURE_TITLE, 320, 150)
  ctx.font = line
  ctx.fillText(detail, 320, 210)
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png'))
  if (!blob) throw new Error('导出失败')
  const path = await saveLocalFile({ suggestedName: 'webhook-test.png', contentsBase64: await blobToBase64(blob), subdirectory: TEMP_FOLDER })
  return { path, mimeType: 'image/png' }
}
