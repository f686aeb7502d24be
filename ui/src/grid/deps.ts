// TEMPORARY stand-ins for the catalog, image parameters, styles and adapters
// until they land on main; replaced by re-exports then.

import { invokeCommand } from '../bridge'

export interface ModelEntry {
  id: string
  vendor: string
  mode: 'text' | 'image'
  providerKind: string
  label?: string
  alias?: string
  requestModel?: string
  apiPath?: string
  aspects?: string[]
  resolutions?: string[]
  refs?: 'none' | 'optional' | 'required'
  maxRefs?: number
  sizeKind?: string
  defaultAspect?: string
  defaultResolution?: string
  qualities?: string[]
  defaultQuality?: string
  chat?: true
  vision?: true
  vendorLabel?: string
}

export interface PromptStyle {
  id: string
  name: string
  suffix: string
  prefix?: string
  hint?: string
  exampleUrl?: string
}

export interface ModelCatalog {
  version: number
  updatedAt?: string
  models: ModelEntry[]
  styles: PromptStyle[]
}

export interface VendorInfo {
  id: string
  label: string
}

export function modelsOf(catalog: ModelCatalog, vendor: string, mode: string): ModelEntry[] {
  return catalog.models.filter((m) => m.vendor === vendor && m.mode === mode)
}

export function findModel(catalog: ModelCatalog, vendor: string, mode: string, id: string): ModelEntry | undefined {
  return catalog.models.find((m) => m.vendor === vendor && m.mode === mode && m.id === id)
}

export function listVendors(catalog: ModelCatalog): VendorInfo[] {
  const out: VendorInfo[] = []
  for (const m of catalog.models) if (!out.some((v) => v.id === m.vendor)) out.push({ id: m.vendor, label: m.vendor })
  return out
}

export interface ImageParams {
  aspects: string[]
  resolutions: string[]
  refs: 'none' | 'optional' | 'required'
  maxRefs: number
  sizeKind: string
  defaultAspect: string
  defaultResolution: string
  qualities: string[]
  defaultQuality: string
}

const WIDE = ['1:1', '2:3', '3:4', '3:5', '9:16', '9:21', '3:2', '4:3', '5:3', '16:9', '21:9']

function pick(value: string, list: string[], fallback: string): string {
  if (list.includes(value)) return value
  if (list.includes(fallback)) return fallback
  return list[0] ?? fallback
}

export function imageParamsFor(entry: ModelEntry, opts: { hasRefs: boolean }): ImageParams {
  const base =
    entry.providerKind === 'gemini'
      ? { refs: 'optional' as const, maxRefs: 4 }
      : ['openai-image', 'wan27', 'qwen-image', 'doubao', 'kling'].includes(entry.providerKind)
        ? { refs: 'optional' as const, maxRefs: 16 }
        : { refs: 'none' as const, maxRefs: 0 }
  const aspects = entry.aspects?.length ? entry.aspects : WIDE
  let resolutions = entry.resolutions?.length ? entry.resolutions : ['1K', '2K', '4K']
  if (opts.hasRefs && entry.providerKind === 'wan27') resolutions = resolutions.filter((r) => r !== '4K')
  const refs = entry.refs ?? base.refs
  const qualities = entry.qualities ?? []
  return {
    aspects,
    resolutions,
    refs,
    maxRefs: refs === 'none' ? 0 : Math.max(0, entry.maxRefs ?? base.maxRefs),
    sizeKind: entry.sizeKind ?? 'gpt-pixel',
    defaultAspect: pick(entry.defaultAspect ?? '1:1', aspects, '1:1'),
    defaultResolution: pick(entry.defaultResolution ?? '2K', resolutions, '2K'),
    qualities,
    defaultQuality: qualities.length ? pick(entry.defaultQuality ?? 'auto', qualities, 'auto') : '',
  }
}

export function fitImageChoice<T extends { aspectRatio: string; imageResolution: string; imageQuality: string }>(
  selection: T,
  params: ImageParams,
): T {
  return {
    ...selection,
    aspectRatio: pick(selection.aspectRatio, params.aspects, params.defaultAspect),
    imageResolution: pick(selection.imageResolution, params.resolutions, params.defaultResolution),
    imageQuality: pick(selection.imageQuality || '', params.qualities, params.defaultQuality),
  }
}

export function referenceCountProblem(params: ImageParams, count: number): string {
  if (count > 0 && params.refs === 'none') return '当前模型不支持参考图，请去掉参考图或换一个支持的模型'
  if (count === 0 && params.refs === 'required') return '当前模型需要参考图'
  if (count > params.maxRefs) return `当前模型最多 ${params.maxRefs} 张参考图`
  return ''
}

export function composePrompt(prompt: string, style?: PromptStyle | null): string {
  const p = prompt.trim()
  if (!style) return p
  return [style.prefix?.trim() ?? '', p, style.suffix.trim()].filter(Boolean).join(', ')
}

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

export class RelayHttpError extends Error {
  readonly status: number
  constructor(message: string, status: number) {
    super(message)
    this.name = 'RelayHttpError'
    this.status = status
  }
}

export function relayStatusOf(error: unknown): number | undefined {
  if (error instanceof RelayHttpError) return error.status
  if (typeof error === 'object' && error !== null) {
    const s = (error as { status?: unknown }).status
    if (typeof s === 'number' && Number.isFinite(s)) return s
  }
  return undefined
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
