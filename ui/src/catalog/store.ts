// The catalog store: the reference catalog (cached online copy, local
// models.json, or the built-in one), the user's own models, their merge into
// the effective catalog, and the six-hourly synchronisation.

import { invokeCommand } from '../bridge'
import { BUILT_IN_CATALOG_JSON } from './builtin'
import { readDataJson, readDocumentForStore, writeDataJson } from './documents'
import { isPlainObject, normalizeModelPrefs, parseCatalog } from './normalize'
import type { CatalogSource, ModelCatalog, ModelEntry, ModelPrefs } from './types'

export const CATALOG_CHANGED_EVENT = 'catalog-changed'
export const CACHE_FILE = 'models.cache.json'
export const LOCAL_FILE = 'models.json'
export const PREFS_FILE = 'models.prefs.json'
export const SYNC_INTERVAL_MS = 360 * 60 * 1000

/** The catalog compiled into the front end, freshly parsed. */
export function builtInCatalog(): ModelCatalog {
  return parseCatalog(BUILT_IN_CATALOG_JSON)
}

// ---------------------------------------------------------------------------
// The in-page change event

const changeTarget: EventTarget = typeof window !== 'undefined' ? window : new EventTarget()

export function notifyCatalogChanged(): void {
  changeTarget.dispatchEvent(new Event(CATALOG_CHANGED_EVENT))
}

export function onCatalogChanged(listener: () => void): () => void {
  const handler = () => listener()
  changeTarget.addEventListener(CATALOG_CHANGED_EVENT, handler)
  return () => changeTarget.removeEventListener(CATALOG_CHANGED_EVENT, handler)
}

// ---------------------------------------------------------------------------
// Reference catalog

let referenceLoad: Promise<CatalogSource> | null = null

async function readCatalogFile(fileName: string): Promise<ModelCatalog | undefined> {
  try {
    const value = await readDataJson(fileName)
    return value === null ? undefined : parseCatalog(value)
  } catch {
    return undefined
  }
}

async function loadReference(): Promise<CatalogSource> {
  const builtIn = builtInCatalog()
  try {
    await invokeCommand('get_catalog_paths')
  } catch {
    return { catalog: builtIn, source: 'bundled' }
  }
  let hasRemote = false
  try {
    hasRemote = (await invokeCommand('catalog_has_remote')) === true
  } catch {
    hasRemote = false
  }
  const local = hasRemote ? undefined : await readCatalogFile(LOCAL_FILE)
  const cache = await readCatalogFile(CACHE_FILE)

  let chosen: CatalogSource
  if (local) chosen = { catalog: local, source: 'local' }
  else if (cache) chosen = { catalog: cache, source: 'cache' }
  else chosen = { catalog: builtIn, source: 'bundled' }
  if (chosen.catalog.styles.length === 0) chosen.catalog.styles = builtIn.styles
  return chosen
}

/** The reference catalog, unmerged with the user's models; loaded once. */
export function loadCatalogSource(): Promise<CatalogSource> {
  referenceLoad ??= loadReference()
  return referenceLoad
}

/** Forgets the held reference catalog; the next load reads the files again. */
export function resetCatalogSource(): void {
  referenceLoad = null
}

// ---------------------------------------------------------------------------
// The user's models

let prefsLoad: Promise<ModelPrefs> | null = null

export function loadModelPrefs(): Promise<ModelPrefs> {
  prefsLoad ??= readDocumentForStore(
    PREFS_FILE,
    (value) => (isPlainObject(value) ? normalizeModelPrefs(value) : undefined),
    () => ({ version: 2, models: [] }),
  )
  return prefsLoad
}

/** Writes the user's models (normalised) and tells every listener; throws the write's error text. */
export async function saveModelPrefs(value: unknown): Promise<ModelPrefs> {
  const prefs = normalizeModelPrefs(value)
  await writeDataJson(PREFS_FILE, prefs)
  prefsLoad = Promise.resolve(prefs)
  notifyCatalogChanged()
  return prefs
}

// ---------------------------------------------------------------------------
// The effective catalog

const SIZE_FIELDS = [
  'aspects',
  'resolutions',
  'refs',
  'maxRefs',
  'sizeKind',
  'defaultAspect',
  'defaultResolution',
  'resolutionHint',
  'qualities',
  'defaultQuality',
] as const satisfies readonly (keyof ModelEntry)[]

function requestName(entry: ModelEntry): string {
  return entry.requestModel || entry.id
}

/** An image model with its size parameters taken from the matching reference model. */
function refreshImageModel(model: ModelEntry, reference: ModelEntry[]): ModelEntry {
  if (model.mode !== 'image') return model
  const match =
    reference.find((r) => r.id === model.id) ?? reference.find((r) => requestName(r) === requestName(model))
  if (!match) return model
  const copy: Record<string, unknown> = { ...model }
  for (const field of SIZE_FIELDS) {
    const value = match[field]
    if (value === undefined) delete copy[field]
    else copy[field] = Array.isArray(value) ? [...value] : value
  }
  return copy as unknown as ModelEntry
}

/** The reference catalog whose models are the user's own, image parameters refreshed. */
export async function loadCatalog(): Promise<CatalogSource> {
  const [reference, prefs] = await Promise.all([loadCatalogSource(), loadModelPrefs()])
  const { catalog } = reference
  const merged: ModelCatalog = {
    version: catalog.version,
    models: prefs.models.map((m) => refreshImageModel(m, catalog.models)),
    styles: catalog.styles,
  }
  if (catalog.updatedAt !== undefined) merged.updatedAt = catalog.updatedAt
  return { catalog: merged, source: reference.source }
}

// ---------------------------------------------------------------------------
// Synchronisation with the product web service

let running: Promise<void> | null = null
let timer: ReturnType<typeof setInterval> | null = null

async function synchronise(): Promise<void> {
  try {
    if ((await invokeCommand('catalog_has_remote')) !== true) return
    const catalog = parseCatalog(await invokeCommand('fetch_server_catalog'))
    await writeDataJson(CACHE_FILE, { ...catalog, syncedAt: Date.now() })
    resetCatalogSource()
    notifyCatalogChanged()
  } catch {
    // Silent by design: the previous cache stays in force.
  }
}

/** One synchronisation; a call while one runs joins it. Never fails. */
export function syncCatalog(): Promise<void> {
  running ??= synchronise().finally(() => {
    running = null
  })
  return running
}

/** Synchronises now and every six hours until stopped. */
export function startCatalogSync(): void {
  void syncCatalog()
  if (timer !== null) clearInterval(timer)
  timer = setInterval(() => void syncCatalog(), SYNC_INTERVAL_MS)
}

export function stopCatalogSync(): void {
  if (timer !== null) clearInterval(timer)
  timer = null
}

/** Forgets everything held in memory (tests start each case from nothing). */
export function resetCatalogStoreForTests(): void {
  stopCatalogSync()
  referenceLoad = null
  prefsLoad = null
  running = null
}
