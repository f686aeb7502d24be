// The works client: colleagues' shared works, cloning one of them into the
// grid or the canvas, the record of where each clone came from, and the
// confirmation asked before a shared work is edited.

import { reactive, ref } from 'vue'
import { errorText, invokeCommand, listen, makeId } from '../bridge'
import { readDocumentForStore, writeDataJson } from '../catalog/documents'
import type { ModelCatalog } from '../catalog/types'
import { showError } from '../widgets'
import { normalizeTasks } from '../grid/document'
import { gridId } from '../grid/model'
import type { GridRow } from '../grid/types'
import type { Graph } from '../canvas/types'
import type { CloneMode, WorkCard, WorkCloneAnswer, WorkCloneRequest, WorkGroup, WorkImport, WorkItem, WorkKind } from '../grid/page/seams'

export const IMPORTS_FILE = 'lan-work-imports.json'
export const NOT_STARTED_TEXT = '邻座还没启动'
export const GROUP_NAME_UNITS = 24
const PROGRESS_EVENT = 'lan://work-progress'

/** One colleague's catalog as `lan_work_refresh` and `lan_work_catalog` answer it. */
export interface PeerCatalog {
  peerId: string
  alias: string
  online: boolean
  items: WorkCard[]
}

export interface CloneProgress {
  received: number
  total: number
  fileId?: string
}

export type { WorkItem as PeerWorkItem }

export const peerCatalogs = ref<PeerCatalog[]>([])
export const refreshingWorks = ref(false)
export const cloneProgress = ref<CloneProgress | null>(null)
export const workImports = ref<WorkImport[]>([])
export const editConfirmed = reactive(new Set<string>())

type Json = Record<string, unknown>

