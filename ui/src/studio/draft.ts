// The studio's draft and shot records, the rules that keep a draft valid against the catalog,
// and the model-picker helpers.

import { findModel, listVendors, modelName, modelsOf, type ModelCatalog, type ModelEntry, type VendorInfo } from '../catalog'
import { fitImageChoice, imageParamsFor } from '../image-params'
import { defaultCellModel, type GridMediaFile } from '../grid'

export type StudioMode = 'text' | 'reference'
export type ShotStatus = 'queued' | 'running' | 'succeeded' | 'failed' | 'cancelled'

export const SHOT_STATUSES: readonly ShotStatus[] = ['queued', 'running', 'succeeded', 'failed', 'cancelled']

/** Shots kept on the wall. */
export const MAX_SHOTS = 80
/** Reference images of one draft, at most. */
export const MAX_REFS = 3
/** Shots of one generate action. */
export const MAX_COUNT = 8
/** Studio shots queued or running at once. */
export const MAX_IN_FLIGHT = 20

export interface StudioDraft {
  mode: StudioMode
  prompt: string
  styleId: string
  vendor: string
  model: string
  aspectRatio: string
  imageResolution: string
  imageQuality: string
  refs: GridMediaFile[]
  count: number
}

export interface StudioShot {
  id: string
  status: ShotStatus
  mode: StudioMode
  /** Absolute path of the saved picture (succeeded shots). */
  path?: string
  /** In memory only: what to show before the file is used. */
  preview?: string
  vendor: string
  model: string
  aspectRatio: string
  imageResolution: string
  imageQuality: string
  rawPrompt: string
  finalPrompt: string
  styleId: string
  refPaths: string[]
  createdAt: number
  finishedAt?: number
  error?: string
}

export function isActive(shot: Pick<StudioShot, 'status'>): boolean {
  return shot.status === 'queued' || shot.status === 'running'
}

/** A whole number of shots from 1 to 8; anything that is not a finite number gives 1. */
export function clampShotCount(value: unknown): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN
  if (!Number.isFinite(n)) return 1
  return Math.min(MAX_COUNT, Math.max(1, Math.round(n)))
}

/** Whether an image model can run in this mode. */
export function modelFitsMode(entry: ModelEntry, mode: StudioMode): boolean {
  const refs = imageParamsFor(entry, { hasRefs: mode === 'reference' }).refs
  return mode === 'reference' ? refs !== 'none' : refs !== 'required'
}

/** How many references the model takes in the studio: at most 3. */
export function maxRefsFor(entry: ModelEntry | undefined): number {
  if (!entry) return MAX_REFS
  const params = imageParamsFor(entry, { hasRefs: true })
  if (params.refs === 'none') return MAX_REFS
  return Math.min(MAX_REFS, params.maxRefs > 0 ? params.maxRefs : MAX_REFS)
}

function fittingModels(catalog: ModelCatalog, vendor: string, mode: StudioMode): ModelEntry[] {
  return modelsOf(catalog, vendor, 'image').filter((m) => modelFitsMode(m, mode))
}

/** The draft made valid: mode from the refs, a fitting model, its image parameters, refs and count cut. */
export function normalizeStudioDraft(draft: Partial<StudioDraft>, catalog: ModelCatalog): StudioDraft {
  const refs = Array.isArray(draft.refs) ? draft.refs : []
  const mode: StudioMode = refs.length > 0 ? 'reference' : 'text'

  const vendors = listVendors(catalog)
    .map((v) => v.id)
    .filter((id) => fittingModels(catalog, id, mode).length > 0)
  let vendor = draft.vendor && vendors.includes(draft.vendor) ? draft.vendor : (vendors[0] ?? '')
  let models = fittingModels(catalog, vendor, mode)
  if (models.length === 0) {
    vendor = vendors[0] ?? ''
    models = fittingModels(catalog, vendor, mode)
  }
  const entry = models.find((m) => m.id === draft.model) ?? models[0]
  const model = entry?.id ?? ''

  let choice = {
    aspectRatio: draft.aspectRatio ?? '',
    imageResolution: draft.imageResolution ?? '',
    imageQuality: draft.imageQuality ?? '',
  }
  if (entry) {
    const fitted = fitImageChoice(choice, imageParamsFor(entry, { hasRefs: mode === 'reference' }))
    choice = { aspectRatio: fitted.aspectRatio, imageResolution: fitted.imageResolution, imageQuality: fitted.imageQuality }
  }

  return {
    mode,
    prompt: typeof draft.prompt === 'string' ? draft.prompt : '',
    styleId: draft.styleId ?? '',
    vendor,
    model,
    ...choice,
    refs: refs.slice(0, maxRefsFor(entry)).map((r) => ({ ...r })),
    count: clampShotCount(draft.count),
  }
}

