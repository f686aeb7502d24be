// Records of canvas workflows: the graphs document, run records and the values
// that flow over ports while a workflow runs.

export type NodeCategory = 'input' | 'ai' | 'process' | 'logic' | 'note' | 'output' | 'composite'

export interface Viewport {
  x: number
  y: number
  zoom: number
}

export interface NodeRecord {
  id: string
  type: string
  position: { x: number; y: number }
  config: Record<string, unknown>
  /** A user title; absent means the type's label. */
  title?: string
  /** Present (and true) only when the node is bypassed. */
  bypass?: true
}

export interface PortRef {
  node: string
  port: string
}

export interface EdgeRecord {
  id: string
  from: PortRef
  to: PortRef
}

export interface Graph {
  version: 1
  id: string
  name: string
  groupId: string
  shared: boolean
  createdAt: number
  updatedAt: number
  viewport: Viewport
  nodes: NodeRecord[]
  edges: EdgeRecord[]
}

export interface GraphGroup {
  id: string
  name: string
  shared: boolean
  collapsed: boolean
}

export interface GraphsFile {
  version: 2
  currentId: string
  groups: GraphGroup[]
  graphs: Graph[]
}

// ---------------------------------------------------------------------------
// Values

export interface TextItem {
  kind: 'text'
  value: string
}

export interface ImageItem {
  kind: 'image'
  path: string
  mimeType: string
}

export interface StyleItem {
  kind: 'style'
  id: string
  name: string
  prefix?: string
  suffix?: string
}

export type PortItem = TextItem | ImageItem | StyleItem
/** One item or a list of items; null or an empty list is absent. */
export type PortValue = PortItem | PortItem[] | null
export type Outputs = Record<string, PortValue>

export type PortType = 'text' | 'image' | 'style' | 'same' | 'any'

export interface PortSpec {
  id: string
  label: string
  type: PortType
  list?: boolean
  required?: boolean
}

export interface NodePorts {
  inputs: PortSpec[]
  outputs: PortSpec[]
}

// ---------------------------------------------------------------------------
// Runs

export type NodeStatus =
  | 'waiting'
  | 'queued'
  | 'running'
  | 'paused'
  | 'succeeded'
  | 'cached'
  | 'failed'
  | 'skipped'
  | 'cancelled'

export type RunStatus = 'running' | 'succeeded' | 'failed' | 'cancelled'

export interface NodeRunState {
  status: NodeStatus
  startedAt?: number
  finishedAt?: number
  error?: string
  fanOut?: number
  inputHash?: string
  progress?: string
  notes?: string[]
  outputs?: Outputs
}

export interface RunScope {
  mode: 'all' | 'only' | 'upto'
  nodeIds: string[]
}

export interface GraphRun {
  id: string
  graphId: string
  graphName: string
  startedAt: number
  finishedAt?: number
  status: RunStatus
  nodes: Record<string, NodeRunState>
  scope?: RunScope
}

export const FINAL_STATUSES: ReadonlySet<NodeStatus> = new Set(['succeeded', 'cached', 'failed', 'skipped', 'cancelled'])

const STATUS_LABELS: Record<string, string> = {
  idle: '未跑',
  waiting: '等待',
  queued: '排队',
  running: '进行中',
  paused: '等确认',
  cached: '缓存',
  succeeded: '成功',
  failed: '失败',
  skipped: '跳过',
  cancelled: '已取消',
}

/** The label shown for a node or run status; an unknown status shows as itself. */
export function statusLabel(status: string): string {
  return Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status]! : status
}

/** A node failed after producing some outputs; they are kept in its state. */
export class NodePartialError extends Error {
  override readonly name = 'NodePartialError'
  readonly partialOutputs: Outputs
  constructor(message: string, partialOutputs: Outputs) {
    super(message)
    this.partialOutputs = partialOutputs
  }
}

export function isNodePartialError(error: unknown): error is NodePartialError {
  return (
    error instanceof Error &&
    error.name === 'NodePartialError' &&
    typeof (error as { partialOutputs?: unknown }).partialOutputs === 'object' &&
    (error as { partialOutputs?: unknown }).partialOutputs !== null
  )
}
