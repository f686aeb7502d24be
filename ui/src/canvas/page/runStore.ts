// The canvas run store: the record of the current or last run of the shown
// graph, the run in progress, stored run records and the per-node result memo.
// The shared instance lives at module level so it outlives the page.

import { computed, reactive } from 'vue'
import { errorText } from '../../bridge'
import { loadRuns, saveRuns, MAX_RUNS } from '../documents'
import { runGraph, type MemoEntry, type RunHandle, type RunOptions } from '../engine'
import type { NodeContext, PauseDecision } from '../registry'
import { nodeDefinition } from '../registry'
import { scopeNodeIds } from '../compile'
import type { Graph, GraphRun, NodeRunState } from '../types'
import { jsonCopy } from '../values'

export type GraphMemo = Record<string, MemoEntry>

export interface RunStoreDeps {
  run?: typeof runGraph
  load?: () => Promise<GraphRun[]>
  save?: (runs: GraphRun[]) => Promise<void>
  /** Calls its argument when the next frame is drawn (requestAnimationFrame by default). */
  nextFrame?: (then: () => void) => void
}

function animationFrame(then: () => void): void {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => then())
  else setTimeout(then, 16)
}

/** The memo of one graph from its records, newest first: the first reusable state per node. */
export function memoFromRecords(records: readonly GraphRun[], graphId: string): GraphMemo {
  const memo: GraphMemo = {}
  const ordered = records.filter((r) => r.graphId === graphId).sort((a, b) => b.startedAt - a.startedAt)
  for (const record of ordered) {
    for (const [id, s] of Object.entries(record.nodes)) {
      if (memo[id] || !reusable(s)) continue
      memo[id] = { inputHash: s.inputHash!, outputs: s.outputs! }
    }
  }
  return memo
}

function reusable(s: NodeRunState): boolean {
  return (s.status === 'succeeded' || s.status === 'cached') && typeof s.inputHash === 'string' && s.outputs !== undefined
}

function newestOf(records: (GraphRun | null | undefined)[], graphId: string): GraphRun | null {
  let best: GraphRun | null = null
  for (const r of records) {
    if (!r || r.graphId !== graphId || r.status === 'running') continue
    if (!best || r.startedAt > best.startedAt) best = r
  }
  return best
}

export type CanvasRunStore = ReturnType<typeof createRunStore>

