// Undo and redo per graph: a snapshot of the graph (nodes, edges, name) before every undoable edit,
// at most 50 kept. Edits that pass the same key (a node's configuration, its title, the graph's
// name) within 800 ms of each other make one step; the moves of one drag (one tick) make one step.

import type { ComputedRef } from 'vue'
import type { EdgeRecord, Graph, NodeRecord } from '../types'
import { jsonCopy } from '../values'

export const UNDO_LIMIT = 50
export const COALESCE_MS = 800

export interface Snapshot {
  nodes: NodeRecord[]
  edges: EdgeRecord[]
  name: string
}

export interface UndoHistory {
  past: Snapshot[]
  future: Snapshot[]
}

/** The part of the store's reactive state the history lives in. */
export interface HistoryState {
  histories: Record<string, UndoHistory>
  /** Bumped on every change of undo state, so `canUndo` and `canRedo` stay reactive. */
  historyTick: number
}

export function createUndoHistory(state: HistoryState, current: ComputedRef<Graph | undefined>, restored: (graph: Graph) => void) {
  let lastKey = ''
  let lastKeyAt = 0
  let pendingDrag: { graphId: string; snapshot: Snapshot } | null = null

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

  /** Before a move: the first move of a tick takes the snapshot, pushed once the tick ends. */
  function beforeMove(graph: Graph): void {
    if (pendingDrag !== null) return
    pendingDrag = { graphId: graph.id, snapshot: snapshotOf(graph) }
    queueMicrotask(() => {
      const taken = pendingDrag
      pendingDrag = null
      if (taken) pushSnapshot(taken.graphId, taken.snapshot)
    })
    lastKey = ''
  }

  function restore(graph: Graph, snapshot: Snapshot): void {
    graph.nodes = snapshot.nodes
    graph.edges = snapshot.edges
    graph.name = snapshot.name
    lastKey = ''
    restored(graph)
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

  /** Drops the history of a graph that is gone or was replaced. */
  function forget(graphId: string): void {
    delete state.histories[graphId]
  }

  return { beforeEdit, beforeMove, undo, redo, canUndo, canRedo, forget }
}
