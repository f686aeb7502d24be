// Adding nodes from outside the canvas: the library (double click, or dragged onto the stage),
// a note at a point, media dropped onto the stage or onto an input node, and pictures picked for
// an input.image node.

import { watch, type ComputedRef, type Ref } from 'vue'
import { bindDropTarget } from '../../grid/page/dropTarget'
import { openFileDialog } from '../../shell'
import type { MediaDragPayload } from '../../widgets'
import type { NodeContext } from '../registry'
import type { CanvasDocumentStore } from './documentStore'
import { NODE_DRAG_TYPE, addPickedPictures, dropOnNode, dropOnStage } from './drops'
import type { Point } from './useViewport'

export interface DroppingInput {
  doc: CanvasDocumentStore
  ctx: ComputedRef<NodeContext>
  running: ComputedRef<boolean>
  stage: Ref<HTMLElement | null>
  stageSize: { width: number; height: number }
  stagePoint: (event: { clientX: number; clientY: number }) => Point
  flowPoint: (screen: Point) => Point
  guard: (action: () => void) => void
  notify: (message: string) => void
}

export function useDropping({ doc, ctx, running, stage, stageSize, stagePoint, flowPoint, guard, notify }: DroppingInput) {
  const dropDeps = { store: doc, ctx: () => ctx.value, running: () => running.value, notify }

  function addFromLibrary(type: string): void {
    guard(() => {
      const at = stageSize.width > 0 ? flowPoint({ x: stageSize.width / 2, y: stageSize.height / 3 }) : { x: 160, y: 120 }
      doc.addNode(type, at, ctx.value)
    })
  }

  function addNote(screen: Point): void {
    guard(() => doc.addNode('misc.note', flowPoint(screen), ctx.value))
  }

  function onLibraryDragOver(event: DragEvent): void {
    if (event.dataTransfer?.types.includes(NODE_DRAG_TYPE)) {
      event.preventDefault()
      event.dataTransfer.dropEffect = 'copy'
    }
  }
  function onLibraryDrop(event: DragEvent): void {
    const type = event.dataTransfer?.getData(NODE_DRAG_TYPE)
    if (!type) return
    event.preventDefault()
    const at = flowPoint(stagePoint(event))
    guard(() => void dropOnStage(dropDeps, { nodeType: type }, at))
  }

  function onNodeDrop(id: string, payload: MediaDragPayload): void {
    guard(() => void dropOnNode(dropDeps, id, payload))
  }

  let unbindStage: (() => void) | null = null
  watch(
    stage,
    (el) => {
      unbindStage?.()
      unbindStage = el
        ? bindDropTarget(el, {
            target: () => 'canvas-pane',
            onDrop: (payload, event) => {
              if ((event.target as Element | null)?.closest('.vue-flow__node')) return
              const at = flowPoint(stagePoint(event))
              guard(() => void dropOnStage(dropDeps, payload, at))
            },
          })
        : null
    },
    { flush: 'post' },
  )
  const unbind = () => unbindStage?.()

  async function pickImages(nodeId: string): Promise<void> {
    if (running.value) {
      notify('运行中不能改节点')
      return
    }
    const paths = await openFileDialog({ multiple: true, filters: [{ name: '图片', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp'] }] }).catch(() => null)
    if (paths && paths.length > 0) await addPickedPictures({ store: doc, notify }, nodeId, paths)
  }

  return { addFromLibrary, addNote, onLibraryDragOver, onLibraryDrop, onNodeDrop, pickImages, unbind }
}
