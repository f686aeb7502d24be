// graphs.json and graph-runs.json: read with repair, written whole with their cuts.

import { errorText, invokeCommand, makeId } from '../bridge'
import { cutOutputs, jsonCopy } from './values'
import type { EdgeRecord, Graph, GraphGroup, GraphRun, GraphsFile, NodeRecord, NodeRunState, Outputs, RunStatus } from './types'

export const GRAPHS_FILE = 'graphs.json'
export const RUNS_FILE = 'graph-runs.json'
export const MAX_GRAPHS = 50
export const MAX_RUNS = 50
export const DEFAULT_GROUP_NAME = '默认分组'
export const UNNAMED_GROUP = '未命名分组'
export const DEFAULT_GRAPH_NAME = '未命名画布'
export const BROKEN_GRAPHS_TEXT = '画布数据结构不对'
export const UNFINISHED_RUN_TEXT = '上次运行没有收尾'

/** The default configuration of a node type, or undefined for a type the registry does not know. */
export type DefaultConfigLookup = (type: string) => Record<string, unknown> | undefined

export type LoadGraphsResult =
  | { state: 'ok'; store: GraphsFile }
  | { state: 'missing' }
  | { state: 'broken'; reason: string }

type Json = Record<string, unknown>

function isObject(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function num(value: unknown, fallback: number): number {
  return typeof value === 'number' && !Number.isNaN(value) ? value : fallback
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value)
}

function trimmedText(value: unknown): string {
  return typeof value === 'string' ? value.trim() : ''
}

function nonEmptyText(value: unknown): value is string {
  return typeof value === 'string' && value !== ''
}

export function newGroup(name = DEFAULT_GROUP_NAME): GraphGroup {
  return { id: makeId('group'), name, shared: false, collapsed: false }
}

/** The group record other subsystems create for the canvas. */
export const makeCanvasGroup = newGroup

export function newGraph(name = DEFAULT_GRAPH_NAME, groupId = ''): Graph {
  const now = Date.now()
  return {
    version: 1,
    id: makeId('graph'),
    name,
    groupId,
    shared: false,
    createdAt: now,
    updatedAt: now,
    viewport: { x: 0, y: 0, zoom: 1 },
    nodes: [],
    edges: [],
  }
}

export function canAddGraph(file: Pick<GraphsFile, 'graphs'>): boolean {
  return file.graphs.length < MAX_GRAPHS
}

/**
 * Repairs a node list and an edge list: nodes need a unique id and a type, get
 * their type's default configuration under the stored one; edges need a unique
 * id and two ends on kept nodes.
 */
export function normalizeNodesAndEdges(
  nodes: unknown,
  edges: unknown,
  defaults: DefaultConfigLookup = () => undefined,
): { nodes: NodeRecord[]; edges: EdgeRecord[] } {
  const keptNodes: NodeRecord[] = []
  const seen = new Set<string>()
  for (const entry of Array.isArray(nodes) ? nodes : []) {
    if (!isObject(entry)) continue
    const id = trimmedText(entry.id)
    const type = trimmedText(entry.type)
    if (id === '' || type === '' || seen.has(id)) continue
    seen.add(id)
    const p = entry.position
    const position = isObject(p) && isFiniteNumber(p.x) && isFiniteNumber(p.y) ? { x: p.x, y: p.y } : { x: 0, y: 0 }
    const stored = isObject(entry.config) ? entry.config : {}
    const base = defaults(type)
    const config = base ? { ...base, ...jsonCopy(stored) } : jsonCopy(stored)
    const node: NodeRecord = { id, type, position, config }
    if (typeof entry.title === 'string' && entry.title.trim() !== '') node.title = entry.title
    if (entry.bypass === true) node.bypass = true
    keptNodes.push(node)
  }
  const keptEdges: EdgeRecord[] = []
  const edgeIds = new Set<string>()
  for (const entry of Array.isArray(edges) ? edges : []) {
    if (!isObject(entry)) continue
    const id = trimmedText(entry.id)
    if (id === '' || edgeIds.has(id)) continue
    const from = entry.from
    const to = entry.to
    if (!isObject(from) || !isObject(to)) continue
    if (!nonEmptyText(from.node) || !nonEmptyText(from.port) || !nonEmptyText(to.node) || !nonEmptyText(to.port)) continue
    if (!seen.has(from.node) || !seen.has(to.node)) continue
    edgeIds.add(id)
    keptEdges.push({ id, from: { node: from.node, port: from.port }, to: { node: to.node, port: to.port } })
  }
  return { nodes: keptNodes, edges: keptEdges }
}

