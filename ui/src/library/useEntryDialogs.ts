import { computed, reactive, ref, type Ref } from 'vue'
import { libraryClient, type LibraryEntry } from './client'
import { parentOf } from './helpers'
import type { BusyRun } from './useBusyRun'

// The library page's dialogs: new folder, rename, move and delete, and the viewer of an entry;
// each change lists again what the page shows.

export interface EntryDialogInputs {
  current: Ref<string>
  run: BusyRun['run']
  busy: Ref<boolean>
  setMessage: (error: unknown) => void
  /** Lists again what the page shows. */
  refresh: () => Promise<void>
  /** Reads the favourites again (a rename, move or delete re-points them). */
  reloadFavorites: () => Promise<void>
  openFolder: (relative: string) => Promise<void>
}

export function useEntryDialogs({ current, run, busy, setMessage, refresh, reloadFavorites, openFolder }: EntryDialogInputs) {
  const newFolder = reactive({ open: false, name: '' })
  const rename = reactive({ open: false, entry: null as LibraryEntry | null, name: '' })
  const move = reactive({ open: false, entry: null as LibraryEntry | null, dest: '' })
  const removal = reactive({ open: false, entry: null as LibraryEntry | null })
  const viewer = ref<LibraryEntry | null>(null)
  const anyOpen = computed(() => newFolder.open || rename.open || move.open || removal.open || viewer.value !== null)

  async function createFolder(): Promise<void> {
    const name = newFolder.name
    if (!name.trim() || busy.value) return
    if (await run(() => libraryClient.mkdir(current.value, name).then(() => {}))) {
      newFolder.open = false
      await refresh()
    }
  }

  async function doRename(): Promise<void> {
    const e = rename.entry
    if (!e || !rename.name.trim() || busy.value) return
    if (await run(() => libraryClient.rename(e.relative, rename.name).then(() => {}))) {
      rename.open = false
      await reloadFavorites()
      await refresh()
    }
  }

  async function doMove(): Promise<void> {
    const e = move.entry
    if (!e || busy.value) return
    if (await run(() => libraryClient.move(e.relative, move.dest).then(() => {}))) {
      move.open = false
      await reloadFavorites()
      await refresh()
    }
  }

  async function doDelete(): Promise<void> {
    const e = removal.entry
    if (!e || busy.value) return
    if (await run(() => libraryClient.remove(e.relative).then(() => {}))) {
      removal.open = false
      await reloadFavorites()
      if (current.value === e.relative || current.value.startsWith(e.relative + '/')) {
        await openFolder(parentOf(e.relative)).catch(setMessage)
      } else await refresh()
    }
  }

  async function reveal(relative: string): Promise<void> {
    try {
      await libraryClient.reveal(relative)
    } catch (error) {
      setMessage(error)
    }
  }

  function openNewFolder(): void {
    Object.assign(newFolder, { open: true, name: '新建文件夹' })
  }
  function openRename(e: LibraryEntry): void {
    Object.assign(rename, { open: true, entry: e, name: e.name })
  }
  function openMove(e: LibraryEntry): void {
    Object.assign(move, { open: true, entry: e, dest: parentOf(e.relative) })
  }
  function openRemoval(e: LibraryEntry): void {
    Object.assign(removal, { open: true, entry: e })
  }

  return {
    newFolder,
    rename,
    move,
    removal,
    viewer,
    anyOpen,
    createFolder,
    doRename,
    doMove,
    doDelete,
    reveal,
    openNewFolder,
    openRename,
    openMove,
    openRemoval,
  }
}

export type EntryDialogs = ReturnType<typeof useEntryDialogs>
