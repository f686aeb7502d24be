// The studio's life on the page: loading the saved studio and the catalog, the save 400 ms after
// the last change, following catalog changes, and the last save when the page goes.

import { watch, type WatchStopHandle } from 'vue'
import { errorText } from '../bridge'
import type { QueueTask } from '../relay-client'
import { loadUserStyles } from '../prompt-styles'
import { loadPromptTemplates } from '../templates/promptTemplates'
import { defaultStudioDraft, normalizeStudioDraft } from './draft'
import { loadStudio, refsSignature, saveStudio, serializeStudio } from './document'
import { copyDraft, type StudioCore } from './storeCore'

export const SAVE_DELAY_MS = 400

export function useStudioSaving(core: StudioCore, followQueue: (list: QueueTask[]) => void) {
  const { state, catalog, deps } = core
  const cleanups: (() => void)[] = []
  let saveTimer: ReturnType<typeof setTimeout> | null = null
  let stopped = false

  function snapshot(): string {
    return JSON.stringify(serializeStudio({ draft: state.draft, shots: state.shots })) + '\n' + refsSignature(state.draft.refs)
  }

  async function saveNow(): Promise<void> {
    if (saveTimer !== null) {
      clearTimeout(saveTimer)
      saveTimer = null
    }
    await saveStudio({ draft: state.draft, shots: state.shots }).catch(() => {})
  }

  function scheduleSave(): void {
    if (saveTimer !== null) clearTimeout(saveTimer)
    saveTimer = setTimeout(() => {
      saveTimer = null
      void saveStudio({ draft: state.draft, shots: state.shots }).catch(() => {})
    }, SAVE_DELAY_MS)
  }

  async function reloadCatalog(): Promise<void> {
    try {
      catalog.value = await deps.loadCatalog()
    } catch {
      return
    }
    if (stopped) return
    state.draft = normalizeStudioDraft(copyDraft(state.draft), catalog.value)
  }

  async function start(): Promise<void> {
    stopped = false
    cleanups.push(deps.queue.subscribe(followQueue))
    try {
      catalog.value = await deps.loadCatalog()
      const loaded = await loadStudio(catalog.value)
      if (stopped) return
      state.draft = loaded.draft
      state.shots = loaded.shots
      const [prompts, userStyles] = await Promise.all([loadPromptTemplates(), loadUserStyles()])
      state.savedPrompts = prompts
      state.userStyles = userStyles
    } catch (error) {
      state.loadError = errorText(error)
      state.draft = defaultStudioDraft(catalog.value)
    }
    if (stopped) return
    state.loaded = true
    cleanups.push(deps.onCatalogChanged(() => void reloadCatalog()))

    const stopSave: WatchStopHandle = watch(snapshot, () => scheduleSave())
    const stopClear: WatchStopHandle = watch(
      () => [state.draft.prompt, state.draft.refs.length, state.draft.vendor, state.draft.model] as const,
      () => {
        state.generateError = ''
      },
    )
    cleanups.push(stopSave, stopClear)
  }

  /** Ends the subscriptions and timers; a save still waiting is written now. */
  async function stop(): Promise<void> {
    stopped = true
    for (const off of cleanups.splice(0)) off()
    if (saveTimer !== null && state.loaded) await saveNow()
  }

  return { start, stop, saveNow, reloadCatalog }
}
