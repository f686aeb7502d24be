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

export interface CloneRequest {
  peerId: string
  kind: 'grid-row'
  remoteId: string
  mode: CloneMode
  overwriteLocalId?: string
}

export interface CloneAnswer {
  kind: string
  row?: unknown
  origin: { peerId: string; remoteId: string; alias: string }
}

/** The LAN work exchange as the grid uses it. */
export interface GridLanWork {
  isEditLocked(id: string, shared: boolean): boolean
  confirmEdit(id: string): void
  forgetEdit(id: string): void
  /** Colleagues' works of that kind, newest first (reactive). */
  workItems(kind: 'grid-row'): WorkItem[]
  /** True while a refresh runs (reactive). */
  workRefreshing(): boolean
  loadWorkCatalog(): Promise<void>
  refreshWork(): Promise<void>
  loadWorkImports(): Promise<void>
  findWorkImport(peerId: string, remoteId: string, kind: string, localIds: Set<string>): WorkImport | undefined
  workImportOf(localId: string): WorkImport | undefined
  recordWorkImport(record: WorkImport): Promise<void>
  removeWorkImport(localId: string): Promise<void>
  cloneWork(request: CloneRequest): Promise<CloneAnswer>
  /** The group "来自{alias}", appended to `groups` when missing. */
  originGroup(groups: GridGroup[], alias: string, factory: (name: string) => GridGroup): GridGroup
  rowFromClone(answer: CloneAnswer, mode: CloneMode, overwriteId: string | undefined, names: string[], catalog: ModelCatalog): GridRow
  /** `ShareLinkButton`: v-model:shared, disabled, title. */
  ShareLinkButton: Component
  /** `LanWorkList`: variant, items, refreshing; emits refresh and add. */
  LanWorkList: Component
  /** `LanWorkEditOverlay`: open; emits close and confirm. */
  LanWorkEditOverlay: Component
  /** `LanWorkCloneOverlay`: open, name, alias; emits copy, overwrite and close. */
  LanWorkCloneOverlay: Component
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
