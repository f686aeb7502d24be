// What the account page's two channel groups do with their forms: load what is stored, save what
// was typed when a field is committed (Enter or leaving it) and when the page is left, clear the
// key and test the connection. Saves of one form run one after another, so a flush on leaving
// waits for a save that is still under way and never overtakes it.

import { reactive } from 'vue'
import { errorText } from '../bridge'
import { testDirectConnection, testRelayConnection } from '../models/connection'
import {
  defaultChannelConfig,
  getChannelView,
  getDirectChannel,
  normalizeBaseUrl,
  planChannelSave,
  planDirectKeySave,
  saveChannelSettings,
  saveDirectKey,
  type ChannelView,
  type KeyStatus,
} from './channels'

export const SAVED_TEXT = '已保存'
export const KEY_CLEARED_TEXT = '已清除 Key'
export const DIRECT_CHANNEL_ID = 'deepseek'

export interface FormNotices {
  success(text: string): void
  error(text: string): void
}

export function probeSuccessText(model: string): string {
  return `连通正常（${model}）`
}

/** Runs tasks one at a time, in the order they were asked for; a failed task does not stop the next. */
function serialRunner(): (task: () => Promise<void>) => Promise<void> {
  let tail: Promise<void> = Promise.resolve()
  return (task) => {
    const run = tail.then(task)
    tail = run.catch(() => {})
    return run
  }
}

export interface RelayChannelState {
  baseUrl: string
  typedKey: string
  saved: ChannelView
  probing: boolean
}

export interface RelayChannelForm {
  state: RelayChannelState
  load(): Promise<void>
  /** Saves what the form holds when it differs from what is stored (or tells why it cannot). */
  commit(): Promise<void>
  /** Waits for saves under way, then saves what is still pending. */
  flush(): Promise<void>
  clearKey(): Promise<void>
  probe(): Promise<void>
}

export function createRelayChannelForm(notices: FormNotices): RelayChannelForm {
  const state = reactive<RelayChannelState>({
    baseUrl: '',
    typedKey: '',
    saved: { config: { ...defaultChannelConfig }, hasApiKey: false, keyHint: '' },
    probing: false,
  })
  const serial = serialRunner()

  async function load(): Promise<void> {
    try {
      const view = await getChannelView()
      // An address the user has begun to type is kept.
      const untouched = state.baseUrl === state.saved.config.baseUrl
      state.saved = view
      if (untouched) state.baseUrl = view.config.baseUrl
    } catch (error) {
      notices.error(errorText(error))
    }
  }

  async function saveNow(): Promise<void> {
    const plan = planChannelSave({ baseUrl: state.baseUrl, typedKey: state.typedKey }, state.saved.config)
    if (plan.kind === 'none') return
    if (plan.kind === 'error') {
      notices.error(plan.message)
      return
    }
    const typedBase = state.baseUrl
    const typedKey = state.typedKey
    try {
      const view = await saveChannelSettings({ baseUrl: plan.baseUrl, apiKey: plan.apiKey })
      state.saved = view
      // What was typed meanwhile stays for the next save.
      if (state.baseUrl === typedBase) state.baseUrl = view.config.baseUrl
      if (state.typedKey === typedKey) state.typedKey = ''
      notices.success(SAVED_TEXT)
    } catch (error) {
      notices.error(errorText(error))
    }
  }

  const commit = () => serial(saveNow)

  function clearKey(): Promise<void> {
    return serial(async () => {
      try {
        state.saved = await saveChannelSettings({ baseUrl: state.saved.config.baseUrl, clearKey: true })
        state.typedKey = ''
        notices.success(KEY_CLEARED_TEXT)
      } catch (error) {
        notices.error(errorText(error))
      }
    })
  }

  async function probe(): Promise<void> {
    if (state.probing) return
    state.probing = true
    try {
      await commit()
      notices.success(probeSuccessText(await testRelayConnection({ baseUrl: state.baseUrl, typedKey: state.typedKey })))
    } catch (error) {
      notices.error(errorText(error))
    } finally {
      state.probing = false
    }
  }

  return { state, load, commit, flush: commit, clearKey, probe }
}

/** Whether the relay form has an address and a key, stored or typed, to test with. */
export function relayCanProbe(state: RelayChannelState): boolean {
  const hasBase = normalizeBaseUrl(state.baseUrl) !== '' || state.saved.config.baseUrl !== ''
  return hasBase && (state.saved.hasApiKey || state.typedKey.trim() !== '')
}

export interface DirectChannelState {
  typedKey: string
  saved: KeyStatus
  probing: boolean
}

export interface DirectChannelForm {
  state: DirectChannelState
  load(): Promise<void>
  commit(): Promise<void>
  flush(): Promise<void>
  clearKey(): Promise<void>
  probe(): Promise<void>
}

export function createDirectChannelForm(notices: FormNotices): DirectChannelForm {
  const state = reactive<DirectChannelState>({ typedKey: '', saved: { hasApiKey: false, keyHint: '' }, probing: false })
  const serial = serialRunner()

  async function load(): Promise<void> {
    try {
      state.saved = await getDirectChannel(DIRECT_CHANNEL_ID)
    } catch (error) {
      notices.error(errorText(error))
    }
  }

  async function saveNow(): Promise<void> {
    const plan = planDirectKeySave(state.typedKey)
    if (plan.kind === 'none') return
    const typedKey = state.typedKey
    try {
      state.saved = await saveDirectKey({ id: DIRECT_CHANNEL_ID, apiKey: plan.apiKey })
      if (state.typedKey === typedKey) state.typedKey = ''
      notices.success(SAVED_TEXT)
    } catch (error) {
      notices.error(errorText(error))
    }
  }

  const commit = () => serial(saveNow)

  function clearKey(): Promise<void> {
    return serial(async () => {
      try {
        state.saved = await saveDirectKey({ id: DIRECT_CHANNEL_ID, clearKey: true })
        state.typedKey = ''
        notices.success(KEY_CLEARED_TEXT)
      } catch (error) {
        notices.error(errorText(error))
      }
    })
  }

  async function probe(): Promise<void> {
    if (state.probing) return
    state.probing = true
    try {
      await commit()
      notices.success(probeSuccessText(await testDirectConnection({ typedKey: state.typedKey })))
    } catch (error) {
      notices.error(errorText(error))
    } finally {
      state.probing = false
    }
  }

  return { state, load, commit, flush: commit, clearKey, probe }
}
