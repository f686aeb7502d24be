// The notices store: the service's list and the user's read marks, kept in notices-state.json,
// refreshed every hour while the frame is open.

import { computed, reactive, readonly, ref, shallowRef } from 'vue'
import { invokeCommand } from '../bridge'
import { readDataJson, writeDataJson } from '../catalog/documents'
import {
  addReadMark,
  defaultNoticesState,
  normalizeNoticeList,
  normalizeNoticesState,
  pruneMarks,
  type NoticesState,
} from './normalize'

export const NOTICES_FILE = 'notices-state.json'
export const NOTICES_POLL_MS = 3_600_000

export interface NoticesDeps {
  invoke: (command: string) => Promise<unknown>
  read: (fileName: string) => Promise<unknown>
  write: (fileName: string, value: unknown) => Promise<void>
  now: () => number
  setInterval: (fn: () => void, ms: number) => unknown
  clearInterval: (handle: unknown) => void
}

export function defaultNoticesDeps(): NoticesDeps {
  return {
    invoke: (command) => invokeCommand(command),
    read: readDataJson,
    write: writeDataJson,
    now: () => Date.now(),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
  }
}

/** What the updater plugs in: the download an update notice starts, and its hint in the detail. */
export interface NoticesUpdateSeam {
  startDownload: () => unknown
  hint: () => string
}

export function createNoticesStore(deps: NoticesDeps = defaultNoticesDeps()) {
  const state = shallowRef<NoticesState>(defaultNoticesState())
  const hasRemote = ref(false)
  const panelOpen = ref(false)
  const seam = reactive<{ value: NoticesUpdateSeam | null }>({ value: null })
  let loading: Promise<void> | null = null
  let refreshing: Promise<boolean> | null = null
  let interval: unknown = null

  const unreadNoticeCount = computed(() => {
    const read = new Set(state.value.readIds)
    return state.value.items.filter((n) => !read.has(n.id)).length
  })

  function load(): Promise<void> {
    loading ??= (async () => {
      try {
        hasRemote.value = (await deps.invoke('catalog_has_remote')) === true
      } catch {
        hasRemote.value = false
      }
      let next = defaultNoticesState()
      try {
        const value = await deps.read(NOTICES_FILE)
        if (value !== null && value !== undefined) next = normalizeNoticesState(value)
      } catch {
        next = defaultNoticesState()
      }
      // Without a service there are no notices; the marks stay in the untouched document.
      if (!hasRemote.value) next = { ...next, items: [] }
      state.value = next
    })()
    return loading
  }

  /** Replaces the state (marks pruned to the listed notices) and writes it outside local mode. */
  async function commit(next: NoticesState): Promise<boolean> {
    const pruned = pruneMarks(next)
    state.value = pruned
    if (!hasRemote.value) return true
    try {
      await deps.write(NOTICES_FILE, pruned)
      return true
    } catch {
      return false
    }
  }

  function runUpdateTrigger(): void {
    if (!state.value.items.some((n) => n.kind === 'update')) return
    try {
      void Promise.resolve(seam.value?.startDownload()).catch(() => {})
    } catch {
      // The updater reports its own failures.
    }
  }

  async function doRefresh(): Promise<boolean> {
    let answer: unknown
    try {
      answer = await deps.invoke('fetch_notices')
    } catch {
      return false
    }
    const items = normalizeNoticeList(answer)
    if (!items) return false
    const written = await commit({ ...state.value, items, fetchedAt: Math.floor(deps.now()) })
    if (!written) return false
    runUpdateTrigger()
    return true
  }

  async function refreshNotices(): Promise<boolean> {
    await load()
    if (!hasRemote.value) return false
    if (refreshing) return refreshing
    refreshing = doRefresh().finally(() => {
      refreshing = null
    })
    return refreshing
  }

  async function markNoticeRead(id: string): Promise<boolean> {
    const trimmed = id.trim()
    if (trimmed === '' || state.value.readIds.includes(trimmed)) return true
    return commit({ ...state.value, readIds: addReadMark(state.value.readIds, trimmed) })
  }

  function startNoticesPolling(): void {
    if (interval !== null) deps.clearInterval(interval)
    interval = deps.setInterval(() => void refreshNotices(), NOTICES_POLL_MS)
    void (async () => {
      await load()
      runUpdateTrigger()
      await refreshNotices()
    })()
  }

  function stopNoticesPolling(): void {
    if (interval !== null) deps.clearInterval(interval)
    interval = null
  }

  return {
    state: readonly(state),
    hasRemote: readonly(hasRemote),
    panelOpen,
    unreadNoticeCount,
    load,
    refreshNotices,
    markNoticeRead,
    startNoticesPolling,
    stopNoticesPolling,
    /** The updater's side of update notices; null takes it away. */
    setUpdateSeam(next: NoticesUpdateSeam | null): void {
      seam.value = next
    },
    updateNoticeHint(): string {
      return seam.value?.hint() ?? ''
    },
    /** The bell: toggles the panel and looks for new notices at once. */
    toggleNoticesPanel(): void {
      panelOpen.value = !panelOpen.value
      void refreshNotices()
    },
    closeNoticesPanel(): void {
      panelOpen.value = false
    },
  }
}

export type NoticesStore = ReturnType<typeof createNoticesStore>

export const noticesStore: NoticesStore = createNoticesStore()

export const startNoticesPolling = (): void => noticesStore.startNoticesPolling()
export const stopNoticesPolling = (): void => noticesStore.stopNoticesPolling()
export const refreshNotices = (): Promise<boolean> => noticesStore.refreshNotices()
export const markNoticeRead = (id: string): Promise<boolean> => noticesStore.markNoticeRead(id)
export const unreadNoticeCount = noticesStore.unreadNoticeCount
export const setNoticesUpdateSeam = (seam: NoticesUpdateSeam | null): void => noticesStore.setUpdateSeam(seam)
export const updateNoticeHint = (): string => noticesStore.updateNoticeHint()
