// Running the shown graph (the whole graph, up to a selection, one node, again without the cache,
// or the failed part of the last run), the status text of the run capsule, and the run records.

import { computed, ref, type ComputedRef } from 'vue'
import { errorText } from '../../bridge'
import { compileGraph, type CompileResult } from '../compile'
import type { NodeContext } from '../registry'
import type { Graph, GraphRun, RunScope } from '../types'
import type { CanvasDocumentStore } from './documentStore'
import { statusText } from './pageLogic'
import type { CanvasRunStore } from './runStore'

/** Until the graphs are read, the stage says so instead of showing an empty, "ready" canvas. */
export const LOADING_TEXT = '正在读取画布…'

export interface CanvasRunsInput {
  doc: CanvasDocumentStore
  runs: CanvasRunStore
  graph: ComputedRef<Graph | undefined>
  compiled: ComputedRef<CompileResult>
  ctx: ComputedRef<NodeContext>
  locked: ComputedRef<boolean>
  guard: (action: () => void) => void
  titleOf: (id: string) => string
  notify: { error: (message: string) => void; success: (message: string) => void }
}

export function useCanvasRuns({ doc, runs, graph, compiled, ctx, locked, guard, titleOf, notify }: CanvasRunsInput) {
  const running = computed(() => runs.running.value)
  const record = computed(() => runs.state.record)

  async function run(scope?: RunScope, options: { ignoreCache?: boolean; retryFrom?: GraphRun } = {}): Promise<void> {
    if (running.value) return
    if (locked.value) {
      guard(() => void run(scope, options))
      return
    }
    const g = graph.value
    if (!g) return
    const check = compileGraph(g, ctx.value, scope ? { scope } : undefined)
    if (!check.ok) {
      notify.error(check.errors.find((e) => !e.warning)?.message ?? '图还不能跑')
      return
    }
    try {
      const done = await runs.start(g, ctx.value, { ...(scope ? { scope } : {}), ...options })
      if (!done) return
      if (done.status === 'succeeded') notify.success('画布跑完了')
      else if (done.status === 'failed') notify.error('有节点失败')
    } catch (error) {
      notify.error(errorText(error))
    }
  }

  function runAll(ignoreCache = false): void {
    void run(undefined, ignoreCache ? { ignoreCache } : {})
  }

  const canRun = computed(() => compiled.value.ok && !running.value && (graph.value?.nodes.length ?? 0) > 0)
  const failedRecord = computed(() => (record.value?.graphId === graph.value?.id && record.value?.status === 'failed' ? record.value : null))
  const status = computed(() =>
    doc.state.ready ? statusText({ compiled: compiled.value, running: running.value, record: record.value, graphId: graph.value?.id ?? '', titleOf }) : LOADING_TEXT,
  )

  // ---- the run records dialog
  const recordsOpen = ref(false)
  const recordList = ref<GraphRun[]>([])
  async function openRecords(): Promise<void> {
    const g = graph.value
    if (!g) return
    recordList.value = await runs.recordsOf(g.id)
    recordsOpen.value = true
  }
  async function deleteRecord(id: string): Promise<void> {
    const g = graph.value
    if (!g) return
    recordList.value = await runs.deleteRun(id, g.id)
  }

  return { running, record, run, runAll, canRun, failedRecord, status, recordsOpen, recordList, openRecords, deleteRecord }
}
