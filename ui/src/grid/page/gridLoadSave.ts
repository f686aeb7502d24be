// The grid document while the page is there: loaded with the catalog and the user's styles, saved
// a moment after every change and before the program goes away; rows follow their queue tasks,
// models follow catalog changes, and input files are checked for being missing.

import { onBeforeUnmount, onMounted, ref, watch, type ComputedRef, type Ref, type ShallowRef } from 'vue'
import {
  errorText,
  loadCatalog,
  loadUserStyles,
  logToFile,
  onCatalogChanged,
  registerFlushable,
  showError,
  taskQueue,
  type ModelCatalog,
  type PromptStyle,
  type QueueTask,
  useShown,
} from './deps'
import { loadTasksDocument, normalizeTasks, saveTasks } from '../document'
import { checkMissingFiles } from '../media'
import { refreshRowModels } from '../model'
import { followTask } from '../rowRun'
import type { GridGroup, GridRow } from '../types'
import { isRowActive } from './rowTasks'
import { createGridSaver } from './saver'
import type { GridLanWork } from './seams'

const MISSING_CHECK_DELAY_MS = 300

export interface GridLoadSaveInputs {
  catalog: ShallowRef<ModelCatalog>
  userStyles: Ref<PromptStyle[]>
  groups: Ref<GridGroup[]>
  rows: Ref<GridRow[]>
  /** Where a failed load is shown. */
  banner: Ref<string>
  selectedCell: Ref<string | null>
  lan: ComputedRef<GridLanWork | null>
  /** Called on every change before it is saved. */
  onChange: () => void
}

export function useGridLoadSave(inputs: GridLoadSaveInputs) {
  const { catalog, userStyles, groups, rows, banner, lan } = inputs
  const loaded = ref(false)
  let documentLoaded = false
  let disposed = false
  let unregisterFlush: (() => void) | null = null

  const saver = createGridSaver({
    write: () => saveTasks({ groups: groups.value, rows: rows.value }),
    onError: (error) => showError(`保存任务失败：${errorText(error)}`),
  })

  watch(
    () => [
      groups.value.map((g) => [g.id, g.name, g.shared, g.collapsed]),
      rows.value.map((r) => [r.id, r.name, r.groupId, r.shared, r.imageHistory, r.cells]),
    ],
    () => {
      if (!documentLoaded) return
      inputs.onChange()
      saver.changed()
    },
    { deep: true },
  )

  // --- queue, catalog and missing files ---------------------------------------------------------

  function onTasks(tasks: QueueTask[]): void {
    const byId = new Map(tasks.map((t) => [t.id, t]))
    for (const row of rows.value) {
      if (!row.queueTaskId || !isRowActive(row)) continue
      const task = byId.get(row.queueTaskId)
      if (task) followTask(row, task)
    }
  }

  const unsubscribeQueue = taskQueue.subscribe(onTasks)

  async function reloadCatalog(): Promise<void> {
    try {
      catalog.value = (await loadCatalog()).catalog
    } catch (error) {
      void logToFile('warn', `grid catalog reload failed: ${errorText(error)}`)
      return
    }
    for (const row of rows.value) {
      const next = refreshRowModels(row, catalog.value)
      if (next !== row) row.cells = next.cells
    }
  }

  const unsubscribeCatalog = onCatalogChanged(() => void reloadCatalog())

  function inputPaths(): string[] {
    return rows.value.flatMap((r) =>
      r.cells.filter((c) => c.moduleType === 'input').flatMap((c) => c.mediaFiles.map((f) => f.path ?? '')),
    )
  }

  let missingTimer: ReturnType<typeof setTimeout> | null = null
  watch(
    () => rows.value.flatMap((r) => r.cells.flatMap((c) => c.mediaFiles.map((f) => f.path ?? ''))).join('\n'),
    () => {
      if (!documentLoaded) return
      if (missingTimer !== null) clearTimeout(missingTimer)
      missingTimer = setTimeout(() => {
        missingTimer = null
        void checkMissingFiles(inputPaths())
      }, MISSING_CHECK_DELAY_MS)
    },
  )

  // --- loading and the page's life --------------------------------------------------------------

  async function load(): Promise<void> {
    try {
      const [source, own] = await Promise.all([loadCatalog(), loadUserStyles()])
      catalog.value = source.catalog
      userStyles.value = own
      const state = normalizeTasks(await loadTasksDocument(), catalog.value)
      if (disposed) return
      groups.value = state.groups
      rows.value = state.rows
      documentLoaded = true
      saver.setLoaded(true)
      // Taking over the document counts as a change: the normalised form is written back.
      saver.changed()
      void checkMissingFiles(inputPaths())
      unregisterFlush = registerFlushable({ dirty: () => saver.pending(), flush: () => saver.flush() })
      lan.value?.showWorks()
    } catch (error) {
      banner.value = errorText(error)
    } finally {
      loaded.value = true
    }
  }

  void load()

  onMounted(() => {
    saver.setMounted(true)
  })

  // Shown again (the page, and the grid's tab in it): the styles and the colleagues' works may have
  // changed meanwhile. Put out of sight: no cell stays selected to take pasted input, and the
  // document is saved.
  watch(useShown(), (shown) => {
    if (shown) {
      loadUserStyles()
        .then((own) => {
          userStyles.value = own
        })
        .catch(() => {})
      void lan.value?.refreshWork().catch(() => {})
      return
    }
    document.body.classList.remove('is-row-reordering')
    inputs.selectedCell.value = null
    void saver.flush()
  })

  onBeforeUnmount(() => {
    disposed = true
    void saver.flush().finally(() => {
      saver.setMounted(false)
      unregisterFlush?.()
      unregisterFlush = null
    })
    unsubscribeQueue()
    unsubscribeCatalog()
    if (missingTimer !== null) clearTimeout(missingTimer)
    document.body.classList.remove('is-row-reordering')
  })

  return { loaded, flush: () => saver.flush() }
}
