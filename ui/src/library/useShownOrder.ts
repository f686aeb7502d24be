import { onBeforeUnmount, shallowRef, watch, type Ref, type ShallowRef } from 'vue'
import type { LibraryEntry } from './client'
import { entryOrder, sortInSlices } from './helpers'

// The order a listing is shown in. A long listing shows its first screen at once in the order it
// came (folders, then files, by name) and takes its final order when the sort by Chinese
// collation, run between frames from the frame after that first screen, ends.

/** Listings up to this length are sorted at once. */
export const SORT_AT_ONCE = 2000

/**
 * Starts `begin` once the window has painted the frame now being prepared (the first screen of a
 * listing), so that the sort's first slices do not hold that frame back. Answers a function that
 * abandons what `begin` started, or `begin` itself when it has not run yet.
 */
function afterPaint(begin: () => () => void): () => void {
  let abandon: (() => void) | null = null
  let gone = false
  let timer: ReturnType<typeof setTimeout> | undefined
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(() => {
      if (!gone) abandon = begin()
    }, 0)
  })
  return () => {
    gone = true
    cancelAnimationFrame(frame)
    clearTimeout(timer)
    abandon?.()
  }
}

/** The entries of `list()` in the listing order, kept up to date with it and with `favorites`. */
export function useShownOrder(list: () => readonly LibraryEntry[], favorites: Ref<string[]>): ShallowRef<LibraryEntry[]> {
  const shown = shallowRef<LibraryEntry[]>([])
  let shownFrom: readonly LibraryEntry[] | null = null
  let abandonSort: (() => void) | null = null
  watch(
    [list, () => favorites.value.join('\n')],
    ([next]) => {
      abandonSort?.()
      abandonSort = null
      const order = entryOrder(favorites.value)
      if (next.length <= SORT_AT_ONCE) {
        shown.value = [...next].sort(order)
      } else {
        // A new listing shows as it came; a re-sort of the same one keeps what is shown meanwhile.
        if (next !== shownFrom) shown.value = next as LibraryEntry[]
        abandonSort = afterPaint(() =>
          sortInSlices(next, order, (sorted) => {
            abandonSort = null
            shown.value = sorted
          }),
        )
      }
      shownFrom = next
    },
    { immediate: true },
  )
  onBeforeUnmount(() => abandonSort?.())
  return shown
}
