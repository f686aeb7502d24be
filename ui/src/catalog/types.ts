// The model catalog's records.

export type ModelMode = 'text' | 'image'

export const PROVIDER_KINDS = [
  'openai-chat',
  'openai-image',
  'gemini',
  'wan27',
  'qwen-image',
  'doubao',
  'kling',
  'async-job',
] as const
export type ProviderKind = (typeof PROVIDER_KINDS)[number]

export const SIZE_KINDS = [
  'gpt-pixel',
  'gpt-fixed',
  'qwen-size',
  'gemini-config',
  'kling-ratio',
  'wan-size',
  'doubao-size',
] as const
export type SizeKind = (typeof SIZE_KINDS)[number]

export const QUALITY_IDS = ['auto', 'low', 'medium', 'high', 'xhigh', 'max'] as const
export type ImageQuality = (typeof QUALITY_IDS)[number]

export const REFS_VALUES = ['none', 'optional', 'required'] as const
export type RefsRule = (typeof REFS_VALUES)[number]

export interface ModelEntry {
  id: string
  vendor: string
  mode: ModelMode
  providerKind: ProviderKind
  label?: string
  alias?: string
  intro?: string
  vendorLabel?: string
  vendorAlias?: string
  vendorIntro?: string
  icon?: string
  vendorIcon?: string
  requestModel?: string
  apiPath?: string
  aspects?: string[]
  resolutions?: string[]
  refs?: RefsRule
  maxRefs?: number
  sizeKind?: SizeKind
  defaultAspect?: string
  defaultResolution?: string
  qualities?: ImageQuality[]
  defaultQuality?: ImageQuality
  resolutionHint?: string
  chat?: true
  vision?: true
  thinking?: true
  contextWindow?: number
}

/** A named piece of prompt text wrapped around the user's prompt. */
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

export type CatalogSourceKind = 'cache' | 'local' | 'bundled'

export interface CatalogSource {
  catalog: ModelCatalog
  source: CatalogSourceKind
}

export interface ModelPrefs {
  version: 2
  models: ModelEntry[]
}

export interface VendorInfo {
  id: string
  label: string
  alias?: string
  intro?: string
  icon?: string
}

export type LogoRef = { kind: 'builtin'; id: string } | { kind: 'url'; href: string } | { kind: 'letter' }
