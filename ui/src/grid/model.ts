// The grid's in-memory model: factories of groups, rows and cells, queries,
// and the structural edits that keep a row's twelve cells consistent.

import {
  findModel,
  fitImageChoice,
  imageParamsFor,
  listVendors,
  modelsOf,
  type ModelCatalog,
  type ModelEntry,
} from './deps'
import {
  canFeed,
  followerKey,
  generationKind,
  isGenerationKey,
  moduleLabel,
  moduleTypeOf,
  type GenerationKind,
} from './modules'
import type { CellKey, GridCell, GridGroup, GridMediaFile, GridRow } from './types'

export const CELLS_PER_ROW = 12
export const IMAGE_HISTORY_LIMIT = 40
export const GROUP_NAME_MAX = 24
export const ROW_NAME_MAX = 30

export const NEW_GROUP_NAME = '未命名分组'
export const DEFAULT_GROUP_NAME = '默认分组'
export const NEW_ROW_NAME = '未命名'

/** prefix-{ms in base 36}-{five random base-36 characters} */
export function gridId(prefix: 'group' | 'row' | 'cell'): string {
  let random = ''
  while (random.length < 5) random += Math.random().toString(36).slice(2)
  return `${prefix}-${Date.now().toString(36)}-${random.slice(0, 5)}`
}

export function emptyCellName(cellIndex: number): string {
  return `模块${cellIndex}`
}

export function createGroup(name: string = NEW_GROUP_NAME): GridGroup {
  return { id: gridId('group'), name, shared: false, collapsed: false }
}

export function createEmptyCell(cellIndex: number): GridCell {
  return {
    id: gridId('cell'),
    cellIndex,
    moduleKey: '',
    moduleName: emptyCellName(cellIndex),
    moduleType: 'empty',
    vendor: '',
    model: '',
    aspectRatio: '1:1',
    imageResolution: '2K',
    imageQuality: '',
    inputSources: [],
    outputMode: 'multiple',
    inputData: [''],
    mediaFiles: [],
    styleId: '',
  }
}

const PREFERRED_VENDORS: Record<GenerationKind, string[]> = {
  image: ['google', 'gpt'],
  text: ['gpt', 'google'],
}

/** The vendor and model a new generation cell of this kind gets. */
export function defaultCellModel(catalog: ModelCatalog, kind: GenerationKind): { vendor: string; model: string } {
  const has = (vendor: string) => modelsOf(catalog, vendor, kind).length > 0
  const vendor =
    PREFERRED_VENDORS[kind].find(has) ?? listVendors(catalog).find((v) => has(v.id))?.id ?? ''
  if (!vendor) return { vendor: '', model: '' }
  return { vendor, model: modelsOf(catalog, vendor, kind)[0]?.id ?? '' }
}

/** The catalog model of a generation cell, or undefined. */
export function findCellModel(cell: GridCell, catalog: ModelCatalog): ModelEntry | undefined {
  return findModel(catalog, cell.vendor, generationKind(cell.moduleKey), cell.model)
}

export function createCell(cellIndex: number, key: CellKey, catalog: ModelCatalog): GridCell {
  const cell = createEmptyCell(cellIndex)
  if (key === '') return cell
  cell.moduleKey = key
  cell.moduleName = moduleLabel(key)
  cell.moduleType = moduleTypeOf(key)
  cell.inputData = ['']
  if (isGenerationKey(key)) {
    const { vendor, model } = defaultCellModel(catalog, generationKind(key))
    cell.vendor = vendor
    cell.model = model
    if (key === 'ai-image-generation') {
      const entry = findCellModel(cell, catalog)
      if (entry) {
        const params = imageParamsFor(entry, { hasRefs: false })
        cell.aspectRatio = params.defaultAspect
        cell.imageResolution = params.defaultResolution
        cell.imageQuality = params.defaultQuality
      }
    }
  }
  return cell
}

export type RowPreset = 'empty' | 'image' | 'text'

