// The canvas document store: graphs.json in memory with groups, graphs, the
// current graph, the selection, per-graph undo and redo, and debounced saving.

import { computed, reactive } from 'vue'
import { makeId } from '../../bridge'
import { listVendors, modelsOf } from '../../catalog/models'
import type { ModelCatalog, ModelEntry, ModelMode } from '../../catalog/types'
import { fitImageChoice, imageParamsFor } from '../../image-params'
import { showError } from '../../widgets/toast'
import {
  DEFAULT_GRAPH_NAME,
  MAX_GRAPHS,
  UNNAMED_GROUP,
  backupGraphs,
  loadGraphs,
  newGraph,
  newGroup,
  normalizeNodesAndEdges,
  saveGraphs,
} from '../documents'
import { snap } from '../layout'
import { defaultConfigOf, nodeDefinition, type NodeConfig, type NodeContext } from '../registry'
import type { EdgeRecord, Graph, GraphsFile, NodeRecord, PortRef, Viewport } from '../types'
import { jsonCopy } from '../values'

export const SAVE_DELAY_MS = 500
export const VIEWPORT_SAVE_DELAY_MS = 1500
export const UNDO_LIMIT = 50
export const COALESCE_MS = 800
export const SAVE_ERROR_GAP_MS = 10_000
export const GROUP_NAME_MAX = 24
export const GRAPH_NAME_MAX = 30

export const SAMPLE_PROMPT = '一只橘色的猫坐在窗台上，午后的光'
export const SAVE_FAILED_TEXT = (message: string) => `画布保存失败：${message}`
export const BACKED_UP_TEXT = (name: string) => `画布数据读不出来，原文件已备份为 ${name}，先放了一张示例画布`
export const NOT_BACKED_UP_TEXT = '画布数据读不出来，也没能备份，这次的改动不会保存，请重启软件再试'

export interface Snapshot {
  nodes: NodeRecord[]
  edges: EdgeRecord[]
  name: string
}

export interface UndoHistory {
  past: Snapshot[]
  future: Snapshot[]
}

export interface Clip {
  nodes: NodeRecord[]
  edges: EdgeRecord[]
}

export interface DocumentStoreDeps {
  load?: typeof loadGraphs
  save?: (file: GraphsFile) => Promise<void>
  backup?: () => Promise<string | undefined>
  notify?: (message: string) => void
}

const IMAGE_VENDORS = ['google', 'gpt']
const TEXT_VENDORS = ['gpt', 'google']

/** The model new AI nodes get: a preferred vendor's first model of the kind, else the catalog's first vendor's. */
export function defaultModel(catalog: ModelCatalog, mode: ModelMode): ModelEntry | undefined {
  const preferred = mode === 'image' ? IMAGE_VENDORS : TEXT_VENDORS
  for (const vendor of preferred) {
    const first = modelsOf(catalog, vendor, mode)[0]
    if (first) return first
  }
  for (const vendor of listVendors(catalog)) {
    const first = modelsOf(catalog, vendor.id, mode)[0]
    if (first) return first
  }
  return undefined
}

/** The configuration of a new node of that type. */
export function newNodeConfig(type: string, catalog: ModelCatalog): NodeConfig {
  const config: NodeConfig = defaultConfigOf(type) ?? {}
  if (type === 'ai.image') {
    const model = defaultModel(catalog, 'image')
    if (model) {
      Object.assign(config, { vendor: model.vendor, model: model.id })
      Object.assign(config, fitImageChoice(config as { aspectRatio?: string }, imageParamsFor(model)))
    }
    config.count = 1
  } else if (type === 'ai.text') {
    const model = defaultModel(catalog, 'text')
    if (model) Object.assign(config, { vendor: model.vendor, model: model.id })
  }
  return config
}

