// What the grid page takes from areas that plug themselves in: the LAN work
// exchange (sharing rows and groups with colleagues, their shared rows) and
// the template dialog. Until an area is plugged in, the page leaves its part
// out: no share toggles, no colleagues' list, no edit confirmation, and the
// row menu's "存为模板" stays disabled.

import { computed, shallowRef, type Component } from 'vue'
import type { ModelCatalog } from './deps'
import type { GridGroup, GridRow } from '../types'
import type { Graph, GraphRun } from '../../canvas/types'
import type { NodeContext } from '../../canvas/registry'
import type { StudioDraft } from '../../studio/draft'

export interface WorkCard {
  kind: 'grid-row' | 'canvas-graph'
  id: string
  name: string
  groupName: string
  updatedAt: number
  fileCount: number
  byteSize: number
  nodeCount?: number
}

/** A colleague's shared work. */
export interface WorkItem {
  peerId: string
  alias: string
  online: boolean
  card: WorkCard
}

/** Where a local row or graph was cloned from. */
export interface WorkImport {
  peerId: string
  remoteId: string
  localId: string
  kind: string
  alias: string
  importedAt: number
}

export type CloneMode = 'copy' | 'overwrite'

export type WorkKind = WorkCard['kind']

/** What a view asks of the exchange to clone one colleague's work of its kind. */
export interface WorkCloneRequest<K extends WorkKind = WorkKind> {
  peerId: string
  kind: K
  remoteId: string
  mode: CloneMode
  overwriteLocalId?: string
}

/** The cloned work with local paths: `row` for a grid row, `graph` for a canvas graph. */
export interface WorkCloneAnswer {
  kind: string
  row?: unknown
  graph?: unknown
  origin: { peerId: string; remoteId: string; alias: string }
}

/** The import record of a clone that became the local work `localId`; the list item fills in what the answer left empty. */
export function cloneImport(answer: WorkCloneAnswer, item: WorkItem, localId: string): WorkImport {
  return {
    peerId: answer.origin.peerId || item.peerId,
    remoteId: answer.origin.remoteId || item.card.id,
    kind: item.card.kind,
    localId,
    alias: answer.origin.alias,
    importedAt: Date.now(),
  }
}

export type CloneRequest = WorkCloneRequest<'grid-row'>
export type CloneAnswer = WorkCloneAnswer

/** A group of the grid or the canvas, as far as the exchange looks at it. */
export interface WorkGroup {
  id: string
  name: string
  shared: boolean
}

/**
 * The LAN work exchange as a view of works of one kind uses it; the grid and
 * the canvas each add the converter of a clone into their own work.
 */
export interface LanWorkSeam<K extends WorkKind> {
  isEditLocked(id: string, shared: boolean): boolean
  confirmEdit(id: string): void
  forgetEdit(id: string): void
  /** Colleagues' works of that kind, newest first (reactive). */
  workItems(kind: K): WorkItem[]
  /** True while a refresh runs (reactive). */
  workRefreshing(): boolean
  loadWorkCatalog(): Promise<void>
  refreshWork(): Promise<void>
  /** A view shows its works list for the first time: the import records, then the cached catalogs and a refresh, none awaited. */
  showWorks(): void
  loadWorkImports(): Promise<void>
  findWorkImport(peerId: string, remoteId: string, kind: string, localIds: Set<string>): WorkImport | undefined
  workImportOf(localId: string): WorkImport | undefined
  recordWorkImport(record: WorkImport): Promise<void>
  removeWorkImport(localId: string): Promise<void>
  cloneWork(request: WorkCloneRequest<K>): Promise<WorkCloneAnswer>
  /** The group "来自{alias}", appended to `groups` when missing. */
  originGroup<G extends WorkGroup>(groups: G[], alias: string, factory: (name: string) => G): G
  /** `ShareLinkButton`: v-model:shared (or v-model), disabled, title. */
  ShareLinkButton: Component
  /** `LanWorkList`: variant, items, refreshing, atLimit; emits refresh and add. */
  LanWorkList: Component
  /** `LanWorkEditOverlay`: open; emits close and confirm. */
  LanWorkEditOverlay: Component
  /** `LanWorkCloneOverlay`: open, name, alias; emits copy, overwrite and close. */
  LanWorkCloneOverlay: Component
}

/** The LAN work exchange as the grid uses it. */
export interface GridLanWork extends LanWorkSeam<'grid-row'> {
  rowFromClone(answer: WorkCloneAnswer, mode: CloneMode, overwriteId: string | undefined, names: string[], catalog: ModelCatalog): GridRow
}

const lanWork = shallowRef<GridLanWork | null>(null)

/** The LAN work exchange plugs itself in (null takes it out again). */
export function provideGridLanWork(impl: GridLanWork | null): void {
  lanWork.value = impl
}

/** The plugged-in LAN work exchange, if any (reactive). */
export const gridLanWork = computed(() => lanWork.value)

/** Props of the dialog that saves a row or a canvas graph as a template pack. */
export type SaveTemplateProps = {
  open: boolean
  styles: unknown[]
  covers: { kind: 'image'; path: string; mimeType: string }[]
  defaultName: string
} & (
  | { source: 'grid'; row: GridRow }
  /** A graph with the context its nodes read and its last run, whose pictures are the cover candidates. */
  | { source: 'canvas'; doc: Graph; ctx: NodeContext; lastRun: GraphRun | null; originId: string; originName: string }
  /** A finished studio shot: its settings as a draft, its id and a name. */
  | { source: 'studio'; draft: StudioDraft; originId: string; originName: string }
)

const saveTemplate = shallowRef<Component | null>(null)

/** The templates area plugs in its `SaveTemplateOverlay` (props as above; emits close and saved). */
export function provideSaveTemplateOverlay(component: Component | null): void {
  saveTemplate.value = component
}

export const saveTemplateOverlay = computed(() => saveTemplate.value)