function isObject(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function catalogsOf(value: unknown): PeerCatalog[] {
  return Array.isArray(value) ? (value.filter(isObject) as unknown as PeerCatalog[]) : []
}

// --- catalogs -----------------------------------------------------------------------------------

/** `peerCatalogs` from the back end's cache; any failure leaves them as they were. */
export async function loadWorkCatalogs(): Promise<void> {
  try {
    peerCatalogs.value = catalogsOf(await invokeCommand('lan_work_catalog'))
  } catch {
    // The list keeps what it showed.
  }
}

/** Refreshes the peers, then asks every nearby instance for its catalog. */
export async function refreshWorkCatalogs(): Promise<void> {
  refreshingWorks.value = true
  try {
    await invokeCommand('lan_refresh')
    peerCatalogs.value = catalogsOf(await invokeCommand('lan_work_refresh'))
  } catch (error) {
    const text = errorText(error)
    // A LAN service that is not running is no news to the user: the nearby page says so itself.
    if (text !== '' && text !== NOT_STARTED_TEXT) showError(text)
    await loadWorkCatalogs()
  } finally {
    refreshingWorks.value = false
  }
}

/** What the grid and the canvas do when first shown: the import records first (the lists mark
 * earlier clones by them), then the cached catalogs at once and a fresh refresh; errors are the
 * functions' own to show or drop. */
export function showWorks(): void {
  void loadWorkImports()
    .catch(() => {})
    .then(() => {
      void loadWorkCatalogs()
      void refreshWorkCatalogs()
    })
}

/** Colleagues' works (of one kind when given), newest first; equal times keep their order. */
export function peerWorkItems(kind?: WorkKind): WorkItem[] {
  const items: WorkItem[] = []
  for (const catalog of peerCatalogs.value) {
    for (const card of Array.isArray(catalog.items) ? catalog.items : []) {
      if (kind && card.kind !== kind) continue
      items.push({ peerId: catalog.peerId, alias: catalog.alias, online: catalog.online, card })
    }
  }
  return items.sort((a, b) => b.card.updatedAt - a.card.updatedAt)
}

export function recentPeerWorkItems(n = 8): WorkItem[] {
  return peerWorkItems().slice(0, n)
}

// --- cloning ------------------------------------------------------------------------------------

let progressListener: Promise<unknown> | null = null

/** Clones a colleague's work; `cloneProgress` follows the download while it runs. */
export async function cloneWork(request: WorkCloneRequest): Promise<WorkCloneAnswer> {
  progressListener ??= listen<CloneProgress>(PROGRESS_EVENT, (event) => {
    if (cloneProgress.value !== null) cloneProgress.value = event.payload
  }).catch(() => {
    progressListener = null
  })
  await progressListener
  cloneProgress.value = { received: 0, total: 0 }
  try {
    const args: Record<string, unknown> = { peerId: request.peerId, kind: request.kind, remoteId: request.remoteId, mode: request.mode }
    if (request.overwriteLocalId) args.overwriteLocalId = request.overwriteLocalId
    return await invokeCommand<WorkCloneAnswer>('lan_work_clone', args)
  } finally {
    cloneProgress.value = null
  }
}

// --- import records -----------------------------------------------------------------------------

function readImports(value: unknown): WorkImport[] | undefined {
  if (!isObject(value) || !Array.isArray(value.items)) return undefined
  const out: WorkImport[] = []
  for (const entry of value.items) {
    if (!isObject(entry)) continue
    const record = importRecord({
      peerId: entry.peerId,
      remoteId: entry.remoteId,
      kind: entry.kind,
      localId: entry.localId,
      alias: entry.alias,
      importedAt: entry.importedAt,
    } as Record<keyof WorkImport, unknown>)
    if (record.peerId && record.remoteId && record.localId) out.push(record)
  }
  return out
}

/** A record with its keys in the stored order. */
function importRecord(r: Record<keyof WorkImport, unknown>): WorkImport {
  const text = (v: unknown) => (typeof v === 'string' ? v : '')
  return {
    peerId: text(r.peerId),
    remoteId: text(r.remoteId),
    kind: text(r.kind),
    localId: text(r.localId),
    alias: text(r.alias),
    importedAt: typeof r.importedAt === 'number' && Number.isFinite(r.importedAt) ? r.importedAt : 0,
  }
}

let importsLoad: Promise<void> | null = null

/** Reads the records once while the program runs; an unreadable document counts as empty. */
export function loadWorkImports(): Promise<void> {
  importsLoad ??= readDocumentForStore(IMPORTS_FILE, readImports, () => [])
    .catch(() => [] as WorkImport[])
    .then((list) => {
      workImports.value = list
    })
  return importsLoad
}

// Writes go one after the other, so the document always ends with the latest list.
let writing: Promise<unknown> = Promise.resolve()

function writeImports(): Promise<void> {
  const items = workImports.value.map((r) => ({ ...r }))
  const run = writing.then(() => writeDataJson(IMPORTS_FILE, { items }))
  writing = run.catch(() => {})
  return run
}

/** Replaces the record of the same local work; a write failure reaches the caller. */
export async function recordWorkImport(record: WorkImport): Promise<void> {
  await loadWorkImports()
  const next = importRecord(record)
  workImports.value = [...workImports.value.filter((r) => r.localId !== next.localId), next]
  await writeImports()
}

/** Drops the records of a removed row or graph; a write failure is ignored. */
export async function forgetWorkImport(localId: string): Promise<void> {
  await loadWorkImports()
  if (!workImports.value.some((r) => r.localId === localId)) return
  workImports.value = workImports.value.filter((r) => r.localId !== localId)
  await writeImports().catch(() => {})
}

/** The newest clone of a colleague's work that still exists here. */
export function latestWorkImport(peerId: string, remoteId: string, kind: string, localIds: Set<string>): WorkImport | undefined {
  let best: WorkImport | undefined
  for (const r of workImports.value) {
    if (r.peerId !== peerId || r.remoteId !== remoteId || r.kind !== kind || !localIds.has(r.localId)) continue
    if (!best || r.importedAt > best.importedAt) best = r
  }
  return best
}

export function workImportOf(localId: string): WorkImport | undefined {
  return workImports.value.find((r) => r.localId === localId)
}

// --- names and groups ---------------------------------------------------------------------------

/**
 * "来自" and the colleague's alias, at most 24 UTF-16 units long. The cut never
 * falls inside a surrogate pair (a lone half makes the document unwritable),
 * and blanks it leaves at the end go, as the canvas drops them when it reads
 * its groups back (the next clone would not find the group otherwise).
 */
export function peerGroupName(alias: string): string {
  const name = `来自${alias.trim() || '未命名'}`
  let end = Math.min(name.length, GROUP_NAME_UNITS)
  if (end < name.length) {
    const last = name.charCodeAt(end - 1)
    if (last >= 0xd800 && last <= 0xdbff) end -= 1
  }
  return name.slice(0, end).trimEnd()
}

/** The colleague's group, made with the view's own constructor and appended when missing. */
export function ensurePeerGroup<G extends WorkGroup>(groups: G[], alias: string, make: (name: string) => G): G {
  const name = peerGroupName(alias)
  const found = groups.find((g) => g.name === name)
  if (found) return found
  const group = make(name)
  group.shared = false
  groups.push(group)
  return groups[groups.length - 1]!
}

export function copyName(name: string, names: Iterable<string>): string {
  const base = name.trim() || '未命名'
  const taken = new Set(names)
  if (!taken.has(`${base} 副本`)) return `${base} 副本`
  let n = 2
  while (taken.has(`${base} 副本 ${n}`)) n++
  return `${base} 副本 ${n}`
}

// --- converting a clone -------------------------------------------------------------------------

/** The received row as a local grid row, normalised like a stored one and reset to idle. */
export function clonedRow(
  answer: WorkCloneAnswer,
  mode: CloneMode,
  overwriteLocalId: string | undefined,
  names: string[],
  catalog: ModelCatalog,
): GridRow {
  const received = isObject(answer.row) ? answer.row : {}
  const groupId = typeof received.groupId === 'string' && received.groupId !== '' ? received.groupId : 'tmp'
  const doc = { version: 3, groups: [{ id: groupId, name: 'tmp', shared: false, collapsed: false }], rows: [received] }
  const row = normalizeTasks(doc, catalog).rows[0]!
  row.shared = false
  row.status = 'idle'
  delete row.queueTaskId
  delete row.error
  delete row.activeAiIndex
  // The colleague's cell ids would be shared by every copy of the same work; the grid tells
  // cells apart by id (the selected cell), so each clone gets its own.
  for (const cell of row.cells) cell.id = gridId('cell')
  if (mode === 'overwrite' && overwriteLocalId) {
    row.id = overwriteLocalId
  } else {
    row.id = gridId('row')
    if (mode === 'copy' && overwriteLocalId) row.name = copyName(row.name, names)
  }
  return row
}

function finite(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback
}

/** The received graph as a local canvas graph in the given group. */
export function clonedGraph(
  answer: WorkCloneAnswer,
  mode: CloneMode,
  overwriteLocalId: string | undefined,
  names: string[],
  groupId: string,
): Graph {
  const received = isObject(answer.graph) ? (JSON.parse(JSON.stringify(answer.graph)) as Json) : {}
  const now = Date.now()
  const viewport = isObject(received.viewport) ? received.viewport : {}
  const graph = {
    ...received,
    version: 1,
    name: typeof received.name === 'string' ? received.name : '',
    shared: false,
    groupId,
    updatedAt: now,
    viewport: { x: finite(viewport.x, 0), y: finite(viewport.y, 0), zoom: finite(viewport.zoom, 1) },
    nodes: Array.isArray(received.nodes) ? received.nodes : [],
    edges: Array.isArray(received.edges) ? received.edges : [],
  } as unknown as Graph
  if (mode === 'overwrite' && overwriteLocalId) {
    graph.id = overwriteLocalId
    graph.createdAt = finite(received.createdAt, now)
  } else {
    graph.id = makeId('graph')
    graph.createdAt = now
    if (mode === 'copy' && overwriteLocalId) graph.name = copyName(graph.name, names)
  }
  return graph
}

// --- sharing and the edit guard -----------------------------------------------------------------

export function isShared(own: boolean, group: boolean): boolean {
  return own || group
}

export function needsEditConfirm(id: string, shared: boolean): boolean {
  return shared && !editConfirmed.has(id)
}

export function confirmEdit(id: string): void {
  editConfirmed.add(id)
}

export function dropEditConfirm(id: string): void {
  editConfirmed.delete(id)
}

/** Forgets the client's state (tests). */
export function resetWorksClient(): void {
  peerCatalogs.value = []
  refreshingWorks.value = false
  cloneProgress.value = null
  workImports.value = []
  editConfirmed.clear()
  importsLoad = null
  writing = Promise.resolve()
}