/** The graph a new user finds: a text prompt into an image model into a preview. */
export function sampleGraph(groupId: string, catalog: ModelCatalog): Graph {
  const graph = newGraph(DEFAULT_GRAPH_NAME, groupId)
  const text: NodeRecord = {
    id: makeId('n'),
    type: 'input.text',
    position: { x: 40, y: 120 },
    config: { ...(defaultConfigOf('input.text') ?? {}), value: SAMPLE_PROMPT, multiline: false },
  }
  const image: NodeRecord = {
    id: makeId('n'),
    type: 'ai.image',
    position: { x: 340, y: 100 },
    config: { ...newNodeConfig('ai.image', catalog), aspectRatio: '1:1', imageResolution: '2K', count: 1, concurrency: 2 },
  }
  const preview: NodeRecord = { id: makeId('n'), type: 'output.preview', position: { x: 640, y: 120 }, config: defaultConfigOf('output.preview') ?? {} }
  graph.nodes = [text, image, preview]
  graph.edges = [
    { id: makeId('e'), from: { node: text.id, port: 'text' }, to: { node: image.id, port: 'prompt' } },
    { id: makeId('e'), from: { node: image.id, port: 'image' }, to: { node: preview.id, port: 'value' } },
  ]
  return graph
}

function cutName(name: string, max: number): string {
  return [...name.trim()].slice(0, max).join('')
}

export type CanvasDocumentStore = ReturnType<typeof createDocumentStore>

