// The grid's groups and rows: adding, reordering and deleting groups; running, cancelling, copying,
// replacing and removing rows. A row taken out has its task cancelled, its files released and its
// import record dropped.

import type { ComputedRef, Ref, ShallowRef } from 'vue'
import {
  errorText,
  requireRelayChannel,
  requireVerifiedEmail,
  saveGeneratedImage,
  taskQueue,
  type ModelCatalog,
  type PromptStyle,
} from './deps'
import { checkRow } from '../checks'
import { forgetGridFiles } from '../media'
import { DEFAULT_GROUP_NAME, NEW_GROUP_NAME, copyRow, createGroup, createRow, reorderGroupRows } from '../model'
import { markCheckFailure, startRowRun } from '../rowRun'
import type { GridGroup, GridRow } from '../types'
import { cancelActiveTask, isRowActive } from './rowTasks'
import type { GridLanWork } from './seams'

export interface GridRowsInputs {
  catalog: ShallowRef<ModelCatalog>
  styles: ComputedRef<PromptStyle[]>
  groups: Ref<GridGroup[]>
  rows: Ref<GridRow[]>
  /** Where a run that cannot start says why. */
  banner: Ref<string>
  lan: ComputedRef<GridLanWork | null>
  /** The files the rows still refer to. */
  remainingFiles: () => Set<string>
  /** A shared row asks before it changes: the question, and what to do once it is confirmed. */
  needsConfirm: (row: GridRow) => boolean
  askConfirm: (id: string, resume: () => void) => void
}

export function useGridRows(inputs: GridRowsInputs) {
  const { catalog, styles, groups, rows, banner, lan } = inputs

  function liveRow(id: string): GridRow | undefined {
    return rows.value.find((r) => r.id === id)
  }

  function rowsOfGroup(groupId: string): GridRow[] {
    return rows.value.filter((r) => r.groupId === groupId)
  }

  function addGroup(): void {
    groups.value.push(createGroup(NEW_GROUP_NAME))
  }

  function addRow(groupId: string): void {
    if (groups.value.length === 0) groups.value.push(createGroup(DEFAULT_GROUP_NAME))
    const target = groups.value.find((g) => g.id === groupId) ?? groups.value[0]!
    rows.value.push(createRow(catalog.value, 'empty', target.id))
  }

  function reorder(groupId: string, ids: string[]): void {
    rows.value = reorderGroupRows(rows.value, groupId, ids)
  }

  /** Takes rows out: their tasks are cancelled, their files released, their import records dropped. */
  function dropRows(gone: GridRow[]): void {
    if (gone.length === 0) return
    const ids = new Set(gone.map((r) => r.id))
    for (const row of gone) cancelActiveTask(row)
    rows.value = rows.value.filter((r) => !ids.has(r.id))
    void forgetGridFiles(
      gone.flatMap((r) => r.cells),
      inputs.remainingFiles(),
    )
    const l = lan.value
    if (l) for (const id of ids) void l.removeWorkImport(id).catch(() => {})
  }

  /** Deletes a group with its rows; the page always keeps one group. */
  function deleteGroup(group: GridGroup): void {
    dropRows(rowsOfGroup(group.id))
    groups.value = groups.value.filter((g) => g.id !== group.id)
    if (groups.value.length === 0) groups.value.push(createGroup(DEFAULT_GROUP_NAME))
  }

  const starting = new Set<string>()

  async function runRow(row: GridRow): Promise<void> {
    if (inputs.needsConfirm(row)) {
      inputs.askConfirm(row.id, () => void runRow(row))
      return
    }
    if (starting.has(row.id) || isRowActive(row)) return
    banner.value = ''
    const message = checkRow(row, catalog.value, styles.value)
    if (message) {
      markCheckFailure(row, message)
      return
    }
    starting.add(row.id)
    try {
      await requireVerifiedEmail()
      await requireRelayChannel()
    } catch (error) {
      banner.value = errorText(error)
      return
    } finally {
      starting.delete(row.id)
    }
    const live = liveRow(row.id)
    if (!live || isRowActive(live)) return
    startRowRun(live, {
      catalog: catalog.value,
      styles: styles.value,
      saveImage: saveGeneratedImage,
      getRow: liveRow,
      queue: taskQueue,
    })
  }

  function cancelRow(row: GridRow): void {
    if (row.queueTaskId) taskQueue.cancel(row.queueTaskId)
  }

  function copyOf(row: GridRow): void {
    const at = rows.value.findIndex((r) => r.id === row.id)
    if (at < 0) return
    rows.value.splice(at + 1, 0, copyRow(row))
  }

  function removeRow(row: GridRow): void {
    dropRows([row])
  }

  function replaceRow(next: GridRow): void {
    const at = rows.value.findIndex((r) => r.id === next.id)
    if (at >= 0) rows.value[at] = next
  }

  return { rowsOfGroup, addGroup, addRow, reorder, deleteGroup, runRow, cancelRow, copyOf, removeRow, replaceRow }
}
