// Adding a colleague's shared graph: asks whether to copy again or overwrite when an earlier copy
// of the same work from the same colleague is still here, clones it over the LAN into the group
// named after the colleague, and reveals it.

import { ref, type ComputedRef } from 'vue'
import { errorText } from '../../bridge'
import { forgetGridFilePaths } from '../../grid/media'
import { cloneImport, type CloneMode, type WorkImport, type WorkItem } from '../../grid/page/seams'
import { makeCanvasGroup } from '../documents'
import type { CanvasDocumentStore } from './documentStore'
import { releasedGraphFiles } from './pageLogic'
import type { CanvasLanWork } from './seams'

export interface SharedGraphsInput {
  doc: CanvasDocumentStore
  lan: ComputedRef<CanvasLanWork | null>
  running: ComputedRef<boolean>
  full: ComputedRef<boolean>
  reveal: (id: string) => void
  notify: { error: (message: string) => void; success: (message: string) => void }
}

export function useSharedGraphs({ doc, lan, running, full, reveal, notify }: SharedGraphsInput) {
  const cloneChoice = ref<{ item: WorkItem; earlier: WorkImport } | null>(null)

  async function addShared(raw: unknown): Promise<void> {
    const l = lan.value
    const item = raw as WorkItem
    if (!l || !item?.card) return
    try {
      await l.loadWorkImports()
    } catch {
      // Without the records every add is a first one.
    }
    const earlier = l.findWorkImport(item.peerId, item.card.id, 'canvas-graph', new Set(doc.state.store.graphs.map((g) => g.id)))
    if (earlier) {
      cloneChoice.value = { item, earlier }
      return
    }
    await cloneShared(item, 'copy')
  }

  async function cloneShared(item: WorkItem, mode: CloneMode, earlier?: WorkImport): Promise<void> {
    const l = lan.value
    cloneChoice.value = null
    if (!l) return
    if (mode === 'copy' && full.value) {
      notify.error('最多 50 张画布')
      return
    }
    // Importing makes the clone the open graph, which a run must not lose.
    if (running.value) {
      notify.error('运行中不能切画布')
      return
    }
    try {
      const answer = await l.cloneWork({ peerId: item.peerId, kind: 'canvas-graph', remoteId: item.card.id, mode, ...(earlier ? { overwriteLocalId: earlier.localId } : {}) })
      if (answer.kind !== 'canvas-graph') return
      if (running.value) {
        notify.error('运行中不能切画布')
        return
      }
      const store = doc.state.store
      const target = l.originGroup(store.groups, answer.origin.alias, (name) => makeCanvasGroup(name))
      const incoming = l.graphFromClone(answer, mode, earlier?.localId, store.graphs.map((g) => g.name), target.id)
      const old = mode === 'overwrite' ? store.graphs.find((g) => g.id === incoming.id) : undefined
      const imported = doc.importGraph(incoming, target.id)
      if (old) void forgetGridFilePaths(releasedGraphFiles(old, store.graphs))
      await l.recordWorkImport(cloneImport(answer, item, imported.id))
      notify.success('已添加到本机')
      reveal(imported.id)
    } catch (error) {
      notify.error(errorText(error))
    }
  }

  return { cloneChoice, addShared, cloneShared }
}
