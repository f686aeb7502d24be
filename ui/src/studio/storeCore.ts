// What every part of the studio store shares: its dependencies, the page state, the catalog, the
// values derived from the draft, and the queue task of each shot.

import { computed, reactive, shallowRef } from 'vue'
import { findModel, loadCatalog as loadCatalogSource, onCatalogChanged, type ModelCatalog, type ModelEntry, type PromptStyle } from '../catalog'
import { imageParamsFor } from '../image-params'
import { composePrompt, mergeStyles } from '../prompt-styles'
import { requireRelayChannel, taskQueue, type TaskQueue } from '../relay-client'
import { saveGeneratedImage } from '../generation'
import type { GridMediaFile } from '../grid'
import { showError } from '../widgets'
import { MAX_IN_FLIGHT, defaultStudioDraft, isActive, maxRefsFor, type StudioDraft, type StudioShot } from './draft'
import type { ImageSaver } from './generate'
import { baseName, mimeTypeFromPath } from './paths'
import type { PromptTemplate } from '../templates/promptTemplates'

export interface StudioStoreDeps {
  queue: Pick<TaskQueue, 'enqueue' | 'cancel' | 'subscribe'>
  /** Fails with the text to show when the account has no verified e-mail. */
  requireEmail: () => Promise<void>
  /** Fails with the text to show when the relay channel lacks an address or key. */
  requireChannel: () => Promise<void>
  loadCatalog: () => Promise<ModelCatalog>
  onCatalogChanged: (listener: () => void) => () => void
  saveImage: ImageSaver
  notifyError: (message: string) => void
  now: () => number
}

export function defaultStudioDeps(overrides: Partial<StudioStoreDeps> = {}): StudioStoreDeps {
  return {
    queue: taskQueue,
    requireEmail: async () => {},
    requireChannel: requireRelayChannel,
    loadCatalog: async () => (await loadCatalogSource()).catalog,
    onCatalogChanged,
    saveImage: saveGeneratedImage,
    notifyError: showError,
    now: () => Date.now(),
    ...overrides,
  }
}

/** The first `max` characters (not UTF-16 units) of a text. */
export function cut(text: string, max: number): string {
  return Array.from(text).slice(0, max).join('')
}

export function emptyCatalog(): ModelCatalog {
  return { version: 0, models: [], styles: [] }
}

export function copyDraft(draft: StudioDraft): StudioDraft {
  return { ...draft, refs: draft.refs.map((r) => ({ ...r })) }
}

/** A reference made from a file of the data directory, for reuse and "use as reference". */
export function referenceOfPath(path: string): GridMediaFile {
  return { name: baseName(path), dataUrl: '', path, mimeType: mimeTypeFromPath(path) }
}

export type StudioCore = ReturnType<typeof createStudioCore>

export function createStudioCore(deps: StudioStoreDeps) {
  const catalog = shallowRef<ModelCatalog>(emptyCatalog())
  const state = reactive({
    draft: defaultStudioDraft(emptyCatalog()) as StudioDraft,
    shots: [] as StudioShot[],
    userStyles: [] as PromptStyle[],
    savedPrompts: [] as PromptTemplate[],
    loaded: false,
    loadError: '',
    generateError: '',
    selected: [] as string[],
    /** Shots whose picture failed to load. */
    broken: [] as string[],
  })
  // The queue task of each shot that has one.
  const tasks = new Map<string, string>()

  const mode = computed(() => (state.draft.refs.length > 0 ? 'reference' : 'text'))
  const entry = computed<ModelEntry | undefined>(() =>
    findModel(catalog.value, state.draft.vendor, 'image', state.draft.model),
  )
  const params = computed(() => (entry.value ? imageParamsFor(entry.value, { hasRefs: mode.value === 'reference' }) : undefined))
  const maxRefs = computed(() => maxRefsFor(entry.value))
  const styles = computed(() => mergeStyles(catalog.value.styles, state.userStyles))
  const style = computed(() => styles.value.find((s) => s.id === state.draft.styleId))
  const finalPrompt = computed(() => composePrompt(state.draft.prompt, style.value))
  const running = computed(() => state.shots.filter(isActive).length)
  const failed = computed(() => state.shots.filter((s) => s.status === 'failed').length)
  const runHint = computed(() => {
    if (running.value >= MAX_IN_FLIGHT) return '先等前面的完成'
    if (!state.draft.model) return '我的模型里没有可用的生图模型'
    if (mode.value === 'text' && state.draft.prompt.trim() === '') return '先写提示词，或加一张参考图'
    return ''
  })
  const canGenerate = computed(() => runHint.value === '')

  function findShot(id: string): StudioShot | undefined {
    return state.shots.find((s) => s.id === id)
  }

  function updateShot(id: string, change: (shot: StudioShot) => StudioShot): void {
    state.shots = state.shots.map((s) => (s.id === id ? change(s) : s))
  }

  function forgetBroken(id: string): void {
    if (state.broken.includes(id)) state.broken = state.broken.filter((b) => b !== id)
  }

  return {
    deps,
    catalog,
    state,
    tasks,
    mode,
    entry,
    params,
    maxRefs,
    styles,
    style,
    finalPrompt,
    running,
    failed,
    runHint,
    canGenerate,
    findShot,
    updateShot,
    forgetBroken,
  }
}
