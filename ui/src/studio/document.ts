// studio.json (the draft without its references, and the shots) and studio-refs.json (the
// draft's references): reading every older shape, the cap on shots, and writing both.

import { invokeCommand, makeId } from '../bridge'
import type { ModelCatalog } from '../catalog'
import type { GridMediaFile } from '../grid'
import {
  MAX_REFS,
  MAX_SHOTS,
  SHOT_STATUSES,
  clampShotCount,
  defaultStudioDraft,
  isActive,
  normalizeStudioDraft,
  type ShotStatus,
  type StudioDraft,
  type StudioMode,
  type StudioShot,
} from './draft'
import { storeDataUrlReference } from './refs'
import { isStudioHistoryEntry, listHistory } from '../history/client'

export const STUDIO_FILE = 'studio.json'
export const STUDIO_REFS_FILE = 'studio-refs.json'
export const UNFINISHED_TEXT = '上次未完成'

export interface StudioState {
  draft: StudioDraft
  shots: StudioShot[]
}

interface HistoryEntryLike {
  id?: unknown
  kind?: unknown
  title?: unknown
  createdAt?: unknown
  resultPath?: unknown
  source?: unknown
}

type Raw = Record<string, unknown>

function isObject(value: unknown): value is Raw {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : ''
}

function finite(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined
}

function isStatus(value: unknown): value is ShotStatus {
  return typeof value === 'string' && (SHOT_STATUSES as readonly string[]).includes(value)
}

export function newShotId(): string {
  return makeId('shot')
}

/** One stored shot in any of its shapes; undefined when it cannot be read. */
export function readShot(value: unknown): StudioShot | undefined {
  if (!isObject(value)) return undefined
  const path = text(value.path).trim()
  const current = isStatus(value.status) || typeof value.rawPrompt === 'string' || typeof value.finalPrompt === 'string'
  if (!current) {
    if (!path) return undefined
    const prompt = text(value.prompt)
    return {
      id: text(value.id) || newShotId(),
      status: 'succeeded',
      mode: 'text',
      path,
      vendor: '',
      model: '',
      aspectRatio: text(value.aspectRatio),
      imageResolution: '',
      imageQuality: '',
      rawPrompt: prompt,
      finalPrompt: prompt,
      styleId: '',
      refPaths: [],
      createdAt: finite(value.createdAt) ?? 0,
    }
  }
  const refPaths = Array.isArray(value.refPaths)
    ? value.refPaths.filter((p): p is string => typeof p === 'string').map((p) => p.trim()).filter((p) => p !== '')
    : []
  const status: ShotStatus = isStatus(value.status) ? value.status : path ? 'succeeded' : 'failed'
  const mode: StudioMode =
    value.mode === 'text' || value.mode === 'reference' ? value.mode : refPaths.length > 0 ? 'reference' : 'text'
  const shot: StudioShot = {
    id: text(value.id) || newShotId(),
    status,
    mode,
    vendor: text(value.vendor),
    model: text(value.model),
    aspectRatio: text(value.aspectRatio),
    imageResolution: text(value.imageResolution),
    imageQuality: text(value.imageQuality),
    rawPrompt: typeof value.rawPrompt === 'string' ? value.rawPrompt : text(value.prompt),
    finalPrompt: typeof value.finalPrompt === 'string' ? value.finalPrompt : text(value.prompt),
    styleId: text(value.styleId),
    refPaths,
    createdAt: finite(value.createdAt) ?? 0,
  }
  if (path) shot.path = path
  const finishedAt = finite(value.finishedAt)
  if (finishedAt !== undefined) shot.finishedAt = finishedAt
  if (typeof value.error === 'string') shot.error = value.error
  return shot
}

/** Newest first. */
export function sortShots(shots: StudioShot[]): StudioShot[] {
  return [...shots].sort((a, b) => b.createdAt - a.createdAt)
}

/** Shots left queued or running by an earlier session failed: their tasks are gone. */
function closeUnfinished(shots: StudioShot[]): StudioShot[] {
  return shots.map((s) => {
    if (!isActive(s)) return s
    const closed: StudioShot = { ...s, status: 'failed', error: UNFINISHED_TEXT }
    delete closed.preview
    return closed
  })
}