const PRESET_KEYS: Record<RowPreset, CellKey[]> = {
  empty: [],
  image: ['text-input-single', 'ai-image-generation', 'output-image'],
  text: ['text-input-single', 'ai-text-generation', 'output-text'],
}

/** Twelve cells of a preset, generation cells fed by every eligible earlier cell. */
export function presetCells(catalog: ModelCatalog, preset: RowPreset): GridCell[] {
  const keys = PRESET_KEYS[preset]
  const cells: GridCell[] = []
  for (let i = 1; i <= CELLS_PER_ROW; i++) {
    const key = keys[i - 1]
    cells.push(key ? createCell(i, key, catalog) : createEmptyCell(i))
  }
  for (const cell of cells) {
    if (isGenerationKey(cell.moduleKey)) cell.inputSources = eligibleSources(cells, cell.cellIndex, cell.moduleKey)
  }
  return cells
}

export function createRow(catalog: ModelCatalog, preset: RowPreset, groupId: string): GridRow {
  return {
    id: gridId('row'),
    name: NEW_ROW_NAME,
    groupId,
    shared: false,
    imageHistory: [],
    cells: presetCells(catalog, preset),
    status: 'idle',
  }
}

function copyMedia(file: GridMediaFile): GridMediaFile {
  return { ...file }
}

/** A cell with its own copies of every list. */
export function copyCell(cell: GridCell): GridCell {
  return {
    ...cell,
    inputSources: [...cell.inputSources],
    inputData: [...cell.inputData],
    mediaFiles: cell.mediaFiles.map(copyMedia),
  }
}

/** The copy made by a row's 复制 action; it refers to the same files on disk. */
export function copyRow(row: GridRow): GridRow {
  return {
    id: gridId('row'),
    name: `${row.name || '任务'} 副本`,
    groupId: row.groupId,
    shared: false,
    imageHistory: [],
    status: 'idle',
    cells: row.cells.map((cell) => {
      const copy = copyCell(cell)
      copy.id = gridId('cell')
      if (cell.moduleType === 'output') {
        copy.inputData = []
        copy.mediaFiles = []
      }
      return copy
    }),
  }
}

export function rowHasGeneration(row: GridRow): boolean {
  return row.cells.some((c) => c.moduleType === 'ai')
}

/** Indexes of the earlier cells that may feed a generation cell of `key` at `cellIndex`. */
export function eligibleSources(cells: GridCell[], cellIndex: number, key: CellKey): number[] {
  return cells.filter((c) => c.cellIndex < cellIndex && c.moduleKey !== '' && canFeed(c.moduleKey, key)).map((c) => c.cellIndex)
}

export function sharedLabel(shared: boolean): string {
  return shared ? '已对邻座公开 · 同事拷走的是副本' : '未公开 · 打开后，邻座里的同事刷新能看见'
}

// ---------------------------------------------------------------------------
// Editing operations: each answers a new cell list.

function dropSource(cell: GridCell, index: number): GridCell {
  if (!cell.inputSources.includes(index)) return cell
  return { ...cell, inputSources: cell.inputSources.filter((s) => s !== index) }
}

/** Configures cell i as `key`, keeping the row's sources and followers consistent. */
export function configureCell(cells: GridCell[], i: number, key: CellKey, catalog: ModelCatalog): GridCell[] {
  const pos = cells.findIndex((c) => c.cellIndex === i)
  if (pos < 0) return cells
  const fresh = createCell(i, key, catalog)
  fresh.id = cells[pos]!.id
  let next = cells.map((c, k) => (k === pos ? fresh : c))
  if (isGenerationKey(key)) {
    fresh.inputSources = eligibleSources(next, i, key)
    const after = next.findIndex((c) => c.cellIndex === i + 1)
    if (after >= 0 && next[after]!.moduleKey === '') {
      next[after] = createCell(i + 1, followerKey(key), catalog)
    }
  }
  next = next.map((c) => (c === fresh ? c : dropSource(c, i)))
  if (fresh.moduleType === 'input' || fresh.moduleType === 'output') {
    next = next.map((c) => {
      if (c.cellIndex <= i || !isGenerationKey(c.moduleKey)) return c
      if (!canFeed(key, c.moduleKey) || c.inputSources.includes(i)) return c
      return { ...c, inputSources: [...c.inputSources, i] }
    })
  }
  return next
}

