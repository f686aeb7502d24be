// Editing what is shared with colleagues: a shared row or group asks once before it is changed
// here; the confirmations are remembered until the row or group is no longer shared.

import { ref, type ComputedRef, type Ref } from 'vue'
import type { GridGroup, GridRow } from '../types'
import type { GridLanWork } from './seams'

export interface GridSharingInputs {
  lan: ComputedRef<GridLanWork | null>
  groups: Ref<GridGroup[]>
  rows: Ref<GridRow[]>
}

export function useGridSharing({ lan, groups, rows }: GridSharingInputs) {
  /** The question being asked, and what to do once it is confirmed. */
  const shareEdit = ref<{ id: string; resume: (() => void) | null } | null>(null)
  // Bumped whenever an edit confirmation is remembered or forgotten, so the guards are read again.
  const confirmations = ref(0)
  // The groups and rows whose editing was confirmed here; forgotten once no longer shared.
  const confirmedHere = new Set<string>()

  function groupOf(row: GridRow): GridGroup | undefined {
    return groups.value.find((g) => g.id === row.groupId)
  }

  function rowNeedsConfirm(row: GridRow): boolean {
    void confirmations.value
    const l = lan.value
    if (!l) return false
    const shared = row.shared || groupOf(row)?.shared === true
    return shared && l.isEditLocked(row.id, true)
  }

  function groupNameNeedsConfirm(group: GridGroup): boolean {
    void confirmations.value
    const l = lan.value
    return !!l && group.shared && l.isEditLocked(group.id, true)
  }

  function askShareEdit(id: string, resume: (() => void) | null): void {
    shareEdit.value = { id, resume }
  }

  function confirmShareEdit(): void {
    const pending = shareEdit.value
    shareEdit.value = null
    if (!pending) return
    lan.value?.confirmEdit(pending.id)
    confirmedHere.add(pending.id)
    confirmations.value++
    pending.resume?.()
  }

  function forgetUnshared(): void {
    const l = lan.value
    if (!l || confirmedHere.size === 0) return
    const stillShared = new Set<string>()
    for (const g of groups.value) if (g.shared) stillShared.add(g.id)
    for (const r of rows.value) if (r.shared || groupOf(r)?.shared === true) stillShared.add(r.id)
    let changed = false
    for (const id of [...confirmedHere]) {
      if (stillShared.has(id)) continue
      l.forgetEdit(id)
      confirmedHere.delete(id)
      changed = true
    }
    if (changed) confirmations.value++
  }

  return { shareEdit, rowNeedsConfirm, groupNameNeedsConfirm, askShareEdit, confirmShareEdit, forgetUnshared }
}
