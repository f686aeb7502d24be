// tasks.json: reading any stored shape (older single-step rows included),
// repairing what is broken, and saving with a backup of the last generation
// that had rows.

import { errorText, invokeCommand } from '../bridge'
import type { ModelCatalog } from './deps'
import {
  CELLS_PER_ROW,
  DEFAULT_GROUP_NAME,
  IMAGE_HISTORY_LIMIT,
  NEW_ROW_NAME,
  createEmptyCell,
  createGroup,
  createRow,
  emptyCellName,
  gridId,
  presetCells,
  refreshRowModels,
} from './model'
import { isModuleKey, moduleLabel, moduleTypeOf } from './modules'
import type {
  GridCell,
  GridGroup,
  GridMediaFile,
  GridRow,
  GridState,
  RowImage,
  StoredCell,
  StoredMediaFile,
  StoredRow,
  TasksFile,
} from './types'

export const TASKS_FILE = 'tasks.json'
export const TASKS_BACKUP_FILE = 'tasks.bak.json'

type Json = Record<string, unknown>

function isObject(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function text(value: unknown): string {
  if (typeof value === 'string') return value
  if (typeof value === 'number' || typeof value === 'boolean') return String(value)
  return ''
}

function hasRows(value: unknown): boolean {
  return isObject(value) && Array.isArray(value.rows) && value.rows.length > 0
}

/**
 * A document this program saved: an object with a row list and at least one
 * group or row. Such a document is the user's last state even with no rows
 * left (all deleted), so the backup must not be taken in its place.
 */
function isSavedDocument(value: unknown): boolean {
  if (!isObject(value) || !Array.isArray(value.rows)) return false
  return value.rows.length > 0 || (Array.isArray(value.groups) && value.groups.length > 0)
}

async function readDocument(fileName: string): Promise<unknown> {
  try {
    return await invokeCommand('read_data_json', { fileName })
  } catch {
    return null
  }
}

/**
 * The stored grid document: tasks.json when it is a saved document, else
 * tasks.bak.json when that holds rows, else whatever tasks.json held (possibly null).
 */
export async function loadTasksDocument(): Promise<unknown> {
  const current = await readDocument(TASKS_FILE)
  if (isSavedDocument(current)) return current
  const backup = await readDocument(TASKS_BACKUP_FILE)
  if (hasRows(backup)) return backup
  return current
}

// ---------------------------------------------------------------------------
// Reading

function readMediaFile(value: unknown): GridMediaFile | null {
  if (!isObject(value)) return null
  const dataUrl = typeof value.dataUrl === 'string' ? value.dataUrl : ''
  const path = typeof value.path === 'string' ? value.path : undefined
  const fileText = typeof value.text === 'string' ? value.text : undefined
  if (!dataUrl && !path && fileText === undefined) return null
  const file: GridMediaFile = { name: typeof value.name === 'string' ? value.name : 'image', dataUrl }
  if (typeof value.mimeType === 'string') file.mimeType = value.mimeType
  if (path !== undefined) file.path = path
  if (fileText !== undefined) file.text = fileText
  return file
}

function readSources(value: unknown): number[] {
  if (!Array.isArray(value)) return []
  const out: number[] = []
  for (const v of value) {
    if (typeof v === 'number' && Number.isInteger(v) && v > 0 && !out.includes(v)) out.push(v)
  }
  return out
}

function readInputData(value: unknown): string[] {
  if (!Array.isArray(value) || value.length === 0) return ['']
  return value.map((v) => {
    if (v === null || v === undefined) return ''
    if (typeof v === 'string') return v
    if (typeof v === 'number' || typeof v === 'boolean') return String(v)
    return JSON.stringify(v)
  })
}

function readCellIndex(value: unknown, position: number): number {
  let n = NaN
  if (typeof value === 'number') n = value
  else if (typeof value === 'string' && value.trim() !== '') n = Number(value)
  return Number.isFinite(n) && n !== 0 ? n : position
}

function readCell(value: Json, position: number): GridCell {
  const key = isModuleKey(value.moduleKey) ? value.moduleKey : ''
  const cellIndex = readCellIndex(value.cellIndex, position)
  const storedName = text(value.moduleName)
  return {
    id: text(value.id) || gridId('cell'),
    cellIndex,
    moduleKey: key,
    moduleName: storedName || moduleLabel(key) || emptyCellName(cellIndex),
    moduleType: moduleTypeOf(key),
    vendor: text(value.vendor),
    model: text(value.model),
    aspectRatio: text(value.aspectRatio) || '1:1',
    imageResolution: text(value.imageResolution) || '2K',
    imageQuality: text(value.imageQuality),
    inputSources: readSources(value.inputSources),
    outputMode: value.outputMode === 'single' ? 'single' : 'multiple',
    inputData: readInputData(value.inputData),
    mediaFiles: Array.isArray(value.mediaFiles)
      ? value.mediaFiles.map(readMediaFile).filter((f): f is GridMediaFile => f !== null)
      : [],
    styleId: text(value.styleId),
  }
}

function readImageHistory(value: unknown): RowImage[] {
  if (!Array.isArray(value)) return []
  const out: RowImage[] = []
  for (const entry of value) {
    if (out.length >= IMAGE_HISTORY_LIMIT) break
    if (!isObject(entry) || typeof entry.path !== 'string' || entry.path.trim() === '') continue
    const image: RowImage = {
      path: entry.path.trim(),
      createdAt: typeof entry.createdAt === 'number' && Number.isFinite(entry.createdAt) ? entry.createdAt : 0,
    }
    if (typeof entry.name === 'string') image.name = entry.name
    out.push(image)
  }
  return out
}

function readCurrentRow(value: Json, position: number, catalog: ModelCatalog): GridRow {
  const byIndex = new Map<number, GridCell>()
  let read = 0
  ;(value.cells as unknown[]).forEach((entry, k) => {
    if (!isObject(entry)) return
    read++
    const cell = readCell(entry, k + 1)
    byIndex.set(cell.cellIndex, cell)
  })
  let cells: GridCell[]
  if (read === 0) {
    cells = presetCells(catalog, 'image')
  } else {
    cells = []
    for (let i = 1; i <= CELLS_PER_ROW; i++) cells.push(byIndex.get(i) ?? createEmptyCell(i))
  }
  const row: GridRow = {
    id: text(value.id) || gridId('row'),
    name: text(value.name) || `任务 ${position}`,
    groupId: text(value.groupId),
    shared: value.shared === true,
    imageHistory: readImageHistory(value.imageHistory),
    cells,
    status: 'idle',
  }
  return refreshRowModels(row, catalog)
}

function readOlderRow(value: Json, catalog: ModelCatalog): GridRow {
  const row = createRow(catalog, value.mode === 'text' ? 'text' : 'image', text(value.groupId))
  row.id = text(value.id) || row.id
  row.name = text(value.name) || NEW_ROW_NAME
  row.shared = value.shared === true
  for (const cell of row.cells) {
    if (cell.moduleKey === 'text-input-single') cell.inputData = [text(value.prompt)]
    if (cell.moduleType === 'ai') {
      for (const field of ['vendor', 'model', 'aspectRatio', 'imageResolution', 'imageQuality'] as const) {
        const v = text(value[field])
        if (v) cell[field] = v
      }
    }
  }
  return refreshRowModels(row, catalog)
}

/** Gives a state a group to hold its rows and moves rows of unknown groups to the first one. */
function applyGroupRule(groups: GridGroup[], rows: GridRow[]): GridState {
  const outGroups = groups.length > 0 ? groups : [createGroup(DEFAULT_GROUP_NAME)]
  const known = new Set(outGroups.map((g) => g.id))
  const first = outGroups[0]!.id
  const outRows = rows.map((row) => {
    const fixed = { ...row, shared: row.shared === true, imageHistory: row.imageHistory ?? [] }
    if (!known.has(fixed.groupId)) fixed.groupId = first
    return fixed
  })
  return { groups: outGroups, rows: outRows }
}

/** Turns any stored value into groups and rows; never fails on content. */
export function normalizeTasks(value: unknown, catalog: ModelCatalog): GridState {
  const doc = isObject(value) ? value : {}
  const groups: GridGroup[] = []
  if (Array.isArray(doc.groups)) {
    doc.groups.forEach((entry, k) => {
      if (!isObject(entry)) return
      groups.push({
        id: text(entry.id) || gridId('group'),
        name: text(entry.name) || `分组 ${k + 1}`,
        shared: entry.shared === true,
        collapsed: entry.collapsed === true,
      })
    })
  }
  const rows: GridRow[] = []
  if (Array.isArray(doc.rows)) {
    doc.rows.forEach((entry, k) => {
      if (!isObject(entry)) return
      if (Array.isArray(entry.cells) && entry.cells.length > 0) rows.push(readCurrentRow(entry, k + 1, catalog))
      else rows.push(readOlderRow(entry, catalog))
    })
  }
  if (groups.length === 0 && rows.length === 0) {
    const group = createGroup(DEFAULT_GROUP_NAME)
    return { groups: [group], rows: [createRow(catalog, 'empty', group.id)] }
  }
  return applyGroupRule(groups, rows)
}

// ---------------------------------------------------------------------------
// Writing

function storeMedia(file: GridMediaFile): StoredMediaFile {
  const out: StoredMediaFile = file.path
    ? { name: file.name, dataUrl: '', path: file.path }
    : { name: file.name, dataUrl: file.dataUrl ?? '' }
  if (file.mimeType !== undefined) out.mimeType = file.mimeType
  if (file.text !== undefined) out.text = file.text
  return out
}

function storeCell(cell: GridCell): StoredCell {
  return {
    id: cell.id,
    cellIndex: cell.cellIndex,
    moduleKey: cell.moduleKey,
    moduleName: cell.moduleName,
    moduleType: cell.moduleType,
    vendor: cell.vendor,
    model: cell.model,
    aspectRatio: cell.aspectRatio,
    imageResolution: cell.imageResolution,
    imageQuality: cell.imageQuality,
    inputSources: [...cell.inputSources],
    outputMode: cell.outputMode,
    inputData: [...cell.inputData],
    mediaFiles: cell.mediaFiles.map(storeMedia),
    styleId: cell.styleId,
  }
}

function storeRow(row: GridRow): StoredRow {
  return {
    id: row.id,
    name: row.name,
    groupId: row.groupId,
    shared: row.shared,
    imageHistory: (row.imageHistory ?? [])
      .filter((h) => typeof h.path === 'string' && h.path !== '')
      .slice(0, IMAGE_HISTORY_LIMIT)
      .map((h) => {
        const image: RowImage = { path: h.path, createdAt: h.createdAt }
        if (h.name !== undefined) image.name = h.name
        return image
      }),
    cells: row.cells.map(storeCell),
  }
}

/** The document written for a state: persisted fields only, run fields left out. */
export function serializeTasks(state: GridState): TasksFile {
  const { groups, rows } = applyGroupRule(state.groups, state.rows)
  return {
    version: 3,
    groups: groups.map((g) => ({ id: g.id, name: g.name, shared: g.shared === true, collapsed: g.collapsed === true })),
    rows: rows.map(storeRow),
  }
}

/**
 * Writes the state to tasks.json. The document it replaces is kept first: in
 * tasks.bak.json when it holds rows, or, when it cannot be read at all, aside
 * under a time-stamped name so that one broken file does not block every save.
 */
export async function saveTasks(state: GridState): Promise<void> {
  let current: unknown
  try {
    current = await invokeCommand('read_data_json', { fileName: TASKS_FILE })
  } catch (readError) {
    try {
      await invokeCommand<string>('backup_data_file', { fileName: TASKS_FILE })
    } catch (backupError) {
      throw new Error(`${errorText(readError)}；${errorText(backupError)}`)
    }
    current = null
  }
  if (hasRows(current)) {
    await invokeCommand('write_data_json', { fileName: TASKS_BACKUP_FILE, value: current })
  }
  await invokeCommand('write_data_json', { fileName: TASKS_FILE, value: serializeTasks(state) })
}
