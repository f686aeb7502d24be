// Reordering by dragging a handle, with the list's own animation and
// scrolling near the edges. The dragged element is put back where it was when
// the drag ends, so that the view re-renders from the reordered data alone.

import Sortable from 'sortablejs'
import { onBeforeUnmount, watch, type Ref } from 'vue'

export interface SortableBinding {
  /** Selector of the drag handle inside each item. */
  handle: string
  /** Selector of the items that move (others stay put). */
  draggable: string
  animation: number
  /** Read whenever it changes: no reordering while true. */
  disabled: () => boolean
  onStart?: () => void
  /** Called with the item's old and new position among the items. */
  onMove: (from: number, to: number) => void
  /** Called when a drag ends, moved or not. */
  onFinish?: () => void
}

/** Moves one entry of a list from one position to another. */
export function moveItem<T>(list: readonly T[], from: number, to: number): T[] {
  const out = [...list]
  if (from < 0 || from >= out.length || to < 0 || to >= out.length) return out
  const [item] = out.splice(from, 1)
  out.splice(to, 0, item as T)
  return out
}

export function useSortable(element: Ref<HTMLElement | null | undefined>, binding: SortableBinding): void {
  let instance: Sortable | null = null
  let origin: { parent: HTMLElement; next: Node | null } | null = null

  const stopElement = watch(
    element,
    (el) => {
      instance?.destroy()
      instance = null
      if (!el) return
      instance = Sortable.create(el, {
        handle: binding.handle,
        draggable: binding.draggable,
        animation: binding.animation,
        disabled: binding.disabled(),
        scroll: true,
        bubbleScroll: true,
        // Pointer-driven dragging: a native drag would reach the cells' media drop targets and
        // the frame's drop guard, and carries no data anyway.
        forceFallback: true,
        fallbackOnBody: true,
        fallbackTolerance: 3,
        onStart(event) {
          origin = { parent: event.from, next: event.item.nextSibling }
          binding.onStart?.()
        },
        onEnd(event) {
          if (origin) {
            // Back to where Vue put it: the data decides the order.
            origin.parent.insertBefore(event.item, origin.next)
            origin = null
          }
          const from = event.oldDraggableIndex ?? event.oldIndex ?? -1
          const to = event.newDraggableIndex ?? event.newIndex ?? -1
          try {
            if (from >= 0 && to >= 0 && from !== to) binding.onMove(from, to)
          } finally {
            binding.onFinish?.()
          }
        },
      })
    },
    { immediate: true, flush: 'post' },
  )

  const stopDisabled = watch(binding.disabled, (off) => instance?.option('disabled', off))

  onBeforeUnmount(() => {
    stopElement()
    stopDisabled()
    instance?.destroy()
    instance = null
  })
}