/** A fresh draft: the default image model, nothing typed, one shot. */
export function defaultStudioDraft(catalog: ModelCatalog): StudioDraft {
  const { vendor, model } = defaultCellModel(catalog, 'image')
  return normalizeStudioDraft(
    { vendor, model, prompt: '', styleId: '', aspectRatio: '', imageResolution: '', imageQuality: '', refs: [], count: 1 },
    catalog,
  )
}

export interface StudioModelChoice {
  entry: ModelEntry
  /** Why the model does not fit the mode; empty when it does. */
  reason: string
}

export interface StudioModelGroup {
  vendor: VendorInfo
  models: StudioModelChoice[]
}

/** Every vendor with image models, each model with the reason it cannot be picked now. */
export function studioModelGroups(catalog: ModelCatalog, mode: StudioMode): StudioModelGroup[] {
  const groups: StudioModelGroup[] = []
  for (const vendor of listVendors(catalog)) {
    const models = modelsOf(catalog, vendor.id, 'image')
    if (models.length === 0) continue
    groups.push({
      vendor,
      models: models.map((entry) => ({
        entry,
        reason: modelFitsMode(entry, mode) ? '' : mode === 'reference' ? '不支持参考图' : '需要参考图',
      })),
    })
  }
  return groups
}

function commonPrefixLength(a: string, b: string): number {
  let i = 0
  while (i < a.length && i < b.length && a[i] === b[i]) i++
  return i
}

/** The picker's label of a model; models sharing a name get a part of their id after it. */
export function studioModelLabel(entry: ModelEntry | undefined | null, models: readonly ModelEntry[]): string {
  if (!entry) return '选择模型'
  const name = modelName(entry, entry.id)
  const others = models.filter((m) => !(m.vendor === entry.vendor && m.id === entry.id) && modelName(m, m.id) === name)
  if (others.length === 0 || name === entry.id) return name
  const prefix = Math.max(...others.map((m) => commonPrefixLength(entry.id, m.id)))
  let cut = -1
  for (let i = Math.min(prefix, entry.id.length) - 1; i >= 0; i--) {
    if (entry.id[i] === '-' || entry.id[i] === '.') {
      cut = i
      break
    }
  }
  let rest = entry.id.slice(cut + 1)
  if (rest.startsWith('-') || rest.startsWith('.')) rest = rest.slice(1)
  return `${name} · ${rest || entry.id}`
}

const QUICK_ASPECTS = ['1:1', '3:4', '9:16', '16:9']

/** The ratios shown as pills and those behind "更多". */
export function aspectChoices(aspects: readonly string[], current: string): { quick: string[]; more: string[] } {
  let quick = QUICK_ASPECTS.filter((a) => aspects.includes(a))
  if (quick.length === 0) quick = aspects.slice(0, 4)
  if (current && aspects.includes(current) && !quick.includes(current)) quick = [...quick, current]
  return { quick, more: aspects.filter((a) => !quick.includes(a)) }
}

/** The notice shown when a change of the references replaced the model; undefined when none was replaced. */
export function modelSwitchNotice(
  before: { vendor: string; model: string },
  after: Pick<StudioDraft, 'vendor' | 'model' | 'mode'>,
  catalog: ModelCatalog,
): string | undefined {
  if (!before.model) return undefined
  if (before.vendor === after.vendor && before.model === after.model) return undefined
  // Without any model left there is nothing it was replaced by; the run bar says so.
  if (!after.model) return undefined
  const oldName = modelName(findModel(catalog, before.vendor, 'image', before.model), before.model)
  const newName = modelName(findModel(catalog, after.vendor, 'image', after.model), after.model)
  return after.mode === 'reference' ? `${oldName} 不支持参考图，已换成 ${newName}` : `${oldName} 需要参考图，已换成 ${newName}`
}
