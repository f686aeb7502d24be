// Operations on whole graphs and groups from the page: choosing, creating, duplicating, opening a
// referenced graph, revealing one in the graph list, and the dialogs that delete, rename and save a
// graph as a template.

import { computed, nextTick, ref, type ComputedRef, type Ref } from 'vue'
import type { CanvasPanels } from '../../appearance'
import { saveTemplateOverlay } from '../../grid/page/seams'
import { referencingGraphs } from '../composite'
import type { NodeContext } from '../registry'
import type { Graph, GraphRun } from '../types'
import type { CanvasDocumentStore } from './documentStore'
import { referenceWarning } from './pageLogic'
import type { CanvasRunStore } from './runStore'
import type { CanvasLanWork } from './seams'

/** What the page asks of the graph list. */
export interface GraphListHandle {
  reveal(id: string): void
  startRename(kind: 'graph' | 'group', id: string, name: string): void
}

export interface GraphOperationsInput {
  doc: CanvasDocumentStore
  runs: CanvasRunStore
  graph: ComputedRef<Graph | undefined>
  record: ComputedRef<GraphRun | null>
  ctx: ComputedRef<NodeContext>
  running: ComputedRef<boolean>
  full: ComputedRef<boolean>
  lan: ComputedRef<CanvasLanWork | null>
  list: Ref<GraphListHandle | null>
  guard: (action: () => void) => void
  setPanels: (patch: Partial<CanvasPanels>) => void
  notify: (message: string) => void
}

export function useGraphOperations({ doc, runs, graph, record, ctx, running, full, lan, list, guard, setPanels, notify }: GraphOperationsInput) {
  function reveal(id: string): void {
    const g = doc.state.store.graphs.find((x) => x.id === id)
    const grp = doc.state.store.groups.find((x) => x.id === g?.groupId)
    if (grp?.collapsed) doc.toggleGroupFold(grp.id)
    setPanels({ library: true, sideTab: 'graphs' })
    void nextTick(() => list.value?.reveal(id))
  }

  function selectGraph(id: string): void {
    if (running.value) {
      notify('运行中不能切画布')
      return
    }
    if (id === graph.value?.id) return
    doc.selectGraph(id)
  }

  function newGraph(groupId?: string): void {
    if (running.value || full.value) return
    const made = doc.addGraph(ctx.value, groupId)
    if (!made) return
    reveal(made.id)
    void nextTick(() => list.value?.startRename('graph', made.id, made.name))
  }

  function duplicate(id?: string): void {
    if (running.value || full.value) return
    const made = doc.duplicateGraph(id)
    if (!made) return
    reveal(made.id)
    void nextTick(() => list.value?.startRename('graph', made.id, made.name))
  }

  function openGraph(id: string): void {
    if (running.value) {
      notify('运行中不能切画布')
      return
    }
    if (!doc.state.store.graphs.some((g) => g.id === id)) {
      notify('引用的画布已删除或不在本机')
      return
    }
    doc.selectGraph(id)
    reveal(id)
  }

  // ---- deleting a graph or a group, with a warning when other graphs reference what goes
  const deleteGraphId = ref<string | null>(null)
  const deleteGroupId = ref<string | null>(null)
  const deleteGraphTarget = computed(() => doc.state.store.graphs.find((g) => g.id === deleteGraphId.value))
  const deleteGraphWarning = computed(() => (deleteGraphId.value ? referenceWarning(referencingGraphs([deleteGraphId.value], doc.state.store.graphs)) : ''))
  function confirmDeleteGraph(): void {
    const id = deleteGraphId.value
    deleteGraphId.value = null
    if (!id) return
    const removed = doc.removeGraph(id)
    if (!removed) return
    void runs.forgetGraph(removed)
    void lan.value?.removeWorkImport(removed).catch(() => {})
  }

  const deleteGroupTarget = computed(() => doc.state.store.groups.find((g) => g.id === deleteGroupId.value))
  const deleteGroupGraphs = computed(() => (deleteGroupId.value ? doc.graphsInGroup(deleteGroupId.value) : []))
  const deleteGroupWarning = computed(() => {
    const ids = deleteGroupGraphs.value.map((g) => g.id)
    const others = referencingGraphs(ids, doc.state.store.graphs).filter((g) => !ids.includes(g.id))
    return referenceWarning(others)
  })
  function confirmDeleteGroup(): void {
    const id = deleteGroupId.value
    deleteGroupId.value = null
    if (!id) return
    for (const removed of doc.removeGroup(id)) {
      void runs.forgetGraph(removed)
      void lan.value?.removeWorkImport(removed).catch(() => {})
    }
  }

  // ---- renaming
  const renameOpen = ref(false)
  const renameText = ref('')
  function openRename(): void {
    renameText.value = graph.value?.name ?? ''
    renameOpen.value = true
    // The old name comes selected, so that typing replaces it.
    void nextTick(() => {
      const field = document.querySelector<HTMLInputElement>('[data-graph-rename]')
      field?.focus()
      field?.select()
    })
  }
  function saveRename(): void {
    renameOpen.value = false
    guard(() => doc.renameGraph(renameText.value))
  }

  // ---- saving as a template, with every picture of the shown run as a cover candidate
  const templateOpen = ref(false)
  const templateCovers = computed(() => {
    const r = record.value
    if (!r || r.graphId !== graph.value?.id) return []
    const seen = new Set<string>()
    const out: { kind: 'image'; path: string; mimeType: string }[] = []
    for (const s of Object.values(r.nodes)) {
      for (const v of Object.values(s.outputs ?? {})) {
        for (const item of Array.isArray(v) ? v : v ? [v] : []) {
          if (item.kind === 'image' && !seen.has(item.path)) {
            seen.add(item.path)
            out.push({ kind: 'image', path: item.path, mimeType: item.mimeType })
          }
        }
      }
    }
    return out
  })
  function openTemplate(): void {
    if (running.value || !saveTemplateOverlay.value) return
    templateOpen.value = true
  }

  return {
    reveal,
    selectGraph,
    newGraph,
    duplicate,
    openGraph,
    deleteGraphId,
    deleteGraphTarget,
    deleteGraphWarning,
    confirmDeleteGraph,
    deleteGroupId,
    deleteGroupTarget,
    deleteGroupGraphs,
    deleteGroupWarning,
    confirmDeleteGroup,
    renameOpen,
    renameText,
    openRename,
    saveRename,
    templateOpen,
    templateCovers,
    openTemplate,
  }
}