/** Empties cell i (it keeps its id) and drops it from every cell's sources. */
export function clearCell(cells: GridCell[], i: number): GridCell[] {
  return cells.map((c) => {
    if (c.cellIndex !== i) return dropSource(c, i)
    const empty = createEmptyCell(i)
    empty.id = c.id
    return empty
  })
}

/** Renumbers cells after they were dragged into a new order. */
export function renumberCells(cells: GridCell[]): GridCell[] {
  const moved = new Map<number, number>()
  cells.forEach((c, k) => moved.set(c.cellIndex, k + 1))
  return cells.map((c, k) => {
    const position = k + 1
    const sources: number[] = []
    for (const s of c.inputSources) {
      const to = moved.get(s)
      if (to !== undefined && to < position) sources.push(to)
    }
    return {
      ...c,
      cellIndex: position,
      moduleName: c.moduleKey === '' ? emptyCellName(position) : c.moduleName,
      inputSources: sources,
    }
  })
}

/** Puts a group's rows into the given order, where the group's first row stood. */
export function reorderGroupRows(rows: GridRow[], groupId: string, orderedIds: string[]): GridRow[] {
  const own = rows.filter((r) => r.groupId === groupId)
  if (own.length === 0) return rows
  const byId = new Map(own.map((r) => [r.id, r]))
  const block: GridRow[] = []
  for (const id of orderedIds) {
    const row = byId.get(id)
    if (row && !block.includes(row)) block.push(row)
  }
  for (const row of own) if (!block.includes(row)) block.push(row)
  const out: GridRow[] = []
  let placed = false
  for (const row of rows) {
    if (row.groupId !== groupId) {
      out.push(row)
    } else if (!placed) {
      out.push(...block)
      placed = true
    }
  }
  return out
}

/**
 * Gives generation cells whose model the catalog no longer offers the default
 * model of their kind, and fits image parameters to each image cell's model.
 */
export function refreshRowModels(row: GridRow, catalog: ModelCatalog): GridRow {
  let changed = false
  const cells = row.cells.map((cell) => {
    if (!isGenerationKey(cell.moduleKey)) return cell
    let next = cell
    if (!findCellModel(cell, catalog)) {
      const fallback = defaultCellModel(catalog, generationKind(cell.moduleKey))
      // With no model of this kind at all, the stored choice is kept: the checks
      // report it, and it comes back once the model is added again.
      if (fallback.vendor && (fallback.vendor !== cell.vendor || fallback.model !== cell.model)) {
        next = { ...next, vendor: fallback.vendor, model: fallback.model }
      }
    }
    if (next.moduleKey === 'ai-image-generation') {
      const entry = findCellModel(next, catalog)
      if (entry) {
        const fitted = fitImageChoice(
          { aspectRatio: next.aspectRatio, imageResolution: next.imageResolution, imageQuality: next.imageQuality },
          imageParamsFor(entry, { hasRefs: false }),
        )
        if (
          fitted.aspectRatio !== next.aspectRatio ||
          fitted.imageResolution !== next.imageResolution ||
          fitted.imageQuality !== next.imageQuality
        ) {
          next = { ...next, ...fitted }
        }
      }
    }
    if (next !== cell) changed = true
    return next
  })
  return changed ? { ...row, cells } : row
}

/** A row padded to twelve cells (views show rows that may have come short). */
export function padCells(cells: GridCell[]): GridCell[] {
  if (cells.length >= CELLS_PER_ROW) return cells
  const have = new Set(cells.map((c) => c.cellIndex))
  const out = [...cells]
  for (let i = 1; i <= CELLS_PER_ROW; i++) if (!have.has(i)) out.push(createEmptyCell(i))
  return out.sort((a, b) => a.cellIndex - b.cellIndex)
}