function repairGraph(entry: unknown, defaults: DefaultConfigLookup): Graph | undefined {
  if (!isObject(entry) || typeof entry.id !== 'string' || !Array.isArray(entry.nodes) || !Array.isArray(entry.edges)) return undefined
  const viewport = isObject(entry.viewport) ? entry.viewport : {}
  const { nodes, edges } = normalizeNodesAndEdges(entry.nodes, entry.edges, defaults)
  return {
    version: 1,
    id: entry.id,
    name: typeof entry.name === 'string' ? entry.name : DEFAULT_GRAPH_NAME,
    groupId: typeof entry.groupId === 'string' ? entry.groupId : '',
    shared: entry.shared === true,
    createdAt: num(entry.createdAt, 0),
    updatedAt: num(entry.updatedAt, 0),
    viewport: { x: num(viewport.x, 0), y: num(viewport.y, 0), zoom: num(viewport.zoom, 1) },
    nodes,
    edges,
  }
}

function repairGroups(value: unknown): GraphGroup[] {
  const groups: GraphGroup[] = []
  for (const entry of Array.isArray(value) ? value : []) {
    if (!isObject(entry) || typeof entry.id !== 'string') continue
    const name = trimmedText(entry.name)
    groups.push({ id: entry.id, name: name || UNNAMED_GROUP, shared: entry.shared === true, collapsed: entry.collapsed === true })
  }
  return groups
}

function fixGroupIds(graphs: Graph[], groups: GraphGroup[]): void {
  const ids = new Set(groups.map((g) => g.id))
  for (const graph of graphs) if (graph.groupId === '' || !ids.has(graph.groupId)) graph.groupId = groups[0]!.id
}

/** The repaired document, or undefined when it cannot be repaired. */
export function repairGraphsFile(value: unknown, defaults: DefaultConfigLookup = () => undefined): GraphsFile | undefined {
  if (!isObject(value) || !Array.isArray(value.graphs)) return undefined
  const graphs = value.graphs.flatMap((g) => repairGraph(g, defaults) ?? [])
  if (graphs.length === 0) return undefined
  const groups = repairGroups(value.groups)
  if (groups.length === 0) groups.push(newGroup())
  fixGroupIds(graphs, groups)
  const current = typeof value.currentId === 'string' && graphs.some((g) => g.id === value.currentId) ? value.currentId : graphs[0]!.id
  return { version: 2, currentId: current, groups, graphs }
}

export async function loadGraphs(defaults: DefaultConfigLookup = () => undefined): Promise<LoadGraphsResult> {
  let value: unknown
  try {
    value = await invokeCommand('read_data_json', { fileName: GRAPHS_FILE })
  } catch (error) {
    return { state: 'broken', reason: errorText(error) }
  }
  if (value === null) return { state: 'missing' }
  const store = repairGraphsFile(value, defaults)
  return store ? { state: 'ok', store } : { state: 'broken', reason: BROKEN_GRAPHS_TEXT }
}

/** Puts a copy of graphs.json aside; answers the copy's file name, or nothing when that fails. */
export async function backupGraphs(): Promise<string | undefined> {
  try {
    const name = await invokeCommand<unknown>('backup_data_file', { fileName: GRAPHS_FILE })
    return typeof name === 'string' ? name : undefined
  } catch {
    return undefined
  }
}

