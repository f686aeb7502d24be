// Operations every protocol adapter shares: image data in and out, multipart
// reference files, finding the image in an answer, and the stream retry.

import type { RelayFormFile } from '../relay-client/relay'
import { isRetryableRelayError } from '../relay-client/errors'
import type { ImageResult, RefImage, StreamEvent } from './types'

export const MAX_FORM_IMAGES = 16
export const MAX_FORM_BYTES = 50 * 1024 * 1024

/** A data URL of the image (its MIME type lower-cased). */
export function toDataUrl(image: RefImage): string {
  if (image.b64.startsWith('data:')) {
    const comma = image.b64.indexOf(',')
    if (comma < 0) return image.b64
    const head = image.b64.slice(0, comma)
    return `${head.slice(0, 5)}${head.slice(5).toLowerCase()}${image.b64.slice(comma)}`
  }
  return `data:${(image.mimeType || 'image/png').toLowerCase()};base64,${image.b64}`
}

/** The payload of a data URL; any other text unchanged. */
export function stripDataUrl(text: string): string {
  if (!text.startsWith('data:')) return text
  const comma = text.indexOf(',')
  return comma < 0 ? text : text.slice(comma + 1)
}

export function sniffImageMime(b64: string): string | undefined {
  const payload = stripDataUrl(b64).replace(/\s+/g, '')
  if (payload.startsWith('/9j/')) return 'image/jpeg'
  if (payload.startsWith('iVBORw0KGgo')) return 'image/png'
  if (payload.startsWith('R0lGOD')) return 'image/gif'
  if (payload.startsWith('UklGR')) return 'image/webp'
  return undefined
}

export function mimeFromAddress(address: string): string | undefined {
  const path = address.split(/[?#]/, 1)[0]!.toLowerCase()
  if (path.endsWith('.jpg') || path.endsWith('.jpeg')) return 'image/jpeg'
  if (path.endsWith('.png')) return 'image/png'
  if (path.endsWith('.webp')) return 'image/webp'
  if (path.endsWith('.gif')) return 'image/gif'
  return undefined
}

export function extensionForMime(mimeType: string): string {
  const type = mimeType.toLowerCase()
  if (type.includes('jpeg') || type.includes('jpg')) return 'jpg'
  if (type.includes('webp')) return 'webp'
  if (type.includes('gif')) return 'gif'
  return 'png'
}

function estimatedBytes(b64: string): number {
  const payload = stripDataUrl(b64)
  const padding = payload.endsWith('==') ? 2 : payload.endsWith('=') ? 1 : 0
  return Math.floor((payload.length * 3) / 4) - padding
}

/** The reference images as the files of a multipart edit request; checks the count and total size first. */
export function referenceFormFiles(images: RefImage[]): RelayFormFile[] {
  if (images.length > MAX_FORM_IMAGES) throw new Error(`参考图超过 ${MAX_FORM_IMAGES} 张上限`)
  const total = images.reduce((sum, image) => sum + estimatedBytes(image.b64), 0)
  if (total > MAX_FORM_BYTES) throw new Error('参考图总体积超过 50MB 上限')
  return images.map((image, i) => {
    const mimeType = image.mimeType || 'image/png'
    const ext = mimeType === 'image/jpeg' ? 'jpg' : mimeType === 'image/webp' ? 'webp' : 'png'
    return { field: 'image', filename: `image-${i}.${ext}`, mimeType, contentsBase64: stripDataUrl(image.b64) }
  })
}

// ---------------------------------------------------------------------------
// Finding the image in an answer

export type FoundImage = { b64: string } | { url: string }

const WHOLE_ADDRESS = /^https?:\/\/.+\.(?:png|jpe?g|webp)(?:\?.*)?$/is
const DATA_IMAGE = /^data:image\/[^;,]*;base64,/i
const EMBEDDED_ADDRESS = /https?:\/\/[^\s"'`<>)]+\.(?:png|jpe?g|webp)(?![^\s"'`<>)?])(?:\?[^\s"'`<>)]*)?/i
const ADDRESS_KEYS = ['url', 'image_url', 'imageUrl', 'resource_url', 'result_url']

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null
}

function isWebAddress(value: unknown): value is string {
  return typeof value === 'string' && /^https?:\/\//i.test(value)
}

function nonEmpty(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== ''
}

function searchText(text: string): string | undefined {
  if (WHOLE_ADDRESS.test(text) || DATA_IMAGE.test(text)) return text
  return EMBEDDED_ADDRESS.exec(text)?.[0]
}

function search(value: unknown, seen: Set<object>): string | undefined {
  if (typeof value === 'string') return searchText(value)
  if (!isRecord(value) || seen.has(value)) return undefined
  seen.add(value)
  if (Array.isArray(value)) {
    for (const item of value) {
      const hit = search(item, seen)
      if (hit !== undefined) return hit
    }
    return undefined
  }
  for (const key of ADDRESS_KEYS) if (isWebAddress(value[key])) return value[key]
  const inline = value.inlineData
  if (isRecord(inline) && nonEmpty(inline.data)) {
    const mime = nonEmpty(inline.mimeType) ? inline.mimeType : 'image/png'
    return `data:${mime};base64,${inline.data}`
  }
  for (const item of Object.values(value)) {
    const hit = search(item, seen)
    if (hit !== undefined) return hit
  }
  return undefined
}

function fromText(text: string): FoundImage {
  if (text.toLowerCase().startsWith('data:image/')) return { b64: stripDataUrl(text) }
  return { url: text }
}

/** The image of a vendor answer: the usual places first, then anywhere in it. */
export function findImageInResponse(value: unknown): FoundImage | undefined {
  if (isRecord(value)) {
    const first = Array.isArray(value.data) ? value.data[0] : undefined
    // Empty texts are what vendors send for the field they did not fill.
    if (nonEmpty(first)) return fromText(first)
    if (isRecord(first) && nonEmpty(first.url)) return fromText(first.url)
    if (isRecord(first) && nonEmpty(first.b64_json)) return { b64: first.b64_json }
    if (nonEmpty(value.url)) return fromText(value.url)
    if (nonEmpty(value.b64_json)) return { b64: value.b64_json }
  }
  const text = search(value, new Set())
  return text === undefined ? undefined : fromText(text)
}

/** The answer's image as a result, or an error with the adapter's message. */
export function imageFromResponse(value: unknown, message: string): ImageResult {
  const found = findImageInResponse(value)
  if (!found) throw new Error(message)
  if ('b64' in found) return { b64: found.b64, mimeType: sniffImageMime(found.b64) ?? 'image/png' }
  return { url: found.url, mimeType: mimeFromAddress(found.url) ?? 'image/png' }
}

// ---------------------------------------------------------------------------
// Stream retry

const CONTENT_EVENTS = new Set(['text', 'reasoning', 'toolCall'])

/**
 * The events of one request; when it fails retryably before any content came
 * (and the caller has not given up), the same request once more.
 */
export async function* retryBeforeContent(
  open: () => AsyncIterable<StreamEvent>,
  signal?: AbortSignal,
): AsyncGenerator<StreamEvent, void, undefined> {
  let content = false
  try {
    for await (const event of open()) {
      if (CONTENT_EVENTS.has(event.type)) content = true
      yield event
    }
    return
  } catch (error) {
    if (content || !isRetryableRelayError(error) || signal?.aborted) throw error
  }
  yield* open()
}

/** The cancellation error of adapters that wait on their own. */
export function abortError(): Error {
  const error = new Error('已取消')
  error.name = 'AbortError'
  return error
}
