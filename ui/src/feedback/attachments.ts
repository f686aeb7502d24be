// Images attached to a feedback message: type by content, size limit, Base64 for the command.

export const MAX_ATTACHMENTS = 4
export const MAX_IMAGE_BYTES = 4 * 1024 * 1024
export const TOO_MANY = '最多 4 张图'
export const TOO_BIG = '单张图片不能超过 4MB'
export const NOT_AN_IMAGE = '只支持 JPG、PNG 或 WebP'
export const PICKER_TYPES = 'image/jpeg,image/png,image/webp'

export type ImageMime = 'image/jpeg' | 'image/png' | 'image/webp'

export interface FeedbackAttachment {
  id: string
  name: string
  mime: ImageMime
  bytesBase64: string
  previewUrl: string
}

/** The type by the first bytes, as the back end recognises it. */
export function imageMime(bytes: Uint8Array): ImageMime | undefined {
  const b = bytes
  if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return 'image/jpeg'
  if (b.length >= 4 && b[0] === 0x89 && b[1] === 0x50 && b[2] === 0x4e && b[3] === 0x47) return 'image/png'
  const ascii = (from: number, to: number) => String.fromCharCode(...b.subarray(from, to))
  if (b.length >= 12 && ascii(0, 4) === 'RIFF' && ascii(8, 12) === 'WEBP') return 'image/webp'
  return undefined
}

const EXTENSION: Record<ImageMime, string> = { 'image/jpeg': 'jpg', 'image/png': 'png', 'image/webp': 'webp' }

/** Standard Base64, converted in chunks of 32,768 bytes. */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = ''
  for (let at = 0; at < bytes.length; at += 32_768) {
    binary += String.fromCharCode(...bytes.subarray(at, at + 32_768))
  }
  return btoa(binary)
}

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text)
  const out = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i)
  return out
}

/** One image to add: its name and a way to read its bytes. */
export interface IncomingImage {
  name: string
  read: () => Promise<Uint8Array>
}

export interface AddDeps {
  makeId: () => string
  preview: (bytes: Uint8Array, mime: ImageMime) => string
}

/**
 * Adds images to `held` one after another. Answers the error to show ('' when all were added);
 * a refusal stops there and keeps those added before it.
 */
export async function addImages(held: FeedbackAttachment[], incoming: IncomingImage[], deps: AddDeps): Promise<string> {
  if (held.length + incoming.length > MAX_ATTACHMENTS) return TOO_MANY
  for (const image of incoming) {
    if (held.length >= MAX_ATTACHMENTS) return TOO_MANY
    let bytes: Uint8Array
    try {
      bytes = await image.read()
    } catch (error) {
      return error instanceof Error && error.message.trim() ? error.message : NOT_AN_IMAGE
    }
    if (bytes.length > MAX_IMAGE_BYTES) return TOO_BIG
    const mime = imageMime(bytes)
    if (!mime) return NOT_AN_IMAGE
    held.push({
      id: deps.makeId(),
      name: image.name.trim() || `image.${EXTENSION[mime]}`,
      mime,
      bytesBase64: bytesToBase64(bytes),
      previewUrl: deps.preview(bytes, mime),
    })
  }
  return ''
}

export function attachmentId(now = Date.now()): string {
  return `fb-${now}-${Math.random().toString(36).slice(2, 8).padEnd(6, '0')}`
}

/** The last component of a path after "/" or "\". */
export function baseName(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== '')
  return parts.at(-1) ?? ''
}
