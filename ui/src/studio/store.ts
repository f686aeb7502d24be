// The studio's page state and everything the user does with it: composing the draft, generating
// shots through the task queue, following their tasks, retry, cancel, delete, reuse, refine and
// the intake of reference images. Auto-saves 400 ms after the last change.

import { computed, reactive, shallowRef, watch, type WatchStopHandle } from 'vue'
import { deleteAppDataFile, errorText, invokeCommand, readAppDataFile } from '../bridge'
import { findModel, loadCatalog as loadCatalogSource, onCatalogChanged, type ModelCatalog, type ModelEntry, type PromptStyle } from '../catalog'
import { imageParamsFor } from '../image-params'
import { composePrompt, loadUserStyles, mergeStyles } from '../prompt-styles'
import { friendlyRelayError, requireRelayChannel, taskQueue, type QueueTask, type TaskQueue } from '../relay-client'
import { saveGeneratedImage } from '../generation'
import type { GridMediaFile } from '../grid'
import { logToFile, showError } from '../widgets'
import {
  MAX_IN_FLIGHT,
  clampShotCount,
  defaultStudioDraft,
  isActive,
  maxRefsFor,
  modelSwitchNotice,
  normalizeStudioDraft,
  type StudioDraft,
  type StudioShot,
} from './draft'
import { capShots, loadStudio, newShotId, refsSignature, saveStudio, serializeStudio, storedReferencePaths } from './document'
import { generateStudioImage, type ImageSaver } from './generate'
import { copyReferenceFile, storeDataUrlReference } from './refs'
import { baseName, mimeTypeFromPath } from './paths'
import { loadPromptTemplates, type PromptTemplate } from '../templates/promptTemplates'
import { appendHistory, removeHistory } from '../history/client'

export const SAVE_DELAY_MS = 400
export const DEFAULT_SHOT_TITLE = '常规生图'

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

function cut(text: string, max: number): string {
  return Array.from(text).slice(0, max).join('')
}

function emptyCatalog(): ModelCatalog {
  return { version: 0, models: [], styles: [] }
}

function copyDraft(draft: StudioDraft): StudioDraft {
  return { ...draft, refs: draft.refs.map((r) => ({ ...r })) }
}

function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(typeof reader.result === 'string' ? reader.result : '')
    reader.onerror = () => reject(new Error('读图失败'))
    try {
      reader.readAsDataURL(file)
    } catch {
      reject(new Error('读图失败'))
    }
  })
}

/** A reference made from a file of the data directory, for reuse and "use as reference". */
export function referenceOfPath(path: string): GridMediaFile {
  return { name: baseName(path), dataUrl: '', path, mimeType: mimeTypeFromPath(path) }
}

export type StudioStore = ReturnType<typeof createStudioStore>

