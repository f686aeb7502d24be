import { computed, getCurrentScope, onScopeDispose, reactive, ref, shallowRef } from 'vue'
import { libraryClient, type LibraryEntry, type LibraryListing, type LibraryRootStatus } from './client'
import { TEXT_PRIME_BYTES, failureText, runInSlices } from './helpers'
import { afterPaint } from './afterPaint'
import { useShownOrder } from './useShownOrder'

// What the library page lists: the root status, the current folder's entries or the favourites,
// and the texts of text entries read ahead for dragging them out.

export type LibraryPhase = 'loading' | 'setup' | 'missing' | 'error' | 'ready'

function joined(listing: LibraryListing): LibraryEntry[] {
  return [...listing.folders, ...listing.files]
}

export function useLibraryListing() {
  const phase = ref<LibraryPhase>('loading')
  const loadError = ref('')
  const status = ref<LibraryRootStatus | null>(null)
  const current = ref('')
  const entries = shallowRef<LibraryEntry[]>([])
  const favorites = ref<string[]>([])
  const favOnly = ref(false)
  const favEntries = shallowRef<LibraryEntry[]>([])
  /** Raised after folder listings, so that the tree lists its open folders again. */
  const revision = ref(0)
  /** Relative path to text, for dragging text entries; a failed read keeps "". */
  const texts = reactive(new Map<string, string>())
  const root = computed(() => status.value?.root ?? '')
  const shown = useShownOrder(() => (favOnly.value ? favEntries.value : entries.value), favorites)
  let started = false

  function primeText(e: LibraryEntry): void {
    if (texts.has(e.relative)) return
    texts.set(e.relative, '')
    libraryClient.readText(e.relative).then(
      (t) => texts.set(e.relative, t),
      () => texts.set(e.relative, ''),
    )
  }

  /**
   * Reads the listing's small texts once its first screen is painted, a few milliseconds' worth of
   * reads between frames: a folder of many thousand texts would otherwise hold the window for
   * seconds while it sends them. A listing that replaces it ends the reads of the one before.
   */
  let stopPriming = () => {}
  function primeTexts(list: readonly LibraryEntry[]): void {
    stopPriming()
    stopPriming = afterPaint(() =>
      runInSlices(
        (function* () {
          for (const e of list) {
            if (e.kind === 'text' && e.bytes <= TEXT_PRIME_BYTES) primeText(e)
            yield
          }
        })(),
        () => {},
      ),
    )
  }
  if (getCurrentScope()) onScopeDispose(() => stopPriming())

  /** Reads the root status; `open` opens the remembered folder when there is one to open. */
  async function start(open: (relative: string) => Promise<void>, gone: () => boolean): Promise<void> {
    phase.value = 'loading'
    started = false
    try {
      const s = await libraryClient.root()
      if (gone()) return
      status.value = s
      favorites.value = s.favorites
      if (!s.configured) phase.value = 'setup'
      else if (s.missing) phase.value = 'missing'
      else {
        await open(s.lastRelative)
        phase.value = 'ready'
      }
    } catch (error) {
      loadError.value = failureText(error)
      phase.value = 'error'
    }
  }

  /** Opens a folder (the root instead when a folder below it fails) and makes it current. */
  async function openListing(relative: string): Promise<void> {
    try {
      const listing = await libraryClient.open(relative)
      current.value = relative
      entries.value = joined(listing)
    } catch (error) {
      if (relative === '') throw error
      const listing = await libraryClient.open('')
      current.value = ''
      entries.value = joined(listing)
    }
    if (started) revision.value++
    started = true
    primeTexts(entries.value)
  }

  /** Lists the current folder again. */
  async function relist(): Promise<void> {
    entries.value = joined(await libraryClient.list(current.value))
    revision.value++
    primeTexts(entries.value)
  }

  async function loadFavorites(): Promise<void> {
    const answer = await libraryClient.favorites()
    favEntries.value = joined(answer)
    favorites.value = favEntries.value.map((e) => e.relative)
    primeTexts(favEntries.value)
  }

  /** Reads the favourites list again (after a rename, move or delete re-pointed it). */
  async function reloadFavorites(): Promise<void> {
    try {
      favorites.value = (await libraryClient.root()).favorites
    } catch {
      // the listing refresh shows what went wrong
    }
  }

  return {
    phase,
    loadError,
    status,
    current,
    entries,
    favorites,
    favOnly,
    favEntries,
    revision,
    texts,
    root,
    shown,
    primeText,
    start,
    openListing,
    relist,
    loadFavorites,
    reloadFavorites,
  }
}