/** At most 80 shots: finished shots go from the oldest end; queued and running shots always stay. */
export function capShots(shots: StudioShot[]): StudioShot[] {
  if (shots.length <= MAX_SHOTS) return shots
  const kept = [...shots]
  let excess = kept.length - MAX_SHOTS
  for (let i = kept.length - 1; i >= 0 && excess > 0; i--) {
    if (isActive(kept[i]!)) continue
    kept.splice(i, 1)
    excess--
  }
  return kept
}

function readRefEntry(value: unknown): GridMediaFile | undefined {
  if (!isObject(value)) return undefined
  const path = text(value.path).trim()
  const dataUrl = text(value.dataUrl)
  if (!path && !dataUrl) return undefined
  const file: GridMediaFile = { name: text(value.name) || 'image', dataUrl: path ? '' : dataUrl }
  if (path) file.path = path
  if (typeof value.mimeType === 'string' && value.mimeType) file.mimeType = value.mimeType
  return file
}

/**
 * References read from either document: entries with a path are kept by their path, a data URL
 * that is not a "data:" URL stays as it is, and "data:" URLs are written into files so that they
 * survive the next save (which keeps only references with a path).
 */
async function intakeRefs(values: unknown[]): Promise<{ refs: GridMediaFile[]; changed: boolean }> {
  let changed = values.length > MAX_REFS
  const refs: GridMediaFile[] = []
  for (const value of values) {
    const entry = readRefEntry(value)
    if (!entry) continue
    if (isObject(value) && text(value.path).trim() && text(value.dataUrl)) changed = true
    if (!entry.path && entry.dataUrl.startsWith('data:')) {
      try {
        refs.push(await storeDataUrlReference(entry))
        changed = true
      } catch {
        // A picture that cannot be stored is left out.
      }
      continue
    }
    refs.push(entry)
  }
  return { refs, changed }
}

async function readDocument(fileName: string): Promise<unknown> {
  try {
    return await invokeCommand<unknown>('read_data_json', { fileName })
  } catch {
    return null
  }
}

async function listStudioHistory(): Promise<HistoryEntryLike[]> {
  try {
    return (await listHistory()) as HistoryEntryLike[]
  } catch {
    return []
  }
}

function isStudioEntry(entry: HistoryEntryLike): boolean {
  return isStudioHistoryEntry(entry as Parameters<typeof isStudioHistoryEntry>[0])
}

// The reference signature last written in this session; null until the first save after a load,
// so that the first save always writes the references as they are.
let writtenRefsSignature: string | null = null
// Paths of the references that the stored documents hold right now.
let storedRefPaths: string[] = []

function pathsOf(refs: readonly GridMediaFile[]): string[] {
  return refs.map((r) => r.path ?? '').filter((p) => p !== '')
}

