// What the grid uses of the catalog, image parameters, styles, relay client
// and adapters. The adapters and the watermark are TEMPORARY stand-ins until
// they land on main; replaced by re-exports then.

import { invokeCommand } from '../bridge'
import { RelayHttpError } from '../relay-client'

export { findModel, listVendors, modelsOf } from '../catalog'
export type { ModelCatalog, ModelEntry, PromptStyle, VendorInfo } from '../catalog'
export { fitImageChoice, imageParamsFor, referenceCountProblem } from '../image-params'
export type { ImageParams } from '../image-params'
export { composePrompt } from '../prompt-styles'
export { RelayHttpError, relayStatusOf } from '../relay-client'

export interface RefImage {
  b64: string
  mimeType?: string
}
export interface ImageRequest {
  model: string
  prompt: string
  aspectRatio?: string
  imageResolution?: string
  imageQuality?: string
  requestModel?: string
  apiPath?: string
  referenceImages?: RefImage[]
}
export interface TextRequest {
  model: string
  prompt: string
  images?: RefImage[]
}
export type ImageResult = { b64: string; mimeType?: string; url?: undefined } | { url: string; mimeType?: string; b64?: undefined }

export interface Adapter {
  kind: string
  generateText?: (req: TextRequest, opts?: { channel?: string }) => Promise<{ text: string }>
  generateImage?: (req: ImageRequest, opts?: { signal?: AbortSignal }) => Promise<ImageResult>
}

async function relayJson(path: string, body: unknown): Promise<any> {
  const res = await invokeCommand<{ status: number; bodyText: string }>('relay_fetch', {
    method: 'POST',
    path,
    body,
    form: null,
    channel: null,
  })
  if (res.status < 200 || res.status > 299) {
    let message = res.bodyText || 'fail'
    try {
      message = JSON.parse(res.bodyText).error.message ?? message
    } catch {
      // plain text body
    }
    throw new RelayHttpError(message, res.status)
  }
  return JSON.parse(res.bodyText)
}

const ADAPTERS: Record<string, Adapter> = {
  'openai-chat': {
    kind: 'openai-chat',
    async generateText(req) {
      const v = await relayJson('/v1/chat/completions', { model: req.model, prompt: req.prompt, images: req.images?.length ?? 0 })
      return { text: String(v.choices[0].message.content).trim() }
    },
  },
  'openai-image': {
    kind: 'openai-image',
    async generateImage(req) {
      const v = await relayJson('/v1/images/generations', { model: req.model, prompt: req.prompt, refs: req.referenceImages?.length ?? 0 })
      return { b64: v.data[0].b64_json, mimeType: 'image/png' }
    },
  },
}

export function getAdapter(kind: string): Adapter {
  const a = ADAPTERS[kind]
  if (!a) throw new Error(`未知协议适配: ${kind}`)
  return a
}

export function extensionForMime(mimeType: string): string {
  const m = (mimeType || '').toLowerCase()
  if (m.includes('jpeg') || m.includes('jpg')) return 'jpg'
  if (m.includes('webp')) return 'webp'
  if (m.includes('gif')) return 'gif'
  return 'png'
}

export function sniffImageMime(b64: string): string | undefined {
  const data = (b64.startsWith('data:') ? b64.slice(b64.indexOf(',') + 1) : b64).replace(/\s+/g, '')
  if (data.startsWith('/9j/')) return 'image/jpeg'
  if (data.startsWith('iVBORw0KGgo')) return 'image/png'
  if (data.startsWith('R0lGOD')) return 'image/gif'
  if (data.startsWith('UklGR')) return 'image/webp'
  return undefined
}

export async function applyWatermark(result: ImageResult): Promise<ImageResult> {
  return result
}
