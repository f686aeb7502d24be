// The operations of the store on the lists of groups and graphs (not undoable): choosing,
// adding, renaming, folding, sharing, moving, duplicating, importing and removing.

import { makeId } from '../../bridge'
import { DEFAULT_GRAPH_NAME, MAX_GRAPHS, UNNAMED_GROUP, newGraph, newGroup, normalizeNodesAndEdges } from '../documents'
import { defaultConfigOf } from '../registry'
import type { Graph, GraphsFile } from '../types'
import { jsonCopy } from '../values'

export const GROUP_NAME_MAX = 24
export const GRAPH_NAME_MAX = 30

function cutName(name: string, max: number): string {
  return [...name.trim()].slice(0, max).join('')
}

export interface GraphListDeps {
  state: { store: GraphsFile }
  current: { readonly value: Graph | undefined }
  persist: (delay?: number) => void
  /** Renews the graph's `updatedAt` and saves soon. */
  touch: (graph: Graph) => void
  /** Takes an undo step before renaming the current graph. */
  beforeEdit: (graph: Graph, key?: string) => void
  forgetHistory: (graphId: string) => void
  clearSelection: () => void
}

export function createGraphListOps({ state, current, persist, touch, beforeEdit, forgetHistory, clearSelection }: GraphListDeps) {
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
    for (const graphId of removed) forgetHistory(graphId)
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
    forgetHistory(imported.id)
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
    forgetHistory(graph.id)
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

  return {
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
  }
}
