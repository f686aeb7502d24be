// What an image model allows (aspects, resolution classes, references,
// qualities), clamping a stored choice to it, and the reference-count check.

import type { ImageQuality, ModelEntry, RefsRule, SizeKind } from '../catalog/types'
import { QUALITY_IDS } from '../catalog/types'

export const WIDE_ASPECTS = ['1:1', '2:3', '3:4', '3:5', '9:16', '9:21', '3:2', '4:3', '5:3', '16:9', '21:9']
export const GEMINI_ASPECTS = ['1:1', '2:3', '3:4', '9:16', '3:2', '4:3', '16:9', '21:9', '4:5', '5:4']
export const KLING_ASPECTS = ['16:9', '9:16', '1:1', '4:3', '3:4', '3:2', '2:3', '21:9']
export const DOUBAO_ASPECTS = ['1:1', '4:3', '3:4', '16:9', '9:16', '3:2', '2:3', '21:9']
export const FIXED_SIZE_ASPECTS = ['1:1', '3:2', '2:3']

export interface ImageParams {
  aspects: string[]
  resolutions: string[]
  refs: RefsRule
  maxRefs: number
  sizeKind: SizeKind
  defaultAspect: string
  defaultResolution: string
  qualities: ImageQuality[]
  /** "" when the model has no qualities. */
  defaultQuality: string
}

type Defaults = Omit<ImageParams, 'qualities' | 'defaultQuality'>

const DEFAULTS: Record<string, Defaults> = {
  'openai-image': d(WIDE_ASPECTS, ['1K', '2K', '4K'], 'optional', 16, 'gpt-pixel', '2K'),
  gemini: d(GEMINI_ASPECTS, ['1K', '2K', '4K'], 'optional', 4, 'gemini-config', '2K'),
  wan27: d(WIDE_ASPECTS, ['1K', '2K', '4K'], 'optional', 9, 'wan-size', '2K'),
  'qwen-image': d(WIDE_ASPECTS, ['1K', '2K'], 'optional', 3, 'qwen-size', '2K'),
  doubao: d(DOUBAO_ASPECTS, ['2K', '3K', '4K'], 'optional', 14, 'doubao-size', '2K'),
  kling: d(KLING_ASPECTS, ['1K', '2K', '4K'], 'optional', 10, 'kling-ratio', '1K'),
}
const OTHER_DEFAULTS = d(WIDE_ASPECTS, ['1K', '2K', '4K'], 'none', 0, 'gpt-pixel', '2K')

function d(
  aspects: string[],
  resolutions: string[],
  refs: RefsRule,
  maxRefs: number,
  sizeKind: SizeKind,
  defaultResolution: string,
): Defaults {
  return { aspects, resolutions, refs, maxRefs, sizeKind, defaultAspect: '1:1', defaultResolution }
}

/** The defaults of a protocol, for every field a model leaves out. */
export function providerImageDefaults(providerKind: string): Defaults {
  const found = DEFAULTS[providerKind] ?? OTHER_DEFAULTS
  return { ...found, aspects: [...found.aspects], resolutions: [...found.resolutions] }
}

const QUALITY_LABELS: Record<string, string> = {
  auto: '自动',
  low: '低',
  medium: '中',
  high: '高',
  xhigh: '超高',
  max: '最高',
}

export function qualityLabel(id: string): string {
  return QUALITY_LABELS[id] ?? id
}

/** The value when the list holds it, else the fallback when held, else the first; an empty list gives the fallback. */
export function pickFrom<T extends string>(value: string | undefined | null, list: readonly T[], fallback: string): string {
  if (value != null && (list as readonly string[]).includes(value)) return value
  if (list.length === 0) return fallback
  if ((list as readonly string[]).includes(fallback)) return fallback
  return list[0]!
}

/** The name sent to the vendor: requestModel when set, else the id. */
export function requestNameOf(entry: Pick<ModelEntry, 'id' | 'requestModel'>): string {
  return entry.requestModel || entry.id
}

