// templates.json: the user's template packs, newest first, at most 50. Every
// operation reads the document fresh and writes it whole.

import { deleteAppDataFile, errorText, invokeCommand } from '../bridge'
import {
  MAX_PACK_NAME,
  MAX_TEMPLATE_PACKS,
  TEMPLATE_FILES_DIR,
  cutText,
  type ModelPick,
  type TemplatePack,
  type TemplatesFile,
} from './types'

export const TEMPLATES_FILE = 'templates.json'
export const TOO_MANY_PACKS_TEXT = '模板最多 50 个'

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** A stored item as the program uses it, or nothing when it cannot be one. */
export function normalizeTemplatePack(value: unknown): TemplatePack | undefined {
  if (!isObject(value)) return undefined
  if (typeof value.id !== 'string' || typeof value.name !== 'string') return undefined
  if (value.kind !== 'canvas' && value.kind !== 'grid' && value.kind !== 'studio') return undefined
  if (!isObject(value.workflow)) return undefined
  const pack: Record<string, unknown> = { ...value }
  if (pack.favorite !== true) delete pack.favorite
  const tags = Array.isArray(pack.tags)
    ? pack.tags.filter((t): t is string => typeof t === 'string').map((t) => t.trim()).filter((t) => t !== '')
    : []
  if (tags.length > 0) pack.tags = tags
  else delete pack.tags
  const overrides: Record<string, ModelPick> = {}
  if (isObject(pack.modelOverrides)) {
    for (const [key, pick] of Object.entries(pack.modelOverrides)) {
      if (key.trim() === '' || !isObject(pick)) continue
      const vendor = typeof pick.vendor === 'string' ? pick.vendor.trim() : ''
      const model = typeof pick.model === 'string' ? pick.model.trim() : ''
      if (vendor && model) overrides[key] = { vendor, model }
    }
  }
  if (Object.keys(overrides).length > 0) pack.modelOverrides = overrides
  else delete pack.modelOverrides
  return pack as unknown as TemplatePack
}

function fileOf(raw: unknown): TemplatesFile {
  const items = isObject(raw) && Array.isArray(raw.items) ? raw.items : []
  return {
    version: 1,
    items: items.map(normalizeTemplatePack).filter((p): p is TemplatePack => !!p),
  }
}

/** The packs for showing: a document that is missing or cannot be read gives none. */
export async function loadTemplatePacks(): Promise<TemplatesFile> {
  try {
    return fileOf(await invokeCommand<unknown>('read_data_json', { fileName: TEMPLATES_FILE }))
  } catch {
    return { version: 1, items: [] }
  }
}

/**
 * The packs for a change: only a missing document (null) reads as empty; a read
 * or parse error is thrown, so that a change never writes over packs it could not read.
 */
async function loadForChange(): Promise<TemplatesFile> {
  let raw: unknown
  try {
    raw = await invokeCommand<unknown>('read_data_json', { fileName: TEMPLATES_FILE })
  } catch (error) {
    throw new Error(errorText(error))
  }
  return fileOf(raw)
}

export async function saveTemplatePacks(file: TemplatesFile): Promise<void> {
  await invokeCommand('write_data_json', {
    fileName: TEMPLATES_FILE,
    value: { version: 1, items: file.items.slice(0, MAX_TEMPLATE_PACKS) },
  })
}

/** Replaces the pack with the same id in place, or puts a new one in front (at most 50). */
export async function putTemplatePack(pack: TemplatePack): Promise<void> {
  const file = await loadForChange()
  const index = file.items.findIndex((p) => p.id === pack.id)
  if (index >= 0) file.items[index] = pack
  else {
    if (file.items.length >= MAX_TEMPLATE_PACKS) throw new Error(TOO_MANY_PACKS_TEXT)
    file.items.unshift(pack)
  }
  await saveTemplatePacks(file)
}

function packPaths(pack: TemplatePack): string[] {
  const paths = (Array.isArray(pack.assets) ? pack.assets : []).map((a) => (typeof a?.path === 'string' ? a.path : ''))
  if (typeof pack.cover === 'string') paths.push(pack.cover)
  return paths.map((p) => p.trim()).filter((p) => p !== '')
}

/** True when the path names a file directly or deeper inside a "template-files" folder. */
export function isTemplateFilePath(path: string): boolean {
  const parts = path.replace(/\\/g, '/').split('/')
  if (parts.some((p) => p === '..')) return false
  const at = parts.lastIndexOf(TEMPLATE_FILES_DIR)
  return at >= 0 && at < parts.length - 1 && parts.slice(at + 1).every((p) => p !== '' && p !== '.')
}

/**
 * Removes a pack and the files of template-files that no remaining pack uses.
 * A path elsewhere (a cover taken from outputs, say) is never deleted.
 */
export async function removeTemplatePack(id: string): Promise<void> {
  const file = await loadForChange()
  const pack = file.items.find((p) => p.id === id)
  if (!pack) return
  const rest = file.items.filter((p) => p.id !== id)
  await saveTemplatePacks({ version: 1, items: rest })
  const inUse = new Set(rest.flatMap(packPaths))
  for (const path of new Set(packPaths(pack))) {
    if (inUse.has(path) || !isTemplateFilePath(path)) continue
    await deleteAppDataFile(path).catch(() => {})
  }
}

/** Flips the favourite mark; answers the changed pack, or nothing for an unknown id. */
export async function toggleTemplateFavorite(id: string): Promise<TemplatePack | undefined> {
  const file = await loadForChange()
  const index = file.items.findIndex((p) => p.id === id)
  if (index < 0) return undefined
  const pack = { ...file.items[index]! }
  if (pack.favorite) delete pack.favorite
  else pack.favorite = true
  file.items[index] = pack
  await saveTemplatePacks(file)
  return pack
}

/** Renames a pack: trimmed, at most 30 characters; an empty name changes nothing. */
export async function renameTemplatePack(id: string, name: string, now: number = Date.now()): Promise<boolean> {
  const trimmed = cutText(name.trim(), MAX_PACK_NAME)
  if (trimmed === '') return false
  const file = await loadForChange()
  const index = file.items.findIndex((p) => p.id === id)
  if (index < 0) return false
  file.items[index] = { ...file.items[index]!, name: trimmed, updatedAt: now }
  await saveTemplatePacks(file)
  return true
}

export function searchTemplatePacks(items: TemplatePack[], query: string): TemplatePack[] {
  const q = query.trim().toLowerCase()
  if (q === '') return items
  return items.filter(
    (p) =>
      p.name.toLowerCase().includes(q) ||
      (typeof p.summary === 'string' && p.summary.toLowerCase().includes(q)) ||
      (p.tags ?? []).some((t) => t.toLowerCase().includes(q)),
  )
}

export function favoritesFirst(items: TemplatePack[]): TemplatePack[] {
  return [...items.filter((p) => p.favorite), ...items.filter((p) => !p.favorite)]
}

export function submissionOpen(pack: TemplatePack): boolean {
  const status = pack.submission?.status
  return status === 'pending' || status === 'approved'
}
