// Rows taken from colleagues' shared works: copied into the group named after the colleague, or,
// when the same row was taken before, copied again or written over the earlier copy.

import { nextTick, ref, type ComputedRef, type Ref, type ShallowRef } from 'vue'
import { errorText, showError, showSuccess, type ModelCatalog } from './deps'
import { forgetGridFiles } from '../media'
import { createGroup } from '../model'
import type { GridGroup, GridRow } from '../types'
import { cancelActiveTask } from './rowTasks'
import { cloneImport, type CloneMode, type GridLanWork, type WorkImport, type WorkItem } from './seams'

export interface ColleagueRowsInputs {
  lan: ComputedRef<GridLanWork | null>
  groups: Ref<GridGroup[]>
  rows: Ref<GridRow[]>
  catalog: ShallowRef<ModelCatalog>
  /** The files the rows still refer to. */
  remainingFiles: () => Set<string>
}

export function useColleagueRows({ lan, groups, rows, catalog, remainingFiles }: ColleagueRowsInputs) {
  /** A row taken before: the user chooses between another copy and writing over it. */
  const cloneConflict = ref<{ item: WorkItem; earlier: WorkImport } | null>(null)

  async function addWork(item: WorkItem): Promise<void> {
    const l = lan.value
    if (!l) return
    try {
      await l.loadWorkImports()
      const earlier = l.findWorkImport(item.peerId, item.card.id, 'grid-row', new Set(rows.value.map((r) => r.id)))
      if (earlier) {
        cloneConflict.value = { item, earlier }
        return
      }
      await cloneInto(item, 'copy', undefined)
    } catch (error) {
      showError(errorText(error))
    }
  }

  async function answerConflict(mode: CloneMode): Promise<void> {
    const pending = cloneConflict.value
    cloneConflict.value = null
    if (!pending) return
    try {
      await cloneInto(pending.item, mode, pending.earlier)
    } catch (error) {
      showError(errorText(error))
    }
  }

  async function cloneInto(item: WorkItem, mode: CloneMode, earlier: WorkImport | undefined): Promise<void> {
    const l = lan.value
    if (!l) return
    const request: Parameters<typeof l.cloneWork>[0] = { peerId: item.peerId, kind: 'grid-row', remoteId: item.card.id, mode }
    if (earlier) request.overwriteLocalId = earlier.localId
    const answer = await l.cloneWork(request)
    if (answer.kind !== 'grid-row') return
    const group = l.originGroup(groups.value, answer.origin.alias, (name) => createGroup(name))
    const overwriteId = mode === 'overwrite' ? earlier?.localId : undefined
    // "再拷一份" names the copy after the earlier one; only "覆盖" takes its id and place.
    const row = l.rowFromClone(
      answer,
      mode,
      earlier?.localId,
      rows.value.map((r) => r.name),
      catalog.value,
    )
    row.groupId = group.id
    const at = overwriteId ? rows.value.findIndex((r) => r.id === overwriteId) : -1
    if (at >= 0) {
      const old = rows.value[at]!
      cancelActiveTask(old)
      rows.value.splice(at, 1, row)
      void forgetGridFiles(old.cells, remainingFiles())
    } else {
      rows.value.push(row)
    }
    await l.recordWorkImport(cloneImport(answer, item, row.id))
    showSuccess('已添加到本机')
    await nextTick()
    document.querySelector(`[data-row-id="${CSS.escape(row.id)}"]`)?.scrollIntoView({ block: 'nearest', behavior: 'smooth' })
  }

  return { cloneConflict, addWork, answerConflict }
}
