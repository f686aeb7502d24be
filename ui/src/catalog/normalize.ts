// Reading catalogs, model entries and styles from untrusted JSON.

import {
  PROVIDER_KINDS,
  QUALITY_IDS,
  REFS_VALUES,
  SIZE_KINDS,
  type ImageQuality,
  type ModelCatalog,
  type ModelEntry,
  type ModelPrefs,
  type PromptStyle,
  type ProviderKind,
  type RefsRule,
  type SizeKind,
} from './types'

export const CATALOG_INVALID_TEXT = '模型清单为空或格式不正确'
export const MAX_USER_MODELS = 200

export type JsonRecord = Record<string, unknown>

export function isPlainObject(value: unknown): value is JsonRecord {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function trimmed(value: unknown): string {
  return typeof value === 'string' ? value.trim() : ''
}

/** The first of the keys whose value is a non-blank text, trimmed; "" when none. */
function firstText(record: JsonRecord, ...keys: string[]): string {
  for (const key of keys) {
    const text = trimmed(record[key])
    if (text !== '') return text
  }
  return ''
}

function oneOf<T extends string>(list: readonly T[], value: unknown): T | undefined {
  const text = trimmed(value)
  return (list as readonly string[]).includes(text) ? (text as T) : undefined
}

// ---------------------------------------------------------------------------
// Logos

export const KNOWN_LOGOS = [
  'gpt',
  'google',
  'deepseek',
  'qwen',
  'doubao',
  'kling',
  'claude',
  'grok',
  'moonshot',
  'zhipu',
  'minimax',
] as const

/** A known logo id for the text ("wan" reads as "qwen"), or undefined. */
export function knownLogoId(text: string): string | undefined {
  const id = text.trim().toLowerCase()
  const mapped = id === 'wan' ? 'qwen' : id
  return (KNOWN_LOGOS as readonly string[]).includes(mapped) ? mapped : undefined
}

/** An icon value that may be kept: a known logo id, or a plain web address. */
export function filterLogo(value: unknown): string | undefined {
  if (typeof value !== 'string') return undefined
  const text = value.trim()
  const known = knownLogoId(text)
  if (known) return known
  if (text.length < 1 || text.length > 2048) return undefined
  const lower = text.toLowerCase()
  if (!lower.startsWith('http://') && !lower.startsWith('https://')) return undefined
  return text
}

// ---------------------------------------------------------------------------
// Model entries

const MODEL_NAME = /^[A-Za-z0-9._:/-]{1,80}$/

/** Whether a typed model name (trimmed) may be sent to a vendor. */
export function isValidModelName(text: string): boolean {
  return MODEL_NAME.test(text.trim())
}

function textList(value: unknown): string[] | undefined {
  if (!Array.isArray(value)) return undefined
  const list = value.map(trimmed).filter((t) => t !== '')
  return list.length > 0 ? list : undefined
}

/** A model entry read from any JSON value, or undefined when it is not usable. */
export function normalizeModelEntry(value: unknown): ModelEntry | undefined {
  if (!isPlainObject(value)) return undefined
  const id = firstText(value, 'id', 'model')
  const vendor = trimmed(value.vendor)
  const mode = trimmed(value.mode)
  const providerKind = oneOf(PROVIDER_KINDS, value.providerKind)
  if (id === '' || vendor === '' || (mode !== 'text' && mode !== 'image') || !providerKind) return undefined

  const entry: ModelEntry = {
    id,
    vendor,
    mode,
    providerKind: providerKind as ProviderKind,
    label: trimmed(value.label) || id,
  }
  const optional: [keyof ModelEntry, string][] = [
    ['alias', firstText(value, 'alias', 'modelAlias')],
    ['intro', firstText(value, 'intro', 'description')],
    ['vendorLabel', firstText(value, 'vendorLabel')],
    ['vendorAlias', firstText(value, 'vendorAlias')],
    ['vendorIntro', firstText(value, 'vendorIntro', 'vendorDescription')],
  ]
  for (const [key, text] of optional) if (text !== '') (entry as unknown as JsonRecord)[key] = text

  const icon = filterLogo(value.icon)
  if (icon) entry.icon = icon
  const vendorIcon = filterLogo(value.vendorIcon)
  if (vendorIcon) entry.vendorIcon = vendorIcon

  for (const key of ['requestModel', 'apiPath', 'defaultAspect', 'defaultResolution'] as const) {
    const raw = value[key]
    if (typeof raw === 'string') entry[key] = raw.trim()
  }

  const aspects = textList(value.aspects)
  if (aspects) entry.aspects = aspects
  const resolutions = textList(value.resolutions)
  if (resolutions) entry.resolutions = resolutions
  if (Array.isArray(value.qualities)) {
    const qualities = value.qualities
      .map((q) => oneOf(QUALITY_IDS, q))
      .filter((q): q is ImageQuality => q !== undefined)
    if (qualities.length > 0) entry.qualities = qualities
  }
  const defaultQuality = oneOf(QUALITY_IDS, value.defaultQuality)
  if (defaultQuality) entry.defaultQuality = defaultQuality

  const refs = oneOf(REFS_VALUES, value.refs)
  if (refs) entry.refs = refs as RefsRule
  if (typeof value.maxRefs === 'number' && Number.isFinite(value.maxRefs) && value.maxRefs >= 0) {
    entry.maxRefs = value.maxRefs
  }
  const sizeKind = oneOf(SIZE_KINDS, value.sizeKind)
  if (sizeKind) entry.sizeKind = sizeKind as SizeKind
  const hint = trimmed(value.resolutionHint)
  if (hint !== '') entry.resolutionHint = hint

  if (value.chat === true) entry.chat = true
  if (value.vision === true) entry.vision = true
  if (value.thinking === true) entry.thinking = true
  if (typeof value.contextWindow === 'number' && Number.isFinite(value.contextWindow) && value.contextWindow > 0) {
    // A window below one token floors to 0, which means no window at all.
    const window = Math.floor(value.contextWindow)
    if (window > 0) entry.contextWindow = window
  }
  return entry
}

// ---------------------------------------------------------------------------
// Styles

/** Styles read from any JSON value; a repeated id keeps its first place with the later content. */
export function normalizeStyles(value: unknown): PromptStyle[] {
  if (!Array.isArray(value)) return []
  const byId = new Map<string, PromptStyle>()
  for (const item of value) {
    if (!isPlainObject(item)) continue
    const id = trimmed(item.id)
    const name = trimmed(item.name)
    const suffix = trimmed(item.suffix)
    if (id === '' || name === '' || suffix === '') continue
    const style: PromptStyle = { id, name, suffix }
    const hint = trimmed(item.hint)
    if (hint !== '') style.hint = hint
    const prefix = trimmed(item.prefix)
    if (prefix !== '') style.prefix = prefix
    const example = firstText(item, 'exampleUrl', 'example')
    if (example !== '' && !example.toLowerCase().startsWith('data:')) style.exampleUrl = example
    byId.set(id, style)
  }
  return [...byId.values()]
}

// ---------------------------------------------------------------------------
// Catalogs

/** A catalog from a bare list of models or an object with "models"; throws when no model is usable. */
export function parseCatalog(value: unknown): ModelCatalog {
  const list = Array.isArray(value) ? value : isPlainObject(value) && Array.isArray(value.models) ? value.models : []
  const models = list.map(normalizeModelEntry).filter((m): m is ModelEntry => m !== undefined)
  if (models.length === 0) throw new Error(CATALOG_INVALID_TEXT)
  const record = isPlainObject(value) ? value : {}
  const version = typeof record.version === 'number' && Number.isFinite(record.version) && record.version !== 0 ? record.version : 1
  const catalog: ModelCatalog = { version, models, styles: normalizeStyles(record.styles) }
  if (typeof record.updatedAt === 'string') catalog.updatedAt = record.updatedAt
  return catalog
}

function uniqueModels(list: unknown[], keep: (m: ModelEntry) => boolean): ModelEntry[] {
  const seen = new Set<string>()
  const models: ModelEntry[] = []
  for (const item of list) {
    if (models.length >= MAX_USER_MODELS) break
    const model = normalizeModelEntry(item)
    if (!model || !keep(model) || seen.has(model.id)) continue
    seen.add(model.id)
    models.push(model)
  }
  return models
}

/** The user's models from `models.prefs.json`, also in its older {"custom": [...]} form. */
export function normalizeModelPrefs(value: unknown): ModelPrefs {
  if (!isPlainObject(value)) return { version: 2, models: [] }
  if (value.version === 2 || Array.isArray(value.models)) {
    return { version: 2, models: uniqueModels(Array.isArray(value.models) ? value.models : [], () => true) }
  }
  const custom = Array.isArray(value.custom) ? value.custom : []
  return { version: 2, models: uniqueModels(custom, (m) => m.vendor === 'custom') }
}