export function createDocumentStore(deps: DocumentStoreDeps = {}) {
  const load = deps.load ?? loadGraphs
  const save = deps.save ?? saveGraphs
  const backup = deps.backup ?? backupGraphs
  const notify = deps.notify ?? showError

  const state = reactive({
    store: { version: 2, currentId: '', groups: [], graphs: [] } as GraphsFile,
    selectedIds: [] as string[],
    selectedEdgeIds: [] as string[],
    dragPositions: {} as Record<string, { x: number; y: number }>,
    ready: false,
    histories: {} as Record<string, UndoHistory>,
    /** Bumped on every change of undo state, so `canUndo` and `canRedo` stay reactive. */
    historyTick: 0,
  })

  let saveTimer: ReturnType<typeof setTimeout> | null = null
  let viewportTimer: ReturnType<typeof setTimeout> | null = null
  let inFlight: Promise<void> | null = null
  let savingDisabled = false
  let lastErrorAt = -Infinity
  let lastKey = ''
  let lastKeyAt = 0
  let pendingDrag: { graphId: string; snapshot: Snapshot } | null = null

  const current = computed<Graph | undefined>(
    () => state.store.graphs.find((g) => g.id === state.store.currentId) ?? state.store.graphs[0],
  )

  // ---- saving

  async function writeNow(): Promise<void> {
    if (savingDisabled) return
    if (inFlight) await inFlight.catch(() => undefined)
    const attempt = (async () => {
      try {
        await save(jsonCopy(state.store))
      } catch (error) {
        const now = Date.now()
        if (now - lastErrorAt >= SAVE_ERROR_GAP_MS) {
          lastErrorAt = now
          notify(SAVE_FAILED_TEXT(error instanceof Error ? error.message : String(error)))
        }
      }
    })()
    inFlight = attempt
    try {
      await attempt
    } finally {
      if (inFlight === attempt) inFlight = null
    }
  }

  function persist(delay = SAVE_DELAY_MS): void {
    if (savingDisabled) return
    if (saveTimer !== null) clearTimeout(saveTimer)
    saveTimer = setTimeout(() => {
      saveTimer = null
      void writeNow()
    }, delay)
  }

  async function flush(): Promise<void> {
    const pending = saveTimer !== null || viewportTimer !== null
    if (saveTimer !== null) clearTimeout(saveTimer)
    if (viewportTimer !== null) clearTimeout(viewportTimer)
    saveTimer = null
    viewportTimer = null
    if (inFlight) await inFlight.catch(() => undefined)
    if (pending) await writeNow()
  }

  function dirty(): boolean {
    return saveTimer !== null || viewportTimer !== null || inFlight !== null
  }

  // ---- loading

  async function loadStore(ctx: Pick<NodeContext, 'catalog'>): Promise<void> {
    const result = await load(defaultConfigOf)
    if (result.state === 'ok') {
      state.store = result.store
    } else {
      if (result.state === 'broken') {
        const name = await backup()
        if (name) notify(BACKED_UP_TEXT(name))
        else {
          savingDisabled = true
          notify(NOT_BACKED_UP_TEXT)
        }
      }
      const group = newGroup()
      const graph = sampleGraph(group.id, ctx.catalog)
      state.store = { version: 2, currentId: graph.id, groups: [group], graphs: [graph] }
    }
    if (!savingDisabled) await writeNow()
    state.ready = true
  }

  // ---- undo

  function historyOf(id: string): UndoHistory {
    return (state.histories[id] ??= { past: [], future: [] })
  }

  function snapshotOf(graph: Graph): Snapshot {
    return { nodes: jsonCopy(graph.nodes), edges: jsonCopy(graph.edges), name: graph.name }
  }

  function pushSnapshot(graphId: string, snapshot: Snapshot): void {
    const history = historyOf(graphId)
    history.past.push(snapshot)
    if (history.past.length > UNDO_LIMIT) history.past.splice(0, history.past.length - UNDO_LIMIT)
    history.future = []
    state.historyTick++
  }

  /** Records the state before an undoable edit; edits with the same key close together make one step. */
  function beforeEdit(graph: Graph, key?: string): void {
    const now = Date.now()
    if (key !== undefined && key === lastKey && now - lastKeyAt < COALESCE_MS) {
      lastKeyAt = now
      return
    }
    lastKey = key ?? ''
    lastKeyAt = now
    pushSnapshot(graph.id, snapshotOf(graph))
  }

  function touch(graph: Graph): void {
    graph.updatedAt = Date.now()
    persist(SAVE_DELAY_MS)
  }

  function restore(graph: Graph, snapshot: Snapshot): void {
    graph.nodes = snapshot.nodes
    graph.edges = snapshot.edges
    graph.name = snapshot.name
    const nodeIds = new Set(graph.nodes.map((n) => n.id))
    const edgeIds = new Set(graph.edges.map((e) => e.id))
    state.selectedIds = state.selectedIds.filter((id) => nodeIds.has(id))
    state.selectedEdgeIds = state.selectedEdgeIds.filter((id) => edgeIds.has(id))
    state.dragPositions = {}
    lastKey = ''
    touch(graph)
  }

  function undo(): void {
    const graph = current.value
    if (!graph) return
    const history = historyOf(graph.id)
    const snapshot = history.past.pop()
    if (!snapshot) return
    history.future.push(snapshotOf(graph))
    state.historyTick++
    restore(graph, snapshot)
  }

  function redo(): void {
    const graph = current.value
    if (!graph) return
    const history = historyOf(graph.id)
    const snapshot = history.future.pop()
    if (!snapshot) return
    history.past.push(snapshotOf(graph))
    state.historyTick++
    restore(graph, snapshot)
  }

  function canUndo(): boolean {
    void state.historyTick
    const graph = current.value
    return graph !== undefined && (state.histories[graph.id]?.past.length ?? 0) > 0
  }

  function canRedo(): boolean {
    void state.historyTick
    const graph = current.value
    return graph !== undefined && (state.histories[graph.id]?.future.length ?? 0) > 0
  }

  /** Runs an undoable edit of the current graph. */
  function edit(change: (graph: Graph) => void, key?: string): void {
    const graph = current.value
    if (!graph) return
    beforeEdit(graph, key)
    change(graph)
    touch(graph)
  }

  // ---- graph and group operations

  function clearSelection(): void {
    state.selectedIds = []
    state.selectedEdgeIds = []
    state.dragPositions = {}
  }

  function selectGraph(id: string): void {
    if (!state.store.graphs.some((g) => g.id === id)) return
    state.store.currentId = id
    clearSelection()
    persist(0)
  }

  function addGroup(name = ''): string {
    const group = newGroup(cutName(name, GROUP_NAME_MAX) || UNNAMED_GROUP)
    state.store.groups.push(group)
    persist()
    return group.id
  }

  function renameGroup(id: string, name: string): void {
    const group = state.store.groups.find((g) => g.id === id)
    const next = cutName(name, GROUP_NAME_MAX)
    if (!group || next === '') return
    group.name = next
    persist()
  }

  function toggleGroupFold(id: string): void {
    const group = state.store.groups.find((g) => g.id === id)
    if (!group) return
    group.collapsed = !group.collapsed
    persist()
  }

  function setGroupShared(id: string, flag: boolean): void {
    const group = state.store.groups.find((g) => g.id === id)
    if (!group) return
    group.shared = flag
    persist()
  }

  function graphsInGroup(groupId: string): Graph[] {
    return state.store.graphs.filter((g) => g.groupId === groupId)
  }

  function ensureAGraph(): void {
    if (state.store.graphs.length > 0) return
    const graph = newGraph(DEFAULT_GRAPH_NAME, state.store.groups[0]?.id ?? '')
    state.store.graphs.push(graph)
    state.store.currentId = graph.id
  }

  function removeGroup(id: string): string[] {
    if (state.store.groups.length <= 1) return []
    const index = state.store.groups.findIndex((g) => g.id === id)
    if (index < 0) return []
    const removed = graphsInGroup(id).map((g) => g.id)
    const currentRemoved = removed.includes(current.value?.id ?? '')
    state.store.groups.splice(index, 1)
    state.store.graphs = state.store.graphs.filter((g) => g.groupId !== id)
    for (const graphId of removed) delete state.histories[graphId]
    if (currentRemoved) {
      clearSelection()
      state.store.currentId = state.store.graphs[0]?.id ?? ''
    }
    ensureAGraph()
    persist()
    return removed
  }

  function addGraph(ctx?: unknown, groupId?: string): Graph | undefined {
    void ctx
    if (state.store.graphs.length >= MAX_GRAPHS) return undefined
    const group =
      state.store.groups.find((g) => g.id === groupId) ??
      state.store.groups.find((g) => g.id === current.value?.groupId) ??
      state.store.groups[0]
    const graph = newGraph(DEFAULT_GRAPH_NAME, group?.id ?? '')
    state.store.graphs.push(graph)
    state.store.currentId = graph.id
    clearSelection()
    persist()
    return state.store.graphs[state.store.graphs.length - 1]
  }

  function renameGraph(name: string, id?: string): void {
    const graph = id === undefined ? current.value : state.store.graphs.find((g) => g.id === id)
    if (!graph) return
    const next = cutName(name, GRAPH_NAME_MAX)
    if (next === '' || next === graph.name) return
    if (graph.id === current.value?.id) beforeEdit(graph, `rename:${graph.id}`)
    graph.name = next
    touch(graph)
  }

  function duplicateGraph(id?: string): Graph | undefined {
    const source = id === undefined ? current.value : state.store.graphs.find((g) => g.id === id)
    if (!source || state.store.graphs.length >= MAX_GRAPHS) return undefined
    const now = Date.now()
    const copy: Graph = { ...jsonCopy(source), id: makeId('graph'), name: `${source.name} 副本`, shared: false, createdAt: now, updatedAt: now }
    const index = state.store.graphs.findIndex((g) => g.id === source.id)
    state.store.graphs.splice(index + 1, 0, copy)
    state.store.currentId = copy.id
    clearSelection()
    persist()
    return state.store.graphs[index + 1]
  }

  function moveGraph(id: string, groupId: string): void {
    const graph = state.store.graphs.find((g) => g.id === id)
    if (!graph || graph.groupId === groupId || !state.store.groups.some((g) => g.id === groupId)) return
    graph.groupId = groupId
    graph.updatedAt = Date.now()
    persist()
  }

  function setGraphShared(id: string, flag: boolean): void {
    const graph = state.store.graphs.find((g) => g.id === id)
    if (!graph) return
    graph.shared = flag
    persist()
  }

  function importGraph(graph: Graph, groupId: string): Graph {
    const { nodes, edges } = normalizeNodesAndEdges(graph.nodes, graph.edges, defaultConfigOf)
    const imported: Graph = { ...jsonCopy(graph), nodes, edges, groupId, shared: false }
    const index = state.store.graphs.findIndex((g) => g.id === imported.id)
    if (index >= 0) state.store.graphs.splice(index, 1, imported)
    else state.store.graphs.push(imported)
    delete state.histories[imported.id]
    state.store.currentId = imported.id
    clearSelection()
    persist(0)
    return state.store.graphs.find((g) => g.id === imported.id)!
  }

  function removeGraph(id?: string): string | undefined {
    const graph = id === undefined ? current.value : state.store.graphs.find((g) => g.id === id)
    if (!graph) return undefined
    const wasCurrent = graph.id === current.value?.id
    const siblings = graphsInGroup(graph.groupId)
    const place = siblings.findIndex((g) => g.id === graph.id)
    state.store.graphs = state.store.graphs.filter((g) => g.id !== graph.id)
    delete state.histories[graph.id]
    if (wasCurrent) {
      const rest = siblings.filter((g) => g.id !== graph.id)
      const next = rest[place] ?? rest[place - 1] ?? state.store.graphs[0]
      state.store.currentId = next?.id ?? ''
    }
    clearSelection()
    ensureAGraph()
    persist()
    return graph.id
  }

  // ---- edits of the current graph

  function addNode(type: string, position: { x: number; y: number }, ctx: Pick<NodeContext, 'catalog'>): NodeRecord | undefined {
    if (!current.value) return undefined
    const node: NodeRecord = { id: makeId('n'), type, position: { ...position }, config: newNodeConfig(type, ctx.catalog) }
    edit((graph) => graph.nodes.push(node))
    state.selectedIds = [node.id]
    state.selectedEdgeIds = []
    return node
  }

  function arrangeNodes(positions: Map<string, { x: number; y: number }> | Record<string, { x: number; y: number }>): boolean {
    const graph = current.value
    if (!graph) return false
    const map = positions instanceof Map ? positions : new Map(Object.entries(positions))
    const changes: [NodeRecord, { x: number; y: number }][] = []
    for (const node of graph.nodes) {
      const target = map.get(node.id)
      if (!target) continue
      const next = { x: snap(target.x), y: snap(target.y) }
      if (next.x !== node.position.x || next.y !== node.position.y) changes.push([node, next])
    }
    state.dragPositions = {}
    if (changes.length === 0) return false
    edit(() => {
      for (const [node, next] of changes) node.position = next
    })
    return true
  }

  function moveNode(id: string, position: { x: number; y: number }): void {
    const graph = current.value
    const node = graph?.nodes.find((n) => n.id === id)
    if (!graph || !node) return
    if (node.position.x === position.x && node.position.y === position.y) {
      delete state.dragPositions[id]
      return
    }
    if (pendingDrag === null) {
      pendingDrag = { graphId: graph.id, snapshot: snapshotOf(graph) }
      queueMicrotask(() => {
        const taken = pendingDrag
        pendingDrag = null
        if (taken) pushSnapshot(taken.graphId, taken.snapshot)
      })
      lastKey = ''
    }
    node.position = { x: position.x, y: position.y }
    delete state.dragPositions[id]
    touch(graph)
  }

  function setDragPosition(id: string, position: { x: number; y: number }): void {
    state.dragPositions[id] = { x: position.x, y: position.y }
  }

  function clearDragPosition(id: string): void {
    delete state.dragPositions[id]
  }

  function setConfig(id: string, config: NodeConfig): void {
    const node = current.value?.nodes.find((n) => n.id === id)
    if (!node) return
    edit((graph) => {
      const before = node.config
      node.config = jsonCopy(config)
      if (node.type === 'logic.route') {
        const rules = Array.isArray(config.rules) ? (config.rules as { id?: unknown }[]) : []
        const ports = new Set(rules.map((r) => `rule-${String(r.id)}`))
        graph.edges = graph.edges.filter((e) => e.from.node !== id || !e.from.port.startsWith('rule-') || ports.has(e.from.port))
      } else if (node.type === 'composite.graph' && before.graphId !== config.graphId) {
        graph.edges = graph.edges.filter((e) => e.from.node !== id && e.to.node !== id)
      }
    }, `config:${id}`)
  }

  function setTitle(id: string, title: string): void {
    const node = current.value?.nodes.find((n) => n.id === id)
    if (!node) return
    edit(() => {
      if (title.trim() === '') delete node.title
      else node.title = title
    }, `title:${id}`)
  }

  function toggleBypass(ids: string[]): void {
    const graph = current.value
    const nodes = graph?.nodes.filter((n) => ids.includes(n.id)) ?? []
    if (nodes.length === 0) return
    edit(() => {
      for (const node of nodes) {
        if (node.bypass) delete node.bypass
        else node.bypass = true
      }
    })
  }

  function addEdge(from: PortRef, to: PortRef): EdgeRecord | undefined {
    if (!current.value) return undefined
    const added: EdgeRecord = { id: makeId('e'), from: { ...from }, to: { ...to } }
    edit((graph) => {
      graph.edges = graph.edges.filter((e) => !(e.to.node === to.node && e.to.port === to.port))
      graph.edges.push(added)
    })
    return added
  }

  function replaceEdge(edgeId: string, from: PortRef, to: PortRef): EdgeRecord | undefined {
    if (!current.value) return undefined
    const added: EdgeRecord = { id: makeId('e'), from: { ...from }, to: { ...to } }
    edit((graph) => {
      graph.edges = graph.edges.filter((e) => e.id !== edgeId && !(e.to.node === to.node && e.to.port === to.port))
      graph.edges.push(added)
    })
    return added
  }

  function removeNodes(ids: string[]): void {
    const graph = current.value
    if (!graph || !graph.nodes.some((n) => ids.includes(n.id))) return
    const gone = new Set(ids)
    edit((g) => {
      g.nodes = g.nodes.filter((n) => !gone.has(n.id))
      g.edges = g.edges.filter((e) => !gone.has(e.from.node) && !gone.has(e.to.node))
    })
    const edgeIds = new Set(graph.edges.map((e) => e.id))
    state.selectedIds = state.selectedIds.filter((id) => !gone.has(id))
    state.selectedEdgeIds = state.selectedEdgeIds.filter((id) => edgeIds.has(id))
    for (const id of ids) delete state.dragPositions[id]
  }

  function removeEdges(ids: string[]): void {
    const graph = current.value
    if (!graph || !graph.edges.some((e) => ids.includes(e.id))) return
    const gone = new Set(ids)
    edit((g) => {
      g.edges = g.edges.filter((e) => !gone.has(e.id))
    })
    state.selectedEdgeIds = state.selectedEdgeIds.filter((id) => !gone.has(id))
  }

  function setViewport(viewport: Viewport): void {
    const graph = current.value
    if (!graph) return
    graph.viewport = { x: viewport.x, y: viewport.y, zoom: viewport.zoom }
    if (savingDisabled) return
    if (viewportTimer !== null) clearTimeout(viewportTimer)
    viewportTimer = setTimeout(() => {
      viewportTimer = null
      void writeNow()
    }, VIEWPORT_SAVE_DELAY_MS)
  }

  /** A clip of the selected nodes, or of the nodes given, with the edges between them. */
  function copySelection(only?: readonly string[]): Clip | undefined {
    const graph = current.value
    if (!graph) return undefined
    const ids = new Set(only ?? state.selectedIds)
    const nodes = graph.nodes.filter((n) => ids.has(n.id))
    if (nodes.length === 0) return undefined
    const edges = graph.edges.filter((e) => ids.has(e.from.node) && ids.has(e.to.node))
    return { nodes: jsonCopy(nodes), edges: jsonCopy(edges) }
  }

  function pasteSelection(clip: Clip, offset: { x: number; y: number }, options: { select?: boolean } = {}): string[] {
    if (!current.value || clip.nodes.length === 0) return []
    const ids = new Map<string, string>()
    const nodes = clip.nodes.map((n) => {
      const id = makeId('n')
      ids.set(n.id, id)
      return { ...jsonCopy(n), id, position: { x: n.position.x + offset.x, y: n.position.y + offset.y } }
    })
    const edges = clip.edges.flatMap((e) => {
      const from = ids.get(e.from.node)
      const to = ids.get(e.to.node)
      return from && to ? [{ id: makeId('e'), from: { node: from, port: e.from.port }, to: { node: to, port: e.to.port } }] : []
    })
    edit((graph) => {
      graph.nodes.push(...nodes)
      graph.edges.push(...edges)
    })
    const pasted = nodes.map((n) => n.id)
    if (options.select !== false) {
      state.selectedIds = pasted
      state.selectedEdgeIds = []
    }
    return pasted
  }

  function setSelection(nodeIds: string[], edgeIds: string[] = []): void {
    state.selectedIds = nodeIds
    state.selectedEdgeIds = edgeIds
  }

  return {
    state,
    current,
    load: loadStore,
    persist,
    flush,
    dirty,
    selectGraph,
    addGroup,
    renameGroup,
    toggleGroupFold,
    setGroupShared,
    removeGroup,
    addGraph,
    renameGraph,
    duplicateGraph,
    moveGraph,
    setGraphShared,
    importGraph,
    removeGraph,
    graphsInGroup,
    addNode,
    arrangeNodes,
    moveNode,
    setDragPosition,
    clearDragPosition,
    setConfig,
    setTitle,
    toggleBypass,
    addEdge,
    replaceEdge,
    removeNodes,
    removeEdges,
    setViewport,
    copySelection,
    pasteSelection,
    setSelection,
    undo,
    redo,
    canUndo,
    canRedo,
    /** The definition of a node's type (for the page). */
    definitionOf: (node: NodeRecord) => nodeDefinition(node.type),
  }
}
