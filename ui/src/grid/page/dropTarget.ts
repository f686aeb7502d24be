// Drop targets of the drag-and-drop protocol: a drag whose kind the target
// takes is marked "is-drop-ok" and handed over on drop; any other kind flashes
// "is-drop-no". The grid's cells and the studio's drop zones use it.

import { onBeforeUnmount, watch, type Ref } from 'vue'
import {
  acceptMediaDrop,
  currentMediaDrag,
  dragKindFromTypes,
  dropTargetAccepts,
  externalTextPayload,
  readMediaDrag,
  type MediaDragPayload,
} from './deps'

export const DROP_OK_CLASS = 'is-drop-ok'
export const DROP_NO_CLASS = 'is-drop-no'
export const DROP_NO_MS = 200

export interface DropTargetOptions {
  /** The current drop-target id ("none" takes nothing). */
  target: () => string
  onDrop: (payload: MediaDragPayload, event: DragEvent) => void
}

function dragKind(event: DragEvent) {
  return dragKindFromTypes(event.dataTransfer?.types) ?? currentMediaDrag()?.kind ?? null
}

/** Binds the element as a drop target; the answer removes the binding and its timer. */
export function bindDropTarget(element: HTMLElement, options: DropTargetOptions): () => void {
  let noTimer: ReturnType<typeof setTimeout> | null = null

  const clearNo = () => {
    if (noTimer !== null) clearTimeout(noTimer)
    noTimer = null
    element.classList.remove(DROP_NO_CLASS)
  }

  const onOver = (event: DragEvent) => {
    if (dropTargetAccepts(options.target(), dragKind(event))) {
      acceptMediaDrop(event)
      clearNo()
      element.classList.add(DROP_OK_CLASS)
      return
    }
    element.classList.remove(DROP_OK_CLASS)
    element.classList.add(DROP_NO_CLASS)
    if (noTimer !== null) clearTimeout(noTimer)
    noTimer = setTimeout(() => {
      noTimer = null
      element.classList.remove(DROP_NO_CLASS)
    }, DROP_NO_MS)
  }

  const onLeave = () => {
    element.classList.remove(DROP_OK_CLASS)
    clearNo()
  }

  const onDrop = (event: DragEvent) => {
    element.classList.remove(DROP_OK_CLASS)
    clearNo()
    const payload = readMediaDrag(event.dataTransfer) ?? externalTextPayload(event.dataTransfer)
    if (!payload || !dropTargetAccepts(options.target(), payload.kind)) return
    event.preventDefault()
    options.onDrop(payload, event)
  }

  element.addEventListener('dragenter', onOver)
  element.addEventListener('dragover', onOver)
  element.addEventListener('dragleave', onLeave)
  element.addEventListener('drop', onDrop)
  return () => {
    element.removeEventListener('dragenter', onOver)
    element.removeEventListener('dragover', onOver)
    element.removeEventListener('dragleave', onLeave)
    element.removeEventListener('drop', onDrop)
    onLeave()
  }
}

/**
 * Binds whatever element the ref holds, following it when it is replaced,
 * until the calling component goes away.
 */
export function useDropTarget(element: Ref<HTMLElement | null | undefined>, options: DropTargetOptions): void {
  let unbind: (() => void) | null = null
  const stop = watch(
    element,
    (el) => {
      unbind?.()
      unbind = el ? bindDropTarget(el, options) : null
    },
    { immediate: true, flush: 'sync' },
  )
  onBeforeUnmount(() => {
    stop()
    unbind?.()
    unbind = null
  })
}