/** The studio as stored: the draft made valid against the catalog and the shots, newest first. */
export async function loadStudio(catalog: ModelCatalog): Promise<StudioState> {
  writtenRefsSignature = null
  storedRefPaths = []
  let changed = false
  const stored = await readDocument(STUDIO_FILE)

  let draft: StudioDraft
  let shots: StudioShot[] = []
  let inlineRefs = false
  if (!isObject(stored)) {
    draft = defaultStudioDraft(catalog)
  } else {
    let refs: GridMediaFile[] = []
    if (Array.isArray(stored.refs) && stored.refs.length > 0) {
      const intake = await intakeRefs(stored.refs)
      refs = intake.refs
      changed ||= intake.changed
      inlineRefs = refs.length > 0
    }
    draft = normalizeStudioDraft(
      {
        prompt: text(stored.prompt),
        styleId: text(stored.styleId),
        vendor: text(stored.vendor),
        model: text(stored.model),
        aspectRatio: typeof stored.aspectRatio === 'string' ? stored.aspectRatio : '1:1',
        imageResolution: typeof stored.imageResolution === 'string' ? stored.imageResolution : '2K',
        imageQuality: text(stored.imageQuality),
        refs,
        count: stored.count as number,
      },
      catalog,
    )
    const list = Array.isArray(stored.shots) ? stored.shots : []
    for (const value of list) {
      const shot = readShot(value)
      if (shot) shots.push(shot)
    }
    shots = capShots(closeUnfinished(sortShots(shots)))
  }

  if (!inlineRefs) {
    const raw = await readDocument(STUDIO_REFS_FILE)
    const values = Array.isArray(raw) ? raw : isObject(raw) && Array.isArray(raw.refs) ? raw.refs : []
    if (values.length > 0) {
      const intake = await intakeRefs(values)
      changed ||= intake.changed
      draft = normalizeStudioDraft({ ...draft, refs: intake.refs }, catalog)
    }
  }

  const withoutRows = shots.filter((s) => !s.id.startsWith('row-'))
  if (withoutRows.length !== shots.length) changed = true
  shots = withoutRows

  const usedPaths = new Set(shots.map((s) => s.path).filter((p): p is string => !!p))
  const usedIds = new Set(shots.map((s) => s.id))
  for (const entry of await listStudioHistory()) {
    if (!isStudioEntry(entry)) continue
    const path = typeof entry.resultPath === 'string' ? entry.resultPath.trim() : ''
    const id = typeof entry.id === 'string' ? entry.id : ''
    // An entry whose id is already on the wall would give two cards one key.
    if (!path || !id || usedPaths.has(path) || usedIds.has(id)) continue
    usedPaths.add(path)
    usedIds.add(id)
    const title = text(entry.title)
    shots.push({
      id,
      status: 'succeeded',
      mode: 'text',
      path,
      vendor: '',
      model: '',
      aspectRatio: '',
      imageResolution: '',
      imageQuality: '',
      rawPrompt: title,
      finalPrompt: title,
      styleId: '',
      refPaths: [],
      createdAt: finite(entry.createdAt) ?? 0,
    })
  }
  shots = capShots(closeUnfinished(sortShots(shots)))

  storedRefPaths = pathsOf(draft.refs)
  const state = { draft, shots }
  if (changed) await saveStudio(state).catch(() => {})
  return state
}

/** A shot as written: the table's order, no preview, fields without a value left out. */
export function serializeShot(shot: StudioShot): Raw {
  const out: Raw = { id: shot.id, status: shot.status, mode: shot.mode }
  if (shot.path) out.path = shot.path
  out.vendor = shot.vendor
  out.model = shot.model
  out.aspectRatio = shot.aspectRatio
  out.imageResolution = shot.imageResolution
  out.imageQuality = shot.imageQuality ?? ''
  out.rawPrompt = shot.rawPrompt
  out.finalPrompt = shot.finalPrompt
  out.styleId = shot.styleId
  out.refPaths = [...shot.refPaths]
  out.createdAt = shot.createdAt
  if (shot.finishedAt !== undefined) out.finishedAt = shot.finishedAt
  if (shot.error !== undefined) out.error = shot.error
  return out
}

/** The value of studio.json. */
export function serializeStudio({ draft, shots }: StudioState): Raw {
  return {
    version: 3,
    mode: draft.mode,
    prompt: draft.prompt,
    styleId: draft.styleId,
    vendor: draft.vendor,
    model: draft.model,
    aspectRatio: draft.aspectRatio,
    imageResolution: draft.imageResolution,
    imageQuality: draft.imageQuality ?? '',
    count: clampShotCount(draft.count),
    shots: shots.slice(0, MAX_SHOTS).map(serializeShot),
  }
}

/** Name, type and path of each reference, the references one per line. */
export function refsSignature(refs: readonly GridMediaFile[]): string {
  return refs.map((r) => [r.name, r.mimeType ?? '', r.path ?? ''].join('\u0000')).join('\n')
}

/** Writes studio.json, and studio-refs.json when the references changed since it was last written. */
export async function saveStudio(state: StudioState): Promise<void> {
  await invokeCommand('write_data_json', { fileName: STUDIO_FILE, value: serializeStudio(state) })
  const signature = refsSignature(state.draft.refs)
  if (signature === writtenRefsSignature) return
  const refs = state.draft.refs
    .filter((r) => !!r.path)
    .map((r) => ({ name: r.name, mimeType: r.mimeType ?? '', path: r.path! }))
  await invokeCommand('write_data_json', { fileName: STUDIO_REFS_FILE, value: { version: 1, refs } })
  writtenRefsSignature = signature
  storedRefPaths = refs.map((r) => r.path)
}

/** The reference paths that the stored documents hold (as loaded, or as last written). */
export function storedReferencePaths(): string[] {
  return [...storedRefPaths]
}
