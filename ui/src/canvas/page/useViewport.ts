// The stage and the canvas's view of the graph: the stage's size, the pan and zoom (restored from
// the graph, stored when the user changes them), the pointer, points between screen and canvas,
// fitting the view and the auto layout.

import { computed, nextTick, onBeforeUnmount, reactive, ref, watch, type ComputedRef } from 'vue'
import type { ViewportTransform, VueFlowStore } from '@vue-flow/core'
import { holdDrift } from '../../frame/pulse'
import { autoLayout, layoutBoxOf } from '../layout'
import type { Graph } from '../types'
import type { CanvasDocumentStore } from './documentStore'

/** After the canvas is given a graph's view, its own reports of that change are not stored. */
const VIEWPORT_SETTLE_MS = 400

/**
 * Below this zoom a node's 12 px body text is drawn under 5 px high, too small to read: while the
 * view moves, painted without a GPU, it is left out (see the stage's `is-moving-far`).
 */
export const FAR_ZOOM = 0.4

export interface Point {
  x: number
  y: number
}

export function useViewport(doc: CanvasDocumentStore, flow: VueFlowStore, graph: ComputedRef<Graph | undefined>, running: ComputedRef<boolean>) {
  const stage = ref<HTMLElement | null>(null)
  const stageSize = reactive({ width: 0, height: 0 })
  const viewport = reactive({ x: 0, y: 0, zoom: 1 })
  /** The pointer on the stage, in screen pixels from its corner. */
  const pointer = { x: 160, y: 120 }
  let ignoreViewportUntil = 0
  let resizeObserver: ResizeObserver | null = null

  function restoreViewport(): void {
    const g = graph.value
    if (!g || stageSize.width <= 80 || stageSize.height <= 80) return
    ignoreViewportUntil = Date.now() + VIEWPORT_SETTLE_MS
    void flow.setViewport({ ...g.viewport })
    Object.assign(viewport, g.viewport)
  }

  function onViewportEnd(v: ViewportTransform): void {
    Object.assign(viewport, v)
    if (Date.now() < ignoreViewportUntil) return
    if (v.zoom < 0.05 || v.zoom > 8) return
    doc.setViewport({ x: v.x, y: v.y, zoom: v.zoom })
  }

  function onViewportChange(v: ViewportTransform): void {
    Object.assign(viewport, v)
  }

  // Painted without a GPU, a moving view repaints the whole stage each frame: the background orbs
  // stay where they are meanwhile, or each of their steps would repaint the rest of the window too.
  // Each frame then repaints every node in view, and their text is most of that: zoomed out so far
  // that it cannot be read, the nodes' body text is left out until the view stops. The class is set
  // on the stage directly, so that a move starting or ending re-renders nothing.
  let releaseDrift: (() => void) | null = null
  const moving = ref(false)
  const movingFar = computed(() => moving.value && viewport.zoom < FAR_ZOOM)
  watch(movingFar, (far) => stage.value?.classList.toggle('is-moving-far', far))
  function onMoveStart(event?: { flowTransform?: ViewportTransform }): void {
    if (document.documentElement.dataset.render !== 'software') return
    if (event?.flowTransform) Object.assign(viewport, event.flowTransform)
    releaseDrift ??= holdDrift()
    moving.value = true
  }
  function onMoveEnd(): void {
    releaseDrift?.()
    releaseDrift = null
    moving.value = false
  }
  onBeforeUnmount(onMoveEnd)

  function stagePoint(event: { clientX: number; clientY: number }): Point {
    const box = stage.value?.getBoundingClientRect()
    return { x: event.clientX - (box?.left ?? 0), y: event.clientY - (box?.top ?? 0) }
  }

  function flowPoint(screen: Point): Point {
    return { x: (screen.x - viewport.x) / viewport.zoom, y: (screen.y - viewport.y) / viewport.zoom }
  }

  function onStagePointerMove(event: PointerEvent): void {
    const p = stagePoint(event)
    pointer.x = p.x
    pointer.y = p.y
  }

  /** Follows the stage's size; the graph's view is given once the stage is large enough. */
  function observeStage(): void {
    if (!stage.value || typeof ResizeObserver === 'undefined') return
    resizeObserver = new ResizeObserver(() => {
      const box = stage.value?.getBoundingClientRect()
      if (!box) return
      const wasSmall = stageSize.width <= 80 || stageSize.height <= 80
      stageSize.width = box.width
      stageSize.height = box.height
      if (wasSmall && box.width > 80 && box.height > 80) restoreViewport()
    })
    resizeObserver.observe(stage.value)
  }
  onBeforeUnmount(() => resizeObserver?.disconnect())

  /** Our own moves of the view report no end: the result is taken and stored here. */
  function keepViewport(): void {
    const v = flow.viewport.value
    onViewportEnd({ x: v.x, y: v.y, zoom: v.zoom })
  }

  function fit(): void {
    const ids = doc.state.selectedIds
    void flow.fitView({ padding: 0.2, ...(ids.length > 0 ? { nodes: ids } : {}) }).then(keepViewport)
  }

  function arrange(): void {
    const g = graph.value
    if (!g || running.value || g.nodes.length === 0) return
    const boxes = g.nodes.map((n) => {
      const found = flow.findNode(n.id)
      return layoutBoxOf(n, found?.dimensions)
    })
    const positions = autoLayout(
      boxes,
      g.edges.map((e) => ({ from: e.from.node, to: e.to.node })),
    )
    doc.arrangeNodes(positions)
    void nextTick(() => flow.fitView({ padding: 0.2 }).then(keepViewport))
  }

  return { stage, stageSize, viewport, pointer, restoreViewport, onViewportEnd, onViewportChange, onMoveStart, onMoveEnd, stagePoint, flowPoint, onStagePointerMove, observeStage, fit, arrange }
}
