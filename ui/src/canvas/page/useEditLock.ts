// Editing a shared graph: a graph that is shared (itself or through its group) is locked until the
// user confirms editing it in this run of the program. Every attempt to edit goes through `guard`,
// which asks first and resumes the attempt once confirmed.

import { computed, ref, watch, type ComputedRef } from 'vue'
import type { Graph } from '../types'
import type { CanvasDocumentStore } from './documentStore'
import { canvasLanWork } from './seams'

export function useEditLock(doc: CanvasDocumentStore, graph: ComputedRef<Graph | undefined>) {
  const lan = computed(() => canvasLanWork.value)
  const confirmations = ref(0)
  const confirmedHere = new Set<string>()
  const groupShared = (groupId: string) => doc.state.store.groups.find((x) => x.id === groupId)?.shared === true

  const locked = computed(() => {
    void confirmations.value
    const g = graph.value
    if (!g || !lan.value) return false
    const shared = g.shared || groupShared(g.groupId)
    return shared && lan.value.isEditLocked(g.id, true)
  })

  /** The attempt waiting for the confirmation, and the work or group it edits. */
  const pendingConfirm = ref<{ id: string; resume: () => void } | null>(null)

  function guard(action: () => void): void {
    if (locked.value && graph.value) {
      pendingConfirm.value = { id: graph.value.id, resume: action }
      return
    }
    action()
  }

  /** Asks first when the given work or group is shared and its editing not yet confirmed. */
  function guardWork(id: string, shared: boolean, action: () => void): void {
    void confirmations.value
    if (shared && lan.value?.isEditLocked(id, true)) {
      pendingConfirm.value = { id, resume: action }
      return
    }
    action()
  }

  function graphShared(id: string): boolean {
    const g = doc.state.store.graphs.find((x) => x.id === id)
    return !!g && (g.shared || groupShared(g.groupId))
  }
  function renameGraphIn(id: string, name: string): void {
    guardWork(id, graphShared(id), () => doc.renameGraph(name, id))
  }
  function moveGraphTo(id: string, groupId: string): void {
    guardWork(id, graphShared(id), () => doc.moveGraph(id, groupId))
  }
  function renameGroup(id: string, name: string): void {
    guardWork(id, groupShared(id), () => doc.renameGroup(id, name))
  }

  function confirmEdit(): void {
    const p = pendingConfirm.value
    pendingConfirm.value = null
    if (!p) return
    lan.value?.confirmEdit(p.id)
    confirmedHere.add(p.id)
    confirmations.value++
    p.resume()
  }

  // A graph or group that stops being shared forgets its confirmation.
  watch(
    () => [
      ...doc.state.store.groups.map((g) => [g.id, g.shared]),
      ...doc.state.store.graphs.map((g) => [g.id, g.shared || groupShared(g.groupId)]),
    ],
    (list) => {
      const l = lan.value
      if (!l) return
      for (const [id, shared] of list as [string, boolean][]) {
        if (!shared && confirmedHere.has(id)) {
          l.forgetEdit(id)
          confirmedHere.delete(id)
          confirmations.value++
        }
      }
    },
  )

  return { lan, locked, pendingConfirm, guard, renameGraphIn, moveGraphTo, renameGroup, confirmEdit }
}