export function createStudioStore(deps: StudioStoreDeps = defaultStudioDeps()) {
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
  const cleanups: (() => void)[] = []
  let saveTimer: ReturnType<typeof setTimeout> | null = null
  let stopped = false

  // --- derived values ------------------------------------------------------------------------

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

  // --- draft changes -------------------------------------------------------------------------

  /** Sets fields that need no normalisation: prompt, style, ratio, resolution, quality, count. */
  function setField<K extends 'prompt' | 'styleId' | 'aspectRatio' | 'imageResolution' | 'imageQuality'>(
    key: K,
    value: StudioDraft[K],
  ): void {
    state.draft = { ...state.draft, [key]: value }
  }

  function setCount(value: unknown): void {
    state.draft = { ...state.draft, count: clampShotCount(value) }
  }

  function pickModel(vendor: string, model: string): void {
    state.draft = normalizeStudioDraft({ ...copyDraft(state.draft), vendor, model }, catalog.value)
  }

  /** A whole-draft change; answers whether the model asked for was replaced. */
  function replaceDraft(next: Partial<StudioDraft>): boolean {
    const normal = normalizeStudioDraft(next, catalog.value)
    state.draft = normal
    return !!next.model && (normal.vendor !== next.vendor || normal.model !== next.model)
  }

  /** A change of the references: the draft is normalised and a replaced model is announced. */
  function changeRefs(refs: GridMediaFile[]): void {
    const before = { vendor: state.draft.vendor, model: state.draft.model }
    replaceDraft({ ...copyDraft(state.draft), refs })
    const notice = modelSwitchNotice(before, state.draft, catalog.value)
    if (notice) deps.notifyError(notice)
  }

  function removeRef(index: number): void {
    changeRefs(state.draft.refs.filter((_, i) => i !== index))
  }

  /** "清除": prompt, style and references. */
  function clearDraft(): void {
    state.draft = { ...state.draft, prompt: '', styleId: '' }
    changeRefs([])
  }

  /** Files chosen or dropped from the system: the images that fit are stored under refs and added. */
  async function addRefFiles(files: readonly File[]): Promise<void> {
    const images = files.filter((f) => (f.type ?? '').startsWith('image/'))
    if (images.length === 0) return
    const max = maxRefs.value
    const free = max - state.draft.refs.length
    if (images.length > free) deps.notifyError(`最多 ${max} 张参考图`)
    if (free <= 0) return
    const stored: GridMediaFile[] = []
    for (const file of images.slice(0, free)) {
      try {
        const dataUrl = await readAsDataUrl(file)
        stored.push(await storeDataUrlReference({ name: file.name, dataUrl, mimeType: file.type || 'image/png' }))
      } catch (error) {
        deps.notifyError(errorText(error) || '参考图保存失败')
      }
    }
    if (stored.length === 0) return
    changeRefs([...state.draft.refs, ...stored].slice(0, maxRefs.value))
  }

  /** An image dragged from another page: copied into refs and added; true once the copy is there. */
  async function addRefPath(path: string, name?: string): Promise<boolean> {
    const max = maxRefs.value
    if (state.draft.refs.length >= max) {
      deps.notifyError(`最多 ${max} 张参考图`)
      return false
    }
    try {
      const ref = await copyReferenceFile(path, name)
      changeRefs([...state.draft.refs, ref])
      return true
    } catch (error) {
      deps.notifyError(errorText(error) || '参考图保存失败')
      return false
    }
  }

  // --- generation ----------------------------------------------------------------------------

  function queueShot(shot: StudioShot, draft: StudioDraft): void {
    const shotId = shot.id
    const taskId = deps.queue.enqueue({
      kind: 'image',
      title: cut(shot.rawPrompt, 24) || DEFAULT_SHOT_TITLE,
      onQueued: (id) => tasks.set(shotId, id),
      run: async (signal) => {
        const result = await generateStudioImage(draft, catalog.value, deps.saveImage)
        const current = findShot(shotId)
        if (signal.aborted || !current) return { resultPath: result.path }
        updateShot(shotId, (s) => {
          const next: StudioShot = { ...s, status: 'succeeded', path: result.path, preview: result.preview, finishedAt: deps.now() }
          delete next.error
          return next
        })
        forgetBroken(shotId)
        try {
          await appendHistory({
            id: shotId,
            kind: 'image',
            title: cut(current.rawPrompt, 32) || DEFAULT_SHOT_TITLE,
            createdAt: current.createdAt,
            resultPath: result.path,
            source: 'studio',
          })
        } catch {
          // The picture is saved and on the wall; a missing history line is not worth a failure.
        }
        return { resultPath: result.path }
      },
    })
    tasks.set(shotId, taskId)
    void logToFile('info', `enqueue studio ${taskId}`)
  }

  function followQueue(list: QueueTask[]): void {
    if (tasks.size === 0) return
    const byId = new Map(list.map((t) => [t.id, t]))
    for (const [shotId, taskId] of [...tasks]) {
      const task = byId.get(taskId)
      if (!task) continue
      const shot = findShot(shotId)
      if (!shot) {
        if (task.status !== 'queued' && task.status !== 'running') tasks.delete(shotId)
        continue
      }
      switch (task.status) {
        case 'running':
          if (shot.status === 'queued') updateShot(shotId, (s) => ({ ...s, status: 'running' }))
          break
        case 'failed':
          updateShot(shotId, (s) => ({ ...s, status: 'failed', error: friendlyRelayError(task.error ?? ''), finishedAt: deps.now() }))
          tasks.delete(shotId)
          break
        case 'cancelled':
          updateShot(shotId, (s) => {
            const next: StudioShot = { ...s, status: 'cancelled', finishedAt: deps.now() }
            delete next.error
            return next
          })
          tasks.delete(shotId)
          break
        case 'succeeded':
          tasks.delete(shotId)
          break
        default:
          break
      }
    }
  }

  /** The generate action: checks, then up to `count` new shots queued. */
  async function generate(): Promise<void> {
    if (!canGenerate.value) return
    try {
      await deps.requireEmail()
      await deps.requireChannel()
    } catch (error) {
      state.generateError = errorText(error)
      return
    }
    const d = normalizeStudioDraft(copyDraft(state.draft), catalog.value)
    const asked = clampShotCount(d.count)
    const n = Math.max(0, Math.min(asked, MAX_IN_FLIGHT - running.value))
    if (n === 0) return
    const chosen = styles.value.find((s) => s.id === d.styleId)
    const final = composePrompt(d.prompt, chosen)
    const refs = d.mode === 'reference' ? d.refs : []
    const t = deps.now()
    const fresh: StudioShot[] = []
    for (let k = 0; k < n; k++) {
      fresh.push({
        id: newShotId(),
        status: 'queued',
        mode: d.mode,
        vendor: d.vendor,
        model: d.model,
        aspectRatio: d.aspectRatio,
        imageResolution: d.imageResolution,
        imageQuality: d.imageQuality,
        rawPrompt: d.prompt.trim(),
        finalPrompt: final,
        styleId: d.styleId,
        refPaths: refs.map((r) => r.path ?? '').filter((p) => p !== ''),
        createdAt: t + (n - 1 - k),
      })
    }
    state.shots = capShots([...fresh, ...state.shots])
    for (const shot of fresh) queueShot(shot, { ...d, prompt: final, refs })
    if (n < asked) deps.notifyError(`同时进行的任务快满了，这次只加了 ${n} 张`)
  }

  /** Reads back the reference files of a shot; missing ones are counted and left out. */
  async function readBack(paths: readonly string[]): Promise<{ refs: GridMediaFile[]; missing: number }> {
    const refs: GridMediaFile[] = []
    let missing = 0
    for (const path of paths) {
      try {
        const b64 = await readAppDataFile(path)
        const ref = referenceOfPath(path)
        // The data read here is what the run sends, so the file is not read twice.
        refs.push({ ...ref, dataUrl: `data:${ref.mimeType};base64,${b64}` })
      } catch {
        missing++
      }
    }
    if (missing > 0) deps.notifyError(`有 ${missing} 张参考图已不存在，已跳过`)
    return { refs, missing }
  }

  async function retry(id: string): Promise<void> {
    const shot = findShot(id)
    if (!shot || isActive(shot)) return
    const { refs } = await readBack(shot.refPaths)
    const current = findShot(id)
    if (!current || isActive(current)) return
    const refPaths = refs.map((r) => r.path!)
    updateShot(id, (s) => {
      const next: StudioShot = { ...s, status: 'queued', refPaths }
      delete next.error
      delete next.path
      delete next.preview
      delete next.finishedAt
      return next
    })
    forgetBroken(id)
    const draft = normalizeStudioDraft(
      {
        prompt: current.finalPrompt,
        styleId: current.styleId,
        vendor: current.vendor,
        model: current.model,
        aspectRatio: current.aspectRatio,
        imageResolution: current.imageResolution,
        imageQuality: current.imageQuality,
        refs: current.mode === 'reference' ? refs : [],
        count: 1,
      },
      catalog.value,
    )
    queueShot(findShot(id)!, draft)
  }

  /** "重跑失败": every failed shot, one after the other. */
  async function retryFailed(): Promise<void> {
    const ids = state.shots.filter((s) => s.status === 'failed').map((s) => s.id)
    for (const id of ids) await retry(id)
  }

  function cancel(id: string): void {
    const taskId = tasks.get(id)
    if (taskId) deps.queue.cancel(taskId)
  }

  /** Removes shots with their pictures and history entries; files still used elsewhere stay. */
  async function remove(ids: readonly string[]): Promise<void> {
    const gone = new Set(ids)
    for (const id of gone) {
      const taskId = tasks.get(id)
      tasks.delete(id)
      if (taskId) deps.queue.cancel(taskId)
    }
    const removed = state.shots.filter((s) => gone.has(s.id))
    const remaining = state.shots.filter((s) => !gone.has(s.id))
    state.shots = remaining
    state.selected = state.selected.filter((id) => !gone.has(id))
    state.broken = state.broken.filter((id) => !gone.has(id))

    // A picture may also be a reference: of the draft ("作为参考图" takes the file itself), of the
    // stored studio-refs.json, or of another shot. Such a file stays.
    const inUse = new Set<string>()
    for (const s of remaining) {
      if (s.path) inUse.add(s.path)
      for (const p of s.refPaths) inUse.add(p)
    }
    for (const r of state.draft.refs) if (r.path) inUse.add(r.path)
    for (const p of storedReferencePaths()) inUse.add(p)
    const paths = new Set(removed.map((s) => s.path ?? '').filter((p) => p !== '' && !inUse.has(p)))
    for (const path of paths) await deleteAppDataFile(path).catch(() => {})

    await removeHistory(removed.map((s) => s.id)).catch(() => {})
  }

  // --- reuse, refine, use as reference -------------------------------------------------------

  function styleOf(shot: StudioShot): string {
    if (!shot.styleId) return ''
    if (styles.value.some((s) => s.id === shot.styleId)) return shot.styleId
    deps.notifyError('该风格已删除，只回填了提示词')
    return ''
  }

  function draftFromShot(shot: StudioShot, styleId: string, refs: GridMediaFile[]): Partial<StudioDraft> {
    const d = state.draft
    return {
      prompt: shot.rawPrompt,
      styleId,
      vendor: shot.vendor || d.vendor,
      model: shot.model || d.model,
      aspectRatio: shot.aspectRatio || d.aspectRatio,
      imageResolution: shot.imageResolution || d.imageResolution,
      imageQuality: shot.imageQuality || d.imageQuality,
      refs,
      count: d.count,
    }
  }

  /** "复用": the shot's prompt, style, settings and (reference mode) references go into the draft. */
  async function reuse(shot: StudioShot): Promise<void> {
    const styleId = styleOf(shot)
    let refs: GridMediaFile[] = []
    if (shot.mode === 'reference') {
      const back = await readBack(shot.refPaths)
      // The files are referred to by path; the data read was only the check.
      refs = back.refs.map((r) => ({ ...r, dataUrl: '' }))
    }
    const replaced = replaceDraft(draftFromShot(shot, styleId, refs))
    if (shot.model && replaced) deps.notifyError('该模型已不在清单，已换成默认')
  }

  /** "精修": the shot's picture, copied into refs, becomes the draft's only reference. */
  async function refine(shot: StudioShot): Promise<boolean> {
    if (!shot.path) {
      deps.notifyError('没有可精修的图')
      return false
    }
    let ref: GridMediaFile
    try {
      ref = await copyReferenceFile(shot.path)
    } catch (error) {
      deps.notifyError(errorText(error) || '精修失败')
      return false
    }
    const styleId = styleOf(shot)
    const replaced = replaceDraft(draftFromShot(shot, styleId, [ref]))
    if (shot.model && replaced) deps.notifyError('该模型已不在清单或不支持参考图，已换成默认')
    return true
  }

  /** "作为参考图": the shot's picture file itself is appended to the references. */
  function useAsReference(shot: StudioShot): boolean {
    if (!shot.path) return false
    const max = maxRefs.value
    if (state.draft.refs.length >= max) {
      deps.notifyError(`最多 ${max} 张参考图`)
      return false
    }
    changeRefs([...state.draft.refs, referenceOfPath(shot.path)])
    return true
  }

  // --- selection and broken pictures ---------------------------------------------------------

  function toggleSelected(id: string): void {
    state.selected = state.selected.includes(id) ? state.selected.filter((s) => s !== id) : [...state.selected, id]
  }

  const allSelected = computed(() => state.shots.length > 0 && state.shots.every((s) => state.selected.includes(s.id)))

  function toggleAll(): void {
    state.selected = allSelected.value ? [] : state.shots.map((s) => s.id)
  }

  function markBroken(id: string): void {
    if (!state.broken.includes(id)) state.broken = [...state.broken, id]
  }

  // --- loading and saving --------------------------------------------------------------------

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

  return {
    state,
    catalog,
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
    allSelected,
    start,
    stop,
    saveNow,
    reloadCatalog,
    setField,
    setCount,
    pickModel,
    replaceDraft,
    changeRefs,
    removeRef,
    clearDraft,
    addRefFiles,
    addRefPath,
    generate,
    retry,
    retryFailed,
    cancel,
    remove,
    reuse,
    refine,
    useAsReference,
    toggleSelected,
    toggleAll,
    markBroken,
    findShot,
    taskOf: (shotId: string) => tasks.get(shotId),
  }
}
