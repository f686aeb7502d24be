// The canvas document store: graphs.json in memory with groups, graphs, the
// current graph and the selection, and the operations that change them. Saving
// (documentSaving.ts), undo and redo (undoHistory.ts) and what new nodes start
// with (newNodes.ts) live in modules of their own.

import { computed, reactive } from 'vue'
import { makeId } from '../../bridge'
import { showError } from '../../widgets/toast'
import { backupGraphs, loadGraphs, newGroup, saveGraphs } from '../documents'
import { snap } from '../layout'
import { defaultConfigOf, nodeDefinition, type NodeConfig, type NodeContext } from '../registry'
import type { EdgeRecord, Graph, GraphsFile, NodeRecord, PortRef, Viewport } from '../types'
import { jsonCopy } from '../values'
import { SAVE_DELAY_MS, createSaver } from './documentSaving'
import { newNodeConfig, sampleGraph } from './newNodes'
import { createUndoHistory, type UndoHistory } from './undoHistory'
import { createGraphListOps } from './graphListOps'

export { GRAPH_NAME_MAX, GROUP_NAME_MAX } from './graphListOps'

export const BACKED_UP_TEXT = (name: string) => `画布数据读不出来，原文件已备份为 ${name}，先放了一张示例画布`
export const NOT_BACKED_UP_TEXT = '画布数据读不出来，也没能备份，这次的改动不会保存，请重启软件再试'

// What other modules and tests take from here.
export { SAMPLE_PROMPT, defaultModel } from './newNodes'
export { newNodeConfig, sampleGraph }
export { SAVE_DELAY_MS, SAVE_FAILED_TEXT, SAVE_ERROR_GAP_MS, VIEWPORT_SAVE_DELAY_MS } from './documentSaving'
export { COALESCE_MS, UNDO_LIMIT, type Snapshot, type UndoHistory } from './undoHistory'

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

  const current = computed<Graph | undefined>(
    () => state.store.graphs.find((g) => g.id === state.store.currentId) ?? state.store.graphs[0],
  )

  const saver = createSaver({ file: () => state.store, save, notify })
  const { writeNow, persist, flush, dirty } = saver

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
          saver.disable()
          notify(NOT_BACKED_UP_TEXT)
        }
      }
      const group = newGroup()
      const graph = sampleGraph(group.id, ctx.catalog)
      state.store = { version: 2, currentId: graph.id, groups: [group], graphs: [graph] }
    }
    if (!saver.disabled()) await writeNow()
    state.ready = true
  }

  // ---- undo

  function touch(graph: Graph): void {
    graph.updatedAt = Date.now()
    persist(SAVE_DELAY_MS)
  }

  const history = createUndoHistory(state, current, (graph) => {
    const nodeIds = new Set(graph.nodes.map((n) => n.id))
    const edgeIds = new Set(graph.edges.map((e) => e.id))
    state.selectedIds = state.selectedIds.filter((id) => nodeIds.has(id))
    state.selectedEdgeIds = state.selectedEdgeIds.filter((id) => edgeIds.has(id))
    state.dragPositions = {}
    touch(graph)
  })
  const { beforeEdit } = history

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

  const lists = createGraphListOps({
    state,
    current,
    persist,
    touch,
    beforeEdit,
    forgetHistory: history.forget,
    clearSelection,
  })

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
    history.beforeMove(graph)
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
    saver.persistViewport()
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
    ...lists,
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
    undo: history.undo,
    redo: history.redo,
    canUndo: history.canUndo,
    canRedo: history.canRedo,
    /** The definition of a node's type (for the page). */
    definitionOf: (node: NodeRecord) => nodeDefinition(node.type),
  }
}