export function createRunStore(deps: RunStoreDeps = {}) {
  const run = deps.run ?? runGraph
  const load = deps.load ?? loadRuns
  const save = deps.save ?? saveRuns
  const nextFrame = deps.nextFrame ?? animationFrame

  const state = reactive({
    record: null as GraphRun | null,
    activeEdges: [] as string[],
    error: '',
    memo: {} as Record<string, GraphMemo>,
    remembered: {} as Record<string, GraphRun>,
  })
  let handle: RunHandle | null = null
  let token = 0

  const running = computed(() => state.record?.status === 'running')
  const pausedCount = computed(() => Object.values(state.record?.nodes ?? {}).filter((s) => s.status === 'paused').length)

  async function records(): Promise<GraphRun[]> {
    try {
      return await load()
    } catch {
      return []
    }
  }

  async function store(list: GraphRun[]): Promise<void> {
    try {
      await save(list.slice(0, MAX_RUNS))
    } catch {
      // Run records are a convenience: a failed write leaves the shown record as it is.
    }
  }

  async function hydrate(graphId: string): Promise<void> {
    const list = await records()
    state.memo[graphId] = memoFromRecords(list, graphId)
    if (!handle) {
      const stored = newestOf(list, graphId)
      state.record = newestOf([stored, state.remembered[graphId], state.record], graphId)
    }
    state.activeEdges = []
    state.error = ''
  }

  function setEdge(edgeId: string, active: boolean): void {
    const has = state.activeEdges.includes(edgeId)
    if (active && !has) state.activeEdges.push(edgeId)
    else if (!active && has) state.activeEdges = state.activeEdges.filter((id) => id !== edgeId)
  }

  async function finish(record: GraphRun): Promise<void> {
    state.record = record
    state.remembered[record.graphId] = record
    state.activeEdges = []
    const memo = { ...(state.memo[record.graphId] ?? {}) }
    for (const [id, s] of Object.entries(record.nodes)) {
      if (reusable(s)) memo[id] = { inputHash: s.inputHash!, outputs: s.outputs! }
    }
    state.memo[record.graphId] = memo
    const list = (await records()).filter((r) => r.id !== record.id)
    await store([jsonCopy(record), ...list])
  }

  /** Starts a run of the graph; answers the finished record, or nothing when a run is already in progress. */
  async function start(graph: Graph, ctx: NodeContext, options: RunOptions = {}): Promise<GraphRun | undefined> {
    if (handle) return undefined
    state.error = ''
    state.activeEdges = []
    const mine = ++token
    const isMine = () => mine === token
    let done = false
    const inScope = scopeNodeIds(graph, options.scope)
    const nodes: Record<string, NodeRunState> = {}
    for (const n of graph.nodes) {
      if (inScope.has(n.id) && nodeDefinition(n.type, options.defs)?.category !== 'note') nodes[n.id] = { status: 'waiting' }
    }
    // Shown before the engine starts: it may report its first states at once.
    state.record = {
      id: '',
      graphId: graph.id,
      graphName: graph.name,
      startedAt: Date.now(),
      status: 'running',
      nodes,
      ...(options.scope ? { scope: jsonCopy(options.scope) } : {}),
    }
    // The engine reports states and edges as they come, often dozens within one frame (a fan-out,
    // a run's start): they are shown together at the next frame, so each node and edge is redrawn
    // at most once a frame. The finished record holds every node's last state and replaces them.
    const nodesDue = new Map<string, Partial<NodeRunState>>()
    const edgesDue = new Map<string, boolean>()
    let frameDue = false
    const showDue = () => {
      frameDue = false
      if (isMine() && !done && state.record) {
        for (const [id, patch] of nodesDue) {
          const next = { ...(state.record.nodes[id] ?? { status: 'waiting' }), ...patch } as NodeRunState
          for (const key of Object.keys(next) as (keyof NodeRunState)[]) if (next[key] === undefined) delete next[key]
          state.record.nodes[id] = next
        }
        for (const [id, active] of edgesDue) setEdge(id, active)
      }
      nodesDue.clear()
      edgesDue.clear()
    }
    const due = () => {
      if (frameDue) return
      frameDue = true
      nextFrame(showDue)
    }
    let started: RunHandle
    try {
      started = run(
        graph,
        ctx,
        {
          onNode: (id, patch) => {
            if (!isMine() || !state.record) return
            nodesDue.set(id, { ...nodesDue.get(id), ...patch })
            due()
          },
          onEdgeActive: (edgeId, active) => {
            if (!isMine()) return
            edgesDue.set(edgeId, active)
            due()
          },
          onFinish: (record) => {
            if (!isMine()) return
            done = true
            handle = null
            void finish(record)
          },
        },
        { ...options, memo: options.memo ?? state.memo[graph.id] ?? {} },
      )
    } catch (error) {
      failStart(error)
      throw error
    }
    if (state.record?.id === '' && isMine()) state.record.id = started.id
    if (!done) handle = started
    try {
      const record = await started.promise
      return record
    } catch (error) {
      if (isMine()) {
        if (handle === started) handle = null
        failStart(error)
      }
      throw error
    }
  }

  function failStart(error: unknown): void {
    state.error = errorText(error)
    if (state.record?.status === 'running') {
      state.record = { ...state.record, status: 'failed', finishedAt: Date.now() }
    }
  }

  function cancel(): void {
    handle?.cancel()
  }

  function resolve(nodeId: string, decision: PauseDecision): void {
    handle?.resolve(nodeId, decision)
  }

  function clear(): void {
    if (handle) return
    state.record = null
    state.activeEdges = []
    state.error = ''
  }

  function hasCache(graphId: string, nodeId: string): boolean {
    return state.memo[graphId]?.[nodeId] !== undefined
  }

  async function clearCache(graphId: string, nodeIds?: string[]): Promise<void> {
    const list = await records()
    const only = nodeIds ? new Set(nodeIds) : null
    for (const record of list) {
      if (record.graphId !== graphId) continue
      for (const [id, s] of Object.entries(record.nodes)) if (!only || only.has(id)) delete s.inputHash
    }
    const forget = (r: GraphRun | null | undefined) => {
      if (!r || r.graphId !== graphId) return
      for (const [id, s] of Object.entries(r.nodes)) if (!only || only.has(id)) delete s.inputHash
    }
    forget(state.remembered[graphId])
    await store(list)
    state.memo[graphId] = memoFromRecords(list, graphId)
  }

  async function deleteRun(runId: string, graphId: string): Promise<GraphRun[]> {
    const list = (await records()).filter((r) => r.id !== runId)
    await store(list)
    state.memo[graphId] = memoFromRecords(list, graphId)
    if (state.remembered[graphId]?.id === runId) delete state.remembered[graphId]
    if (!handle && state.record?.graphId === graphId) state.record = newestOf(list, graphId)
    return list.filter((r) => r.graphId === graphId).sort((a, b) => b.startedAt - a.startedAt)
  }

  async function forgetGraph(graphId: string): Promise<void> {
    if (state.record?.graphId === graphId) {
      if (handle) {
        handle.cancel()
        handle = null
        token++
      }
      state.record = null
      state.activeEdges = []
    }
    delete state.memo[graphId]
    delete state.remembered[graphId]
    const list = await records()
    if (list.some((r) => r.graphId === graphId)) await store(list.filter((r) => r.graphId !== graphId))
  }

  /** The stored records of one graph, newest first. */
  async function recordsOf(graphId: string): Promise<GraphRun[]> {
    return (await records()).filter((r) => r.graphId === graphId).sort((a, b) => b.startedAt - a.startedAt)
  }

  return {
    state,
    running,
    pausedCount,
    hydrate,
    start,
    cancel,
    resolve,
    clear,
    hasCache,
    clearCache,
    deleteRun,
    forgetGraph,
    recordsOf,
  }
}

/** The run store of the canvas page; its state outlives the page. */
export const canvasRunStore = createRunStore()
