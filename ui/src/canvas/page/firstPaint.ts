// Choosing a big graph: the canvas is first given only the nodes that will be on screen, so that
// what the user looks at is painted in the first frame; the rest of the graph, and its edges,
// follow once that frame is on screen.

import { computed, onBeforeUnmount, ref, watch, type ComputedRef, type Ref } from 'vue'
import type { Viewport } from '../types'
import { NODE_WIDTH } from './nodeView'

/** A node's height before the canvas has measured it: most nodes are shorter. */
export const UNMEASURED_HEIGHT = 200

interface Placed {
  id: string
  position: { x: number; y: number }
}

/**
 * The ids of the nodes that are at least partly inside the stage when it shows `viewport`, or
 * nothing when that is every node or the stage is not measured yet (then everything goes at once).
 */
export function nodesInView(nodes: readonly Placed[], viewport: Viewport, stage: { width: number; height: number }): Set<string> | null {
  if (stage.width <= 80 || stage.height <= 80) return null
  const zoom = viewport.zoom > 0 ? viewport.zoom : 1
  const left = -viewport.x / zoom
  const top = -viewport.y / zoom
  const right = left + stage.width / zoom
  const bottom = top + stage.height / zoom
  const ids = new Set<string>()
  for (const n of nodes) {
    const { x, y } = n.position
    if (x < right && x + NODE_WIDTH > left && y < bottom && y + UNMEASURED_HEIGHT > top) ids.add(n.id)
  }
  return ids.size === nodes.length ? null : ids
}

/**
 * Runs `then` once the nodes given now are on screen: the next frame lays them out and the canvas
 * measures them (it shows a node only once it has its size), the one after paints them, and `then`
 * runs as the third begins. Run any sooner, the rest of the graph would be built in the frame
 * meant to paint the first nodes, and hold it back.
 */
function afterPaint(then: () => void): () => void {
  if (typeof requestAnimationFrame !== 'function') {
    then()
    return () => {}
  }
  let second = 0
  let third = 0
  const first = requestAnimationFrame(() => {
    second = requestAnimationFrame(() => {
      third = requestAnimationFrame(then)
    })
  })
  return () => {
    cancelAnimationFrame(first)
    if (second) cancelAnimationFrame(second)
    if (third) cancelAnimationFrame(third)
  }
}

interface ShownGraph {
  id: string
  nodes: readonly Placed[]
  viewport: Viewport
}

/**
 * Which nodes of the shown graph the canvas gets now: the ones in view right after the graph is
 * chosen (null = all of them), every node from the frame after they were painted.
 */
export function useFirstPaint(graph: Ref<ShownGraph | undefined>, stage: { width: number; height: number }): ComputedRef<Set<string> | null> {
  const whole = ref('')
  let cancel: (() => void) | null = null
  watch(
    () => graph.value?.id,
    (id) => {
      cancel?.()
      cancel = null
      // What the canvas held was another graph: this one starts from its nodes in view again.
      whole.value = ''
      if (!id) return
      cancel = afterPaint(() => {
        cancel = null
        whole.value = id
      })
    },
    { immediate: true },
  )
  onBeforeUnmount(() => cancel?.())
  return computed(() => {
    const g = graph.value
    if (!g || whole.value === g.id) return null
    return nodesInView(g.nodes, g.viewport, stage)
  })
}
