import { ref } from 'vue'
import { loadAppearance, updateAppearance } from '../appearance'

// Whether the image detail view shows the comparison: read from "appearance.json" once per page
// load, changed in memory at once, and written back only when it differs from what is stored.

export const gridImageCompare = ref(false)
let stored: boolean | null = null
let changedBeforeRead = false
let loading: Promise<void> | null = null

export function loadCompareSetting(): Promise<void> {
  if (!loading) {
    loading = loadAppearance().then((a) => {
      // A change made while the read was under way wins over the stored value.
      if (!changedBeforeRead) gridImageCompare.value = a.gridImageCompare
      stored = a.gridImageCompare
    })
  }
  return loading
}

export async function setCompareSetting(on: boolean): Promise<void> {
  if (stored === null) changedBeforeRead = true
  gridImageCompare.value = on
  await loadCompareSetting()
  // Only the latest choice is written, and only when the document holds something else.
  if (gridImageCompare.value !== on || stored === on) return
  try {
    await updateAppearance(() => ({ gridImageCompare: on }))
    stored = on
  } catch {
    // The choice still holds for this session.
  }
}

/** Forgets what was read (tests). */
export function resetCompareSetting(): void {
  gridImageCompare.value = false
  stored = null
  changedBeforeRead = false
  loading = null
}
