import { deleteAppDataFile, downloadToLocal, invokeCommand, isSameLocalFile, readAppDataFile } from '../bridge'
import { chooseSavePath, getDownloadSettings } from '../appearance'
import { base64ToBytes, bytesToBase64 } from './bytes'
import { lastPathSegment } from './names'

// Loading, rotating, saving and copying pictures, wherever they come from: a file of the data
// directory, a data URL, the shell's local-file URL or a web address.

export interface ImageRef {
  src: string
  path?: string | null
  fileName?: string | null
}

export type ImageSourceKind = 'data' | 'asset' | 'remote' | 'other'

export interface LoadedImage {
  mime: string
  bytes: Uint8Array
  origin: 'file' | 'asset' | 'src'
}

export function imageSourceKind(src: string | null | undefined): ImageSourceKind {
  const s = src ?? ''
  if (s.startsWith('data:')) return 'data'
  if (s.startsWith('asset:') || s.startsWith('http://asset.localhost')) return 'asset'
  if (s.startsWith('https://') || s.startsWith('http://')) return 'remote'
  return 'other'
}

const FORBIDDEN_NAME_CHARS = /[\\/:*?"<>|]/g
const IMAGE_NAME = /\.(png|jpe?g|webp|gif)$/i

/** A file name for saving a picture: the given name made safe, else the URL's file, else "image.png". */
export function suggestImageName(src: string | null | undefined, fileName?: string | null): string {
  const given = (fileName ?? '').trim()
  if (given) return given.replace(FORBIDDEN_NAME_CHARS, '_')
  try {
    const url = new URL(src ?? '', 'http://quillomer.invalid/')
    const segment = url.pathname.split('/').pop() ?? ''
    // A local-file URL carries the whole path encoded in one segment: keep its last part.
    const decoded = (decodeURIComponent(segment).split(/[\\/]/).pop() ?? '').trim()
    if (IMAGE_NAME.test(decoded)) return decoded.replace(FORBIDDEN_NAME_CHARS, '_')
  } catch {
    // Not a URL, or malformed escapes: no name from it.
  }
  return 'image.png'
}

export function mimeFromName(name: string | null | undefined): string {
  const n = (name ?? '').toLowerCase()
  if (n.endsWith('.jpg') || n.endsWith('.jpeg')) return 'image/jpeg'
  if (n.endsWith('.webp')) return 'image/webp'
  if (n.endsWith('.gif')) return 'image/gif'
  return 'image/png'
}

async function readFileBytes(path: string): Promise<Uint8Array> {
  return base64ToBytes(await readAppDataFile(path))
}

const DATA_URL = /^data:([^;,]*);base64,(.*)$/is

export async function loadImageBytes(ref: ImageRef): Promise<LoadedImage> {
  const path = ref.path ?? ''
  const src = ref.src ?? ''
  if (path) {
    try {
      return { mime: mimeFromName(path), bytes: await readFileBytes(path), origin: 'file' }
    } catch {
      if (!src) throw new Error('读不到这张图')
    }
  }
  const origin: LoadedImage['origin'] = path && isSameLocalFile(src, path) ? 'asset' : 'src'
  switch (imageSourceKind(src)) {
    case 'data': {
      const m = DATA_URL.exec(src)
      if (!m) throw new Error('无法读取这张预览图')
      let bytes: Uint8Array
      try {
        bytes = base64ToBytes(m[2] ?? '')
      } catch {
        throw new Error('无法读取这张预览图')
      }
      return { mime: m[1] || 'image/png', bytes, origin }
    }
    case 'asset': {
      let response: Response
      try {
        response = await fetch(src)
      } catch {
        throw new Error('读不到这张预览图')
      }
      if (!response.ok) throw new Error('读不到这张预览图')
      const type = (response.headers.get('content-type') ?? '').split(';')[0]?.trim() ?? ''
      const bytes = new Uint8Array(await response.arrayBuffer())
      return { mime: type || mimeFromName(suggestImageName(src)), bytes, origin }
    }
    case 'remote': {
      const local = await downloadToLocal(src, `preview-${Date.now()}.bin`)
      try {
        return { mime: mimeFromName(suggestImageName(src)), bytes: await readFileBytes(local), origin }
      } finally {
        await deleteAppDataFile(local).catch(() => {})
      }
    }
    default:
      throw new Error('读不到这张预览图')
  }
}

export function normalizeRotation(degrees: number): number {
  const d = Math.round(Number.isFinite(degrees) ? degrees : 0)
  return ((d % 360) + 360) % 360
}

async function decodeImage(bytes: Uint8Array, mime: string): Promise<ImageBitmap | HTMLImageElement> {
  const blob = new Blob([bytes as BlobPart], { type: mime })
  if (typeof createImageBitmap === 'function') {
    try {
      return await createImageBitmap(blob)
    } catch {
      // Fall through to an <img>, which some formats need.
    }
  }
  const url = URL.createObjectURL(blob)
  try {
    const img = new Image()
    img.src = url
    await img.decode()
    return img
  } catch {
    throw new Error('预览图无法解码')
  } finally {
    URL.revokeObjectURL(url)
  }
}

/** The picture turned by a multiple of 90° and exported as PNG. */
export async function rotateToPng(bytes: Uint8Array, mime: string, degrees: number): Promise<Uint8Array> {
  const angle = normalizeRotation(degrees)
  const image = await decodeImage(bytes, mime)
  const w = image.width
  const h = image.height
  const swap = angle === 90 || angle === 270
  const canvas = document.createElement('canvas')
  canvas.width = swap ? h : w
  canvas.height = swap ? w : h
  const ctx = canvas.getContext('2d')
  if (!ctx) throw new Error('无法处理这张图')
  ctx.translate(canvas.width / 2, canvas.height / 2)
  ctx.rotate((angle * Math.PI) / 180)
  ctx.drawImage(image, -w / 2, -h / 2)
  if ('close' in image) image.close()
  const blob = await new Promise<Blob | null>((resolve) => {
    try {
      canvas.toBlob(resolve, 'image/png')
    } catch {
      resolve(null)
    }
  })
  if (!blob) throw new Error('无法导出图片')
  return new Uint8Array(await blob.arrayBuffer())
}

export interface SaveImageInput extends ImageRef {
  rotation?: number
  forceAsk?: boolean
}

/** Saves a picture where the download settings say; false when the user cancelled. */
export async function saveImage(input: SaveImageInput): Promise<boolean> {
  const rotation = normalizeRotation(input.rotation ?? 0)
  const loaded = await loadImageBytes(input)
  const suggested = suggestImageName(input.src, input.fileName || (input.path ? lastPathSegment(input.path) : ''))
  let bytes = loaded.bytes
  let name = suggested
  if (rotation !== 0) {
    bytes = await rotateToPng(loaded.bytes, loaded.mime, rotation)
    name = suggested.replace(/\.[^.]*$/, '') + '.png'
  }
  const settings = await getDownloadSettings()
  const path = await chooseSavePath({ fileName: name, forceAsk: !!input.forceAsk, mode: settings.mode, folder: settings.folder })
  if (!path) return false
  await invokeCommand('write_user_file', { path, contentsBase64: bytesToBase64(bytes) })
  return true
}

/** Writes the picture's bytes, unrotated, to a path chosen elsewhere. */
export async function saveImageTo(input: ImageRef & { destPath: string }): Promise<void> {
  const loaded = await loadImageBytes(input)
  await invokeCommand('write_user_file', { path: input.destPath, contentsBase64: bytesToBase64(loaded.bytes) })
}

export async function copyImageToClipboard(input: ImageRef & { rotation?: number }): Promise<void> {
  const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : undefined
  if (!clipboard || typeof clipboard.write !== 'function' || typeof ClipboardItem === 'undefined') {
    throw new Error('当前环境不能复制图片')
  }
  const loaded = await loadImageBytes(input)
  const png = await rotateToPng(loaded.bytes, loaded.mime, input.rotation ?? 0)
  await clipboard.write([new ClipboardItem({ 'image/png': new Blob([png as BlobPart], { type: 'image/png' }) })])
}
