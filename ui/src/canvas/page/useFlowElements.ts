// The nodes and edges the canvas draws, made from the graph, its compilation, the run record, the
// selection and whether the graph can be edited now.
//
// Each node's view is a computed of its own, kept while it stays equal: a lamp change recomputes
// and redraws the node whose state changed, not the graph. The canvas's nodes and edges are then
// patched in place, so a move or a lamp touches only what it changed.

import { computed, watch, type ComputedRef } from 'vue'
import type { VueFlowStore } from '@vue-flow/core'
import type { CompileResult } from '../compile'
import type { NodeContext } from '../registry'
import type { Graph, GraphRun, NodeRecord } from '../types'
import type { CanvasDocumentStore } from './documentStore'
import { useFirstPaint } from './firstPaint'
import { nodeViewOf, sameData, type NodeView } from './nodeView'
import type { CanvasRunStore } from './runStore'

export interface FlowElementsInput {
  doc: CanvasDocumentStore
  runs: CanvasRunStore
  flow: VueFlowStore
  graph: ComputedRef<Graph | undefined>
  compiled: ComputedRef<CompileResult>
  record: ComputedRef<GraphRun | null>
  ctx: ComputedRef<NodeContext>
  stageSize: { width: number; height: number }
}

/** Whether the canvas holds exactly these ids in this order. */
function sameIds(have: readonly { id: string }[], want: readonly { id: string }[]): boolean {
  return have.length === want.length && want.every((w, i) => have[i]!.id === w.id)
}

export function useFlowElements({ doc, runs, flow, graph, compiled, record, ctx, stageSize }: FlowElementsInput) {
  // One view per node record of the shown graph; a record replaced (undo, another graph) gets a new one.
  let nodeViews = new Map<string, { node: NodeRecord; graphId: string; view: ComputedRef<NodeView> }>()
  function viewOf(node: NodeRecord, graphId: string, kept: typeof nodeViews): NodeView {
    let entry = nodeViews.get(node.id)
    if (!entry || entry.node !== node || entry.graphId !== graphId) {
      let last: NodeView | undefined = entry?.view.value
      const view = computed(() => {
        const next = nodeViewOf(node, compiled.value, record.value, graphId, ctx.value)
        if (!last || !sameData(last, next)) last = next
        return last
      })
      entry = { node, graphId, view }
    }
    kept.set(node.id, entry)
    return entry.view.value
  }

  /** Right after a graph is chosen, only its nodes in view (see firstPaint.ts). */
  const firstShown = useFirstPaint(graph, stageSize)

  const flowNodes = computed(() => {
    const g = graph.value
    if (!g) return []
    const selected = new Set(doc.state.selectedIds)
    const only = firstShown.value
    const views = new Map<string, { node: NodeRecord; graphId: string; view: ComputedRef<NodeView> }>()
    const nodes = (only ? g.nodes.filter((n) => only.has(n.id)) : g.nodes).map((n) => {
      const view = viewOf(n, g.id, views)
      // Whether nodes can be dragged and connected is the canvas's (nodes-draggable,
      // nodes-connectable): set per node, a run starting or ending would patch every node.
      return {
        id: n.id,
        type: 'graph',
        position: n.position,
        data: view,
        selected: selected.has(n.id),
        ...(view.isNote ? { connectable: false } : {}),
        deletable: false,
        zIndex: view.isNote ? -1 : 0,
        width: view.width,
      }
    })
    // Views of nodes not shown yet are kept for when they come.
    if (only) for (const [id, entry] of nodeViews) if (!views.has(id) && entry.graphId === g.id) views.set(id, entry)
    nodeViews = views
    return nodes
  })

  const flowEdges = computed(() => {
    const g = graph.value
    if (!g) return []
    const active = new Set(runs.state.activeEdges)
    const selected = new Set(doc.state.selectedEdgeIds)
    // The edges come with the rest of the graph: the nodes in view are painted first.
    if (firstShown.value) return []
    return g.edges.map((e) => ({
      id: e.id,
      source: e.from.node,
      sourceHandle: `out:${e.from.port}`,
      target: e.to.node,
      targetHandle: `in:${e.to.port}`,
      animated: active.has(e.id),
      class: active.has(e.id) ? 'is-active' : '',
      selected: selected.has(e.id),
      deletable: false,
    }))
  })

  // Handed to the canvas when they change, not bound as props: a bound list is watched deeply,
  // and the canvas writes drag positions into what it holds. With the same nodes as before only
  // the changed fields are written; a node being dragged keeps the place the canvas gave it.
  watch(
    flowNodes,
    (nodes) => {
      const have = flow.nodes.value
      if (!sameIds(have, nodes)) {
        flow.setNodes(nodes)
        return
      }
      nodes.forEach((want, i) => {
        const node = have[i]!
        const patch: Record<string, unknown> = {}
        if (node.data !== want.data) patch.data = want.data
        if (!doc.state.dragPositions[want.id] && (node.position.x !== want.position.x || node.position.y !== want.position.y)) patch.position = { ...want.position }
        for (const key of ['selected', 'connectable', 'zIndex', 'width'] as const) {
          if (node[key] !== want[key]) patch[key] = want[key]
        }
        if (Object.keys(patch).length > 0) Object.assign(node, patch)
      })
    },
    { immediate: true },
  )
  watch(
    flowEdges,
    (edges) => {
      const have = flow.edges.value
      const same =
        sameIds(have, edges) &&
        edges.every((w, i) => have[i]!.source === w.source && have[i]!.target === w.target && have[i]!.sourceHandle === w.sourceHandle && have[i]!.targetHandle === w.targetHandle)
      if (!same) {
        flow.setEdges(edges)
        return
      }
      edges.forEach((want, i) => {
        const edge = have[i]!
        for (const key of ['animated', 'class', 'selected'] as const) {
          if (edge[key] !== want[key]) (edge as unknown as Record<string, unknown>)[key] = want[key]
        }
      })
    },
    { immediate: true },
  )
}
