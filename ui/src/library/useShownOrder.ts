import { onBeforeUnmount, shallowRef, watch, type Ref, type ShallowRef } from 'vue'
import type { LibraryEntry } from './client'
import { afterPaint } from './afterPaint'
import { entryOrder, sortInSlices } from './helpers'

// The order a listing is shown in. A long listing shows its first screen at once in the order it
// came (folders, then files, by name) and takes its final order when the sort by Chinese
// collation, run between frames from the frame after that first screen, ends.

/** Listings up to this length are sorted at once. */
export const SORT_AT_ONCE = 2000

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
