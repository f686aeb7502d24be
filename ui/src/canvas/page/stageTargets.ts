// What a pointer event on the stage hit: the empty canvas, or a part of the graph.

/** Where a press on a locked graph is an attempt to edit it. */
export const EDIT_TARGETS = '.vue-flow__node, .vue-flow__handle, .vue-flow__edge, .vue-flow__edgeupdater, .canvas-stage-bar'

/** Whether a pointer event hit the empty canvas (not a node, edge, handle or overlay). */
export function isEmptyPane(target: EventTarget | null): boolean {
  const el = target as Element | null
  if (!el?.closest?.('.vue-flow')) return false
  return !el.closest('.vue-flow__node, .vue-flow__edge, .vue-flow__handle, .vue-flow__minimap, .canvas-capsule, .canvas-stage-bar, .graph-float, .graph-palette, .graph-context')
}
