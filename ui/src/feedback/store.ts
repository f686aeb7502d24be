// The feedback store: the user's inbox in feedback-state.json, refreshed every hour, on account
// changes and whenever the panel opens; the unread mark; the panel's open state.

import { computed, ref, shallowRef } from 'vue'
import { invokeCommand } from '../bridge'
import { onAccountChanged } from '../account/events'
import { acceptInbox, emptyFeedbackState, readStoredFeedback, type FeedbackState } from './normalize'

export const FEEDBACK_FILE = 'feedback-state.json'
export const FEEDBACK_POLL_MS = 3_600_000

export type FeedbackView = 'list' | 'compose' | 'thread'

export interface FeedbackDeps {
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>
  now: () => number
  onAccountChanged: (listener: () => void) => () => void
}

export function defaultFeedbackDeps(): FeedbackDeps {
  return { invoke: (command, args) => invokeCommand(command, args), now: () => Date.now(), onAccountChanged }
}

export function createFeedbackStore(deps: FeedbackDeps = defaultFeedbackDeps()) {
  const state = shallowRef<FeedbackState>(emptyFeedbackState())
  const remote = ref(false)
  const ready = ref(false)
  const hasEmail = ref(false)
  const panelOpen = ref(false)
  const requestedView = ref<FeedbackView>('list')
  let initialising: Promise<void> | null = null
  let fetching: Promise<boolean> | null = null
  let timer: ReturnType<typeof setInterval> | null = null
  let unlisten: (() => void) | null = null

  async function askReady(): Promise<void> {
    try {
      const answer = (await deps.invoke('feedback_ready')) as { ok?: unknown } | null
      ready.value = answer?.ok === true
    } catch {
      ready.value = false
    }
  }

  async function askEmail(): Promise<void> {
    try {
      const profile = (await deps.invoke('account_get')) as { email?: unknown } | null
      hasEmail.value = typeof profile?.email === 'string' && profile.email.trim() !== ''
    } catch {
      hasEmail.value = false
    }
  }

  function initialise(): Promise<void> {
    initialising ??= (async () => {
      try {
        remote.value = (await deps.invoke('catalog_has_remote')) === true
      } catch {
        remote.value = false
      }
      await askReady()
      await askEmail()
      let next = emptyFeedbackState()
      try {
        const value = await deps.invoke('read_data_json', { fileName: FEEDBACK_FILE })
        if (value !== null && value !== undefined) next = readStoredFeedback(value)
      } catch {
        next = emptyFeedbackState()
      }
      state.value = remote.value ? next : emptyFeedbackState()
    })()
    return initialising
  }

  /** The state in memory, and in the document outside local mode; a failed write throws. */
  async function save(next: FeedbackState): Promise<void> {
    state.value = next
    if (remote.value) await deps.invoke('write_data_json', { fileName: FEEDBACK_FILE, value: next })
  }

  async function fetchInbox(): Promise<boolean> {
    await askReady()
    await askEmail()
    if (!remote.value || !ready.value) return false
    let answer: unknown
    try {
      answer = await deps.invoke('feedback_inbox')
    } catch {
      return false
    }
    const inbox = acceptInbox(answer)
    if (!inbox) return false
    try {
      await save({ version: 1, unreadCount: inbox.unreadCount, items: inbox.items, fetchedAt: Math.floor(deps.now()) })
      return true
    } catch {
      return false
    }
  }

  async function refreshFeedback(): Promise<boolean> {
    await initialise()
    await askReady()
    await askEmail()
    if (!remote.value || !ready.value) return false
    if (fetching) return fetching
    fetching = fetchInbox().finally(() => {
      fetching = null
    })
    return fetching
  }

  function startFeedbackPolling(): void {
    void refreshFeedback()
    if (timer !== null) clearInterval(timer)
    timer = setInterval(() => void refreshFeedback(), FEEDBACK_POLL_MS)
    unlisten?.()
    unlisten = deps.onAccountChanged(() => void refreshFeedback())
  }

  function stopFeedbackPolling(): void {
    if (timer !== null) clearInterval(timer)
    timer = null
    unlisten?.()
    unlisten = null
  }

  function openFeedbackPanel(view: FeedbackView = 'list'): void {
    requestedView.value = view
    panelOpen.value = true
    void refreshFeedback()
  }

  function closeFeedbackPanel(): void {
    panelOpen.value = false
  }

  async function markFeedbackReadLocal(id: string): Promise<void> {
    if (!id) return
    const items = state.value.items.map((t) => (t.id === id ? { ...t, unread: false } : t))
    const next: FeedbackState = { ...state.value, items, unreadCount: items.filter((t) => t.unread).length }
    try {
      await save(next)
    } catch {
      // The mark stays in memory; the next inbox brings the service's view.
    }
  }

  const feedbackBadge = computed(() => remote.value && ready.value && state.value.unreadCount >= 1)
  const canWrite = computed(() => remote.value && ready.value)

  return {
    /** The commands, as the store calls them (the panel's requests go the same way). */
    invoke: deps.invoke,
    state,
    remote,
    ready,
    hasEmail,
    panelOpen,
    requestedView,
    feedbackBadge,
    canWrite,
    initialise,
    refreshFeedback,
    startFeedbackPolling,
    stopFeedbackPolling,
    openFeedbackPanel,
    closeFeedbackPanel,
    markFeedbackReadLocal,
  }
}

export type FeedbackStore = ReturnType<typeof createFeedbackStore>

export const feedbackStore: FeedbackStore = createFeedbackStore()

export const startFeedbackPolling = (): void => feedbackStore.startFeedbackPolling()
export const stopFeedbackPolling = (): void => feedbackStore.stopFeedbackPolling()
export const refreshFeedback = (): Promise<boolean> => feedbackStore.refreshFeedback()
export const openFeedbackPanel = (view?: FeedbackView): void => feedbackStore.openFeedbackPanel(view)
export const closeFeedbackPanel = (): void => feedbackStore.closeFeedbackPanel()
export const markFeedbackReadLocal = (id: string): Promise<void> => feedbackStore.markFeedbackReadLocal(id)
export const feedbackBadge = feedbackStore.feedbackBadge

/** The gate of the panel: what it shows instead of the list, or null when writing is possible. */
export interface FeedbackGate {
  title: string
  description?: string
  button?: string
}

export function feedbackGate(remote: boolean, ready: boolean, hasEmail: boolean): FeedbackGate | null {
  if (!remote) return { title: '本地模式不能发反馈' }
  if (ready) return null
  if (hasEmail)
    return { title: '请重新验证邮箱', description: '登录已过期，到「账号」重新验证一次就能继续提交。', button: '去账号重新验证' }
  return { title: '请先到「账号」验证邮箱', description: '验证后才能提交需求和问题。', button: '去账号验证邮箱' }
}
