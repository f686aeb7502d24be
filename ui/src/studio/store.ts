// The studio's page state and everything the user does with it: composing the draft, generating
// shots through the task queue, following their tasks, retry, cancel, delete, reuse, refine and
// the intake of reference images. Auto-saves 400 ms after the last change.
//
// The store names every operation; each concern lives in a module of its own:
//   storeCore.ts     the dependencies, the state, the catalog and the values derived from the draft
//   draftEditing.ts  the draft's fields, model and references
//   shotRuns.ts      generating, following the queue, retry, cancel and delete
//   shotReuse.ts     reuse, refine and "use as reference"
//   studioSaving.ts  loading, auto-saving and stopping

import { computed } from 'vue'
import { useDraftEditing } from './draftEditing'
import { useShotReuse } from './shotReuse'
import { useShotRuns } from './shotRuns'
import { useStudioSaving } from './studioSaving'
import { createStudioCore, defaultStudioDeps, type StudioStoreDeps } from './storeCore'

export { defaultStudioDeps, referenceOfPath, type StudioStoreDeps } from './storeCore'
export { DEFAULT_SHOT_TITLE } from './shotRuns'
export { SAVE_DELAY_MS } from './studioSaving'

export type StudioStore = ReturnType<typeof createStudioStore>

export function createStudioStore(deps: StudioStoreDeps = defaultStudioDeps()) {
  const core = createStudioCore(deps)
  const { state, tasks } = core
  const draft = useDraftEditing(core)
  const runs = useShotRuns(core)
  const reuse = useShotReuse(core, draft)
  const saving = useStudioSaving(core, runs.followQueue)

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

  return {
    state,
    catalog: core.catalog,
    mode: core.mode,
    entry: core.entry,
    params: core.params,
    maxRefs: core.maxRefs,
    styles: core.styles,
    style: core.style,
    finalPrompt: core.finalPrompt,
    running: core.running,
    failed: core.failed,
    runHint: core.runHint,
    canGenerate: core.canGenerate,
    allSelected,
    start: saving.start,
    stop: saving.stop,
    saveNow: saving.saveNow,
    reloadCatalog: saving.reloadCatalog,
    setField: draft.setField,
    setCount: draft.setCount,
    pickModel: draft.pickModel,
    replaceDraft: draft.replaceDraft,
    changeRefs: draft.changeRefs,
    removeRef: draft.removeRef,
    clearDraft: draft.clearDraft,
    addRefFiles: draft.addRefFiles,
    addRefLocalFiles: draft.addRefLocalFiles,
    addRefPath: draft.addRefPath,
    generate: runs.generate,
    retry: runs.retry,
    retryFailed: runs.retryFailed,
    cancel: runs.cancel,
    remove: runs.remove,
    reuse: reuse.reuse,
    refine: reuse.refine,
    useAsReference: reuse.useAsReference,
    toggleSelected,
    toggleAll,
    markBroken,
    findShot: core.findShot,
    taskOf: (shotId: string) => tasks.get(shotId),
  }
}
