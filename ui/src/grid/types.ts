// Shapes of the grid: groups of rows, each a strip of twelve cells.

export type ModuleType = 'input' | 'ai' | 'output' | 'empty'

export type ModuleKey =
  | 'text-input-single'
  | 'text-input-multi'
  | 'image-upload-single'
  | 'image-upload-multi'
  | 'file-upload-single'
  | 'file-upload-multi'
  | 'video-upload-single'
  | 'video-upload-multi'
  | 'style-select'
  | 'ai-image-generation'
  | 'output-image'
  | 'ai-text-generation'
  | 'output-text'

/** A module key as stored in a cell: empty for an unconfigured cell. */
export type CellKey = ModuleKey | ''

export type OutputMode = 'multiple' | 'single'

export type RowStatus = 'idle' | 'queued' | 'running' | 'succeeded' | 'failed' | 'cancelled'

/** One file of a cell: an upload, a dropped text, or a produced image. */
export interface GridMediaFile {
  name: string
  /** A "data:" or "blob:" URL; empty when the file lies on disk. */
  dataUrl: string
  /** Absolute path of the file in the data directory. */
  path?: string
  mimeType?: string
  /** The content of a text file or of dropped text. */
  text?: string
}

export interface GridCell {
  id: string
  cellIndex: number
  moduleKey: CellKey
  moduleName: string
  moduleType: ModuleType
  vendor: string
  model: string
  aspectRatio: string
  imageResolution: string
  imageQuality: string
  inputSources: number[]
  outputMode: OutputMode
  inputData: string[]
  mediaFiles: GridMediaFile[]
  styleId: string
}

export interface RowImage {
  path: string
  createdAt: number
  name?: string
}

export interface GridGroup {
  id: string
  name: string
  shared: boolean
  collapsed: boolean
}

export interface GridRow {
  id: string
  name: string
  groupId: string
  shared: boolean
  imageHistory: RowImage[]
  cells: GridCell[]
  // Held in memory only, never written:
  status: RowStatus
  error?: string
  queueTaskId?: string
  activeAiIndex?: number | null
  completedAiIndexes?: number[]
  failedAiIndex?: number | null
}

/** What the grid keeps in memory: groups in display order, one flat row list. */
export interface GridState {
  groups: GridGroup[]
  rows: GridRow[]
}

/** A media file as written into tasks.json. */
export interface StoredMediaFile {
  name: string
  dataUrl: string
  path?: string
  mimeType?: string
  text?: string
}

export interface StoredCell extends Omit<GridCell, 'mediaFiles'> {
  mediaFiles: StoredMediaFile[]
}

export interface StoredRow {
  id: string
  name: string
  groupId: string
  shared: boolean
  imageHistory: RowImage[]
  cells: StoredCell[]
}

/** The value stored in tasks.json. */
export interface TasksFile {
  version: 3
  groups: GridGroup[]
  rows: StoredRow[]
}
