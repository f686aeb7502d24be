import { computed, onBeforeUnmount, ref, shallowRef, type Ref } from 'vue'
import { updateAppearance } from '../appearance'
import { libraryClient, type LibraryEntry } from './client'
import { SEARCH_DELAY_MS, sortEntries, splitSearch } from './helpers'

// The name search over the whole library: a field that waits for the typing to pause, answers
// that arrive for an older text dropped, and the hits split into the current folder's and the
// others (whose block the user may hide, a choice kept in the appearance settings).

export interface NameSearchInputs {
  current: Ref<string>
  favorites: Ref<string[]>
  favOnly: Ref<boolean>
  /** Hears the failure of a search that ran after a pause in the typing. */
  onError: (error: unknown) => void
}

export function useNameSearch({ current, favorites, favOnly, onError }: NameSearchInputs) {
  const searchOpen = ref(false)
  const searchText = ref('')
  const searchHits = shallowRef<LibraryEntry[] | null>(null)
  const truncated = ref(false)
  /** Whether the hits outside the current folder are shown. */
  const elsewhere = ref(true)
  const searching = computed(() => searchText.value.trim() !== '')
  let timer: ReturnType<typeof setTimeout> | null = null

  const searchSplit = computed(() => {
    let hits = searchHits.value ?? []
    if (favOnly.value) hits = hits.filter((e) => favorites.value.includes(e.relative))
    const split = splitSearch(hits, current.value)
    return { here: sortEntries(split.here, favorites.value), elsewhere: sortEntries(split.elsewhere, favorites.value) }
  })

  async function runSearch(text: string): Promise<void> {
    const answer = await libraryClient.search(text)
    if (text !== searchText.value) return // a newer text is current
    searchHits.value = [...answer.folders, ...answer.files]
    truncated.value = answer.truncated
  }

  function onSearchInput(): void {
    if (timer) clearTimeout(timer)
    const text = searchText.value
    if (!text.trim()) {
      searchHits.value = null
      truncated.value = false
      return
    }
    timer = setTimeout(() => {
      timer = null
      runSearch(text).catch(onError)
    }, SEARCH_DELAY_MS)
  }

  /** Clears the text and the hits and closes the field. */
  function closeSearch(): void {
    searchText.value = ''
    searchHits.value = null
    truncated.value = false
    searchOpen.value = false
  }

  function onSearchBlur(): void {
    if (!searchText.value) searchOpen.value = false
  }

  async function setElsewhere(on: boolean): Promise<void> {
    elsewhere.value = on
    await updateAppearance(() => ({ librarySearchElsewhere: on })).catch(() => {})
  }

  onBeforeUnmount(() => timer && clearTimeout(timer))

  return {
    searchOpen,
    searchText,
    searchHits,
    truncated,
    elsewhere,
    searching,
    searchSplit,
    runSearch,
    onSearchInput,
    closeSearch,
    onSearchBlur,
    setElsewhere,
  }
}