type ParamsSource = Pick<ModelEntry, 'id' | 'providerKind'> &
  Partial<
    Pick<
      ModelEntry,
      | 'requestModel'
      | 'aspects'
      | 'resolutions'
      | 'refs'
      | 'maxRefs'
      | 'sizeKind'
      | 'defaultAspect'
      | 'defaultResolution'
      | 'qualities'
      | 'defaultQuality'
    >
  >

export function imageParamsFor(entry: ParamsSource, options: { hasRefs?: boolean } = {}): ImageParams {
  const defaults = providerImageDefaults(entry.providerKind)
  let aspects = entry.aspects && entry.aspects.length > 0 ? [...entry.aspects] : defaults.aspects
  let resolutions = entry.resolutions && entry.resolutions.length > 0 ? [...entry.resolutions] : defaults.resolutions
  const refs = entry.refs ?? defaults.refs
  let maxRefs =
    typeof entry.maxRefs === 'number' && Number.isFinite(entry.maxRefs) ? Math.max(0, entry.maxRefs) : defaults.maxRefs
  let sizeKind = entry.sizeKind ?? defaults.sizeKind
  let defaultAspect = pickFrom(entry.defaultAspect || defaults.defaultAspect, aspects, defaults.defaultAspect)
  let defaultResolution = pickFrom(
    entry.defaultResolution || defaults.defaultResolution,
    resolutions,
    defaults.defaultResolution,
  )

  const name = requestNameOf(entry).toLowerCase()
  if (entry.providerKind === 'openai-image' && name.includes('gpt-image-1')) {
    aspects = [...FIXED_SIZE_ASPECTS]
    resolutions = ['1K']
    sizeKind = 'gpt-fixed'
    defaultAspect = pickFrom(defaultAspect, aspects, '1:1')
    defaultResolution = '1K'
  }

  if (options.hasRefs && (entry.providerKind === 'wan27' || sizeKind === 'wan-size')) {
    resolutions = resolutions.filter((r) => r !== '4K')
    if (resolutions.length === 0) resolutions = ['2K']
    defaultResolution = pickFrom(defaultResolution, resolutions, '2K')
  }

  let qualities: ImageQuality[] = []
  if (entry.qualities && entry.qualities.length > 0) qualities = [...entry.qualities]
  else if (entry.providerKind === 'openai-image' && (name.includes('gpt-image') || name.includes('chatgpt-image'))) {
    qualities = name.includes('gpt-image-2.5') ? [...QUALITY_IDS] : ['auto', 'low', 'medium', 'high']
  }
  const defaultQuality = qualities.length > 0 ? pickFrom(entry.defaultQuality || 'auto', qualities, 'auto') : ''

  if (refs === 'none') maxRefs = 0
  return { aspects, resolutions, refs, maxRefs, sizeKind, defaultAspect, defaultResolution, qualities, defaultQuality }
}

export interface ImageChoice {
  aspectRatio?: string
  imageResolution?: string
  imageQuality?: string
}

/** A copy of the selection with aspect, resolution and quality clamped to what the model allows. */
export function fitImageChoice<T extends ImageChoice>(selection: T, params: ImageParams): T & Required<ImageChoice> {
  return {
    ...selection,
    aspectRatio: pickFrom(selection.aspectRatio, params.aspects, params.defaultAspect),
    imageResolution: pickFrom(selection.imageResolution, params.resolutions, params.defaultResolution),
    imageQuality: pickFrom(selection.imageQuality ?? '', params.qualities, params.defaultQuality),
  }
}

/** Why this many reference images cannot be sent, or "" when they can. */
export function referenceCountProblem(params: Pick<ImageParams, 'refs' | 'maxRefs'>, count: number): string {
  if (count > 0 && params.refs === 'none') return '当前模型不支持参考图，请去掉参考图或换一个支持的模型'
  if (count === 0 && params.refs === 'required') return '当前模型需要参考图'
  if (count > params.maxRefs) return `当前模型最多 ${params.maxRefs} 张参考图`
  return ''
}