/** The document as written: a group always, at most 50 graphs, every graph in a known group. */
export function graphsFileForWriting(file: GraphsFile): GraphsFile {
  const groups = file.groups.length > 0 ? file.groups.map((g) => ({ ...g })) : [newGroup()]
  const graphs = file.graphs.slice(0, MAX_GRAPHS).map((g) => ({ ...g, shared: g.shared === true }))
  fixGroupIds(graphs, groups)
  return { version: 2, currentId: file.currentId, groups, graphs }
}

export async function saveGraphs(file: GraphsFile): Promise<void> {
  try {
    await invokeCommand('write_data_json', { fileName: GRAPHS_FILE, value: graphsFileForWriting(file) })
  } catch (error) {
    throw new Error(errorText(error))
  }
}

// ---------------------------------------------------------------------------
// Run records

const STORED_RUN_STATUSES: ReadonlySet<string> = new Set(['succeeded', 'failed', 'cancelled'])

function repairNodeState(value: unknown): NodeRunState | undefined {
  if (!isObject(value) || typeof value.status !== 'string') return undefined
  const state = { status: value.status } as NodeRunState
  if (isFiniteNumber(value.startedAt)) state.startedAt = value.startedAt
  if (isFiniteNumber(value.finishedAt)) state.finishedAt = value.finishedAt
  if (isFiniteNumber(value.fanOut)) state.fanOut = value.fanOut
  if (typeof value.error === 'string') state.error = value.error
  if (typeof value.inputHash === 'string') state.inputHash = value.inputHash
  if (typeof value.progress === 'string') state.progress = value.progress
  if (Array.isArray(value.notes)) state.notes = value.notes.filter((n): n is string => typeof n === 'string')
  if (isObject(value.outputs)) state.outputs = value.outputs as Outputs
  if (state.status === 'running') {
    state.status = 'cancelled'
    if (state.error === undefined) state.error = UNFINISHED_RUN_TEXT
  }
  return state
}

function repairRun(value: unknown): GraphRun | undefined {
  if (!isObject(value)) return undefined
  if (typeof value.id !== 'string' || value.id === '' || typeof value.graphId !== 'string') return undefined
  if (!isFiniteNumber(value.startedAt) || !isObject(value.nodes)) return undefined
  const status = (STORED_RUN_STATUSES.has(String(value.status)) ? value.status : 'cancelled') as RunStatus
  const nodes: Record<string, NodeRunState> = {}
  for (const [id, entry] of Object.entries(value.nodes)) {
    const state = repairNodeState(entry)
    if (state) nodes[id] = state
  }
  const run: GraphRun = {
    id: value.id,
    graphId: value.graphId,
    graphName: typeof value.graphName === 'string' ? value.graphName : '',
    startedAt: value.startedAt,
    status,
    nodes,
  }
  if (isFiniteNumber(value.finishedAt)) run.finishedAt = value.finishedAt
  if (isObject(value.scope)) run.scope = value.scope as unknown as GraphRun['scope']
  return run
}

export function repairRuns(value: unknown): GraphRun[] {
  if (!isObject(value) || !Array.isArray(value.items)) return []
  return value.items.flatMap((item) => repairRun(item) ?? [])
}

/** The stored run records; any failure to read counts as none. */
export async function loadRuns(): Promise<GraphRun[]> {
  try {
    return repairRuns(await invokeCommand('read_data_json', { fileName: RUNS_FILE }))
  } catch {
    return []
  }
}

function runForWriting(run: GraphRun): GraphRun {
  const nodes: Record<string, NodeRunState> = {}
  for (const [id, state] of Object.entries(run.nodes)) {
    nodes[id] = state.outputs ? { ...state, outputs: cutOutputs(state.outputs) } : state
  }
  return { ...run, nodes }
}

export async function saveRuns(runs: GraphRun[]): Promise<void> {
  try {
    await invokeCommand('write_data_json', { fileName: RUNS_FILE, value: { version: 1, items: runs.slice(0, MAX_RUNS).map(runForWriting) } })
  } catch (error) {
    throw new Error(errorText(error))
  }
}
