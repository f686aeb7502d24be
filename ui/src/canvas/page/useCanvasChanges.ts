// What the canvas reports of the user's hand on the graph: nodes being dragged and dropped (with
// Alt, a copy stays behind), and nodes and edges selected with the pointer.

import { type ComputedRef } from 'vue'
import type { EdgeChange, NodeChange, VueFlowStore } from '@vue-flow/core'
import type { CanvasDocumentStore } from './documentStore'

export function useCanvasChanges(doc: CanvasDocumentStore, flow: VueFlowStore, editable: ComputedRef<boolean>) {
  function onNodeDragStart(event: { event: MouseEvent | TouchEvent; node?: { id: string }; nodes?: { id: string }[] }): void {
    const mouse = event.event as MouseEvent
    if (!mouse.altKey || !editable.value) return
    // The copy is of the nodes being dragged (the selection only when the drag took it along).
    const dragged = event.nodes?.length ? event.nodes.map((n) => n.id) : event.node ? [event.node.id] : []
    if (dragged.length === 0) return
    const clip = doc.copySelection(dragged)
    if (clip) doc.pasteSelection(clip, { x: 0, y: 0 }, { select: false })
  }

  function onNodesChange(changes: NodeChange[]): void {
    let selection: Set<string> | null = null
    for (const change of changes) {
      if (change.type === 'position' && change.position) {
        if (!editable.value) continue
        if (change.dragging) {
          // The canvas moves the node itself while dragging; the store learns where it ends.
          flow.applyNodeChanges([change])
          doc.setDragPosition(change.id, change.position)
        } else doc.moveNode(change.id, change.position)
      } else if (change.type === 'position' && change.dragging === false) {
        const drag = doc.state.dragPositions[change.id]
        if (drag) doc.moveNode(change.id, drag)
      } else if (change.type === 'select') {
        selection ??= new Set(doc.state.selectedIds)
        if (change.selected) selection.add(change.id)
        else selection.delete(change.id)
      }
    }
    if (selection) doc.setSelection([...selection], doc.state.selectedEdgeIds)
  }

  function onEdgesChange(changes: EdgeChange[]): void {
    let selection: Set<string> | null = null
    for (const change of changes) {
      if (change.type !== 'select') continue
      selection ??= new Set(doc.state.selectedEdgeIds)
      if (change.selected) selection.add(change.id)
      else selection.delete(change.id)
    }
    if (selection) doc.setSelection(doc.state.selectedIds, [...selection])
  }

  return { onNodeDragStart, onNodesChange, onEdgesChange }
}
