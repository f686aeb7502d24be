// Running one workflow: readiness and validation first, then every node as soon
// as its inputs are final, with reuse of unchanged results, fan-out over lists,
// AI nodes through the task queue, pauses for confirmation and cancellation. One algorithm, kept
// whole so that it reads from the first node to the last.

import { requireVerifiedEmail } from '../account/gate'
import { errorText as messageOf, invokeCommand, makeId } from '../bridge'
import { saveGeneratedImage } from '../generation/images'
import { cancelledError, isPoolFailure, runPool } from '../generation/pool'
import { requireRelayChannel } from '../relay-client/channel'
import { taskQueue, type QueueTask } from '../relay-client/taskQueue'
import { compileGraph, graphNeedsChannel, scopeNodeIds } from './compile'
import { inputHash } from './hash'
import { nodeDefinition, nodeTitleOf, type NodeContext, type NodeDefinition, type PauseDecision, type PauseRequest, type SaveImage } from './registry'
import {
  FINAL_STATUSES,
  NodePartialError,
  isNodePartialError,
  type EdgeRecord,
  type Graph,
  type GraphRun,
  type NodePorts,
  type NodeRecord,
  type NodeRunState,
  type Outputs,
  type PortItem,
  type PortSpec,
  type PortValue,
  type RunScope,
} from './types'
import { asList, cutOutputs, isAbsent, jsonCopy } from './values'

export const CANCELLED_TEXT = '已取消'
export const MAX_FAN_OUT = 20

export interface RunCallbacks {
  onNode: (nodeId: string, patch: Partial<NodeRunState>) => void
  onEdgeActive: (edgeId: string, active: boolean) => void
  onFinish: (record: GraphRun) => void
  onPause?: (nodeId: string) => void
}

export interface MemoEntry {
  inputHash: string
  outputs: Outputs
}

export interface RunOptions {
  skipReady?: boolean
  defs?: readonly NodeDefinition[]
  scope?: RunScope
  allowNoWork?: boolean
  memo?: Record<string, MemoEntry>
  ignoreCache?: boolean
  retryFrom?: GraphRun
  autoApprove?: boolean
  saveImage?: SaveImage
  historySource?: string
}

export interface RunHandle {
  id: string
  cancel: () => void
  resolve: (nodeId: string, decision: PauseDecision) => void
  promise: Promise<GraphRun>
}

/** The number of lanes a node runs: non-list ports holding several items must agree; at most 20. */
export function fanOutCount(ports: PortSpec[], inputs: Record<string, PortValue>): number {
  const counted = ports.filter((p) => !p.list && Array.isArray(inputs[p.id]) && (inputs[p.id] as PortItem[]).length > 1)
  if (counted.length === 0) return 1
  const lengths = counted.map((p) => (inputs[p.id] as PortItem[]).length)
  if (lengths.some((k) => k !== lengths[0])) {
    throw new Error(`批量输入长度不一致：${counted.map((p, i) => `${p.label || p.id} ${lengths[i]} 条`).join('，')}`)
  }
  if (lengths[0]! > MAX_FAN_OUT) throw new Error('批量上限 20')
  return lengths[0]!
}

/** The inputs of lane i: list ports whole, other ports their item i (or their first item). */
export function laneInputs(ports: PortSpec[], inputs: Record<string, PortValue>, lane: number): Record<string, PortValue> {
  const out: Record<string, PortValue> = {}
  for (const [id, value] of Object.entries(inputs)) {
    const port = ports.find((p) => p.id === id)
    if (port?.list || !Array.isArray(value)) out[id] = value
    else out[id] = value[lane] ?? value[0] ?? null
  }
  return out
}

/** The outputs of several lanes: per port every item in lane order, one item as itself. */
export function mergeLanes(lanes: Outputs[]): Outputs {
  if (lanes.length === 1) return { ...lanes[0]! }
  const merged: Record<string, PortItem[]> = {}
  for (const lane of lanes) {
    for (const [port, value] of Object.entries(lane)) (merged[port] ??= []).push(...asList(value))
  }
  const out: Outputs = {}
  for (const [port, items] of Object.entries(merged)) out[port] = items.length === 1 ? items[0]! : items
  return out
}

/** Combines two cancellation signals into one. */
function eitherSignal(a: AbortSignal, b: AbortSignal): AbortSignal {
  const controller = new AbortController()
  const abort = () => controller.abort()
  if (a.aborted || b.aborted) abort()
  a.addEventListener('abort', abort, { once: true })
  b.addEventListener('abort', abort, { once: true })
  return controller.signal
}

export function runGraph(graph: Graph, ctx: NodeContext, callbacks: RunCallbacks, options: RunOptions = {}): RunHandle {
  const runId = makeId('run')
  const controller = new AbortController()
  const signal = controller.signal
  const approvals = new Map<string, { resolve: (d: PauseDecision) => void; reject: (e: unknown) => void }>()
  const taskIds = new Map<string, string>()
  const produced = new Map<string, Outputs>()
  const started = new Set<string>()
  const saveImage = options.saveImage ?? saveGeneratedImage
  const historySource = options.historySource ?? 'canvas'
  const defs = options.defs
  let record: GraphRun | null = null
  let finished = false
  let stopWatching: (() => void) | null = null
  let settleRun!: (run: GraphRun) => void
  let failRun!: (error: unknown) => void
  const promise = new Promise<GraphRun>((resolve, reject) => {
    settleRun = resolve
    failRun = reject
  })

  let working: NodeRecord[] = []
  let workingIds = new Set<string>()
  let workingEdges: EdgeRecord[] = []
  let ports: Record<string, NodePorts> = {}
  const chosen = new Set(options.scope?.mode === 'only' ? options.scope.nodeIds : [])
  const nodeById = new Map(graph.nodes.map((n) => [n.id, n]))
  const title = (id: string) => {
    const n = nodeById.get(id)
    return n ? nodeTitleOf(n, defs) : id
  }

  const state = (id: string): NodeRunState | undefined => record?.nodes[id]

  const patch = (id: string, p: Partial<NodeRunState>) => {
    if (finished || !record) return
    const next = { ...(record.nodes[id] ?? { status: 'waiting' }), ...p } as NodeRunState
    for (const key of Object.keys(next) as (keyof NodeRunState)[]) if (next[key] === undefined) delete next[key]
    record.nodes[id] = next
    callbacks.onNode(id, p)
  }

  const setEdges = (id: string, active: boolean) => {
    if (finished) return
    for (const e of workingEdges) if (e.from.node === id || e.to.node === id) callbacks.onEdgeActive(e.id, active)
  }

  const incoming = (id: string) => workingEdges.filter((e) => e.to.node === id)

  // The value an edge brings: present and from a source that succeeded, was cached or lies outside the run.
  const usable = (e: EdgeRecord): PortValue | undefined => {
    const value = produced.get(e.from.node)?.[e.from.port] ?? null
    if (isAbsent(value)) return undefined
    const s = state(e.from.node)?.status
    return s === undefined || s === 'succeeded' || s === 'cached' ? value : undefined
  }

  const skipReason = (e: EdgeRecord): string => {
    const s = state(e.from.node)?.status
    const t = title(e.from.node)
    if (s === 'failed') return `上游「${t}」失败`
    if (s === 'cancelled') return `上游「${t}」已取消`
    if (s === 'skipped') return `上游「${t}」已跳过`
    if ((s === 'succeeded' || s === 'cached') && nodeById.get(e.from.node)?.bypass) return `上游「${t}」已旁路`
    if (s === 'succeeded' || s === 'cached') return `上游「${t}」这个口没有输出`
    return `上游「${t}」没有输出`
  }

  const gather = (node: NodeRecord): Record<string, PortValue> => {
    const inputs: Record<string, PortValue> = {}
    for (const port of ports[node.id]?.inputs ?? []) {
      const e = incoming(node.id).find((x) => x.to.port === port.id)
      const value = e ? usable(e) : undefined
      if (value === undefined) continue
      inputs[port.id] = port.list && !Array.isArray(value) ? [value as PortItem] : value
    }
    return inputs
  }

  const finishTest = () => {
    if (finished || !record) return
    if (!working.every((n) => FINAL_STATUSES.has(state(n.id)?.status ?? 'waiting'))) return
    finished = true
    stopWatching?.()
    const statuses = working.map((n) => state(n.id)!.status)
    record.status = signal.aborted ? 'cancelled' : statuses.includes('failed') ? 'failed' : 'succeeded'
    record.finishedAt = Date.now()
    const copy = jsonCopy(record)
    callbacks.onFinish(jsonCopy(record))
    void writeHistory(copy)
    settleRun(copy)
  }

  const sweep = () => {
    for (const n of working) {
      const s = state(n.id)?.status
      if (s === 'waiting' || s === 'queued' || s === 'running' || s === 'paused') {
        patch(n.id, { status: 'cancelled', error: CANCELLED_TEXT, finishedAt: Date.now() })
      }
    }
    for (const [, pending] of approvals) pending.reject(cancelledError())
    approvals.clear()
    for (const [, taskId] of taskIds) taskQueue.cancel(taskId)
    finishTest()
  }

  const settle = (node: NodeRecord, outcome: { outputs: Outputs } | { error: unknown }) => {
    setEdges(node.id, false)
    if ('outputs' in outcome) {
      const outputs = cutOutputs(outcome.outputs)
      produced.set(node.id, outputs)
      patch(node.id, { status: 'succeeded', outputs, finishedAt: Date.now(), progress: undefined })
    } else {
      const message = messageOf(outcome.error)
      if (signal.aborted || message === CANCELLED_TEXT) {
        patch(node.id, { status: 'cancelled', error: CANCELLED_TEXT, finishedAt: Date.now() })
      } else {
        const p: Partial<NodeRunState> = { status: 'failed', error: message, finishedAt: Date.now() }
        if (isNodePartialError(outcome.error)) p.outputs = cutOutputs(outcome.error.partialOutputs)
        patch(node.id, p)
      }
    }
    if (signal.aborted) sweep()
    schedule()
  }

  const pauseFor = (node: NodeRecord) => async (request: PauseRequest): Promise<PauseDecision> => {
    if (options.autoApprove) return 'approve'
    if (signal.aborted) throw cancelledError()
    const p: Partial<NodeRunState> = { status: 'paused', progress: request.note || '等待确认' }
    if (request.preview !== undefined && request.preview !== null) p.outputs = { value: request.preview }
    patch(node.id, p)
    callbacks.onPause?.(node.id)
    const decision = await new Promise<PauseDecision>((resolve, reject) => {
      approvals.get(node.id)?.reject(cancelledError())
      approvals.set(node.id, { resolve, reject })
    })
    if (!signal.aborted) patch(node.id, { status: 'running', progress: undefined, outputs: undefined })
    return decision
  }

  const execute = async (node: NodeRecord, def: NodeDefinition, nodeSignal: AbortSignal): Promise<Outputs> => {
    const inputs = gather(node)
    const inPorts = ports[node.id]?.inputs ?? []
    const n = fanOutCount(inPorts, inputs)
    const lanes = Math.max(1, Math.round(def.batchLanes?.(node.config) ?? 1) || 1)
    const nodeTitle = title(node.id)
    const notes: string[] = []
    const report = (p: { progress?: string; note?: string }) => {
      const next: Partial<NodeRunState> = {}
      if (p.progress !== undefined) next.progress = p.progress
      if (p.note !== undefined && !notes.includes(p.note)) {
        notes.push(p.note)
        next.notes = [...notes]
      }
      if (Object.keys(next).length > 0) patch(node.id, next)
    }
    const pause = pauseFor(node)
    if (!def.run) throw new Error(`未知节点 ${node.type}`)
    const run = def.run
    const results: (Outputs | undefined)[] = []
    try {
      await runPool(
        n,
        lanes,
        async (i) => {
          if (nodeSignal.aborted) throw cancelledError()
          if (n > 1) report({ progress: `${i + 1} / ${n}` })
          const out = await run({
            config: node.config,
            inputs: n > 1 ? laneInputs(inPorts, inputs, i) : inputs,
            ctx,
            signal: nodeSignal,
            nodeTitle,
            batchIndex: i + 1,
            batchSize: n,
            pause,
            saveImage,
            report,
            historySource,
          })
          results[i] = out
          return out
        },
        () => nodeSignal.aborted,
      )
    } catch (error) {
      if (!isPoolFailure(error)) throw error
      const kept = results.filter((r): r is Outputs => r !== undefined)
      if (isNodePartialError(error.cause)) kept.push(error.cause.partialOutputs)
      const merged = cutOutputs(mergeLanes(kept.length > 0 ? kept : [{}]))
      if (kept.length > 0 && Object.values(merged).some((v) => !isAbsent(v))) throw new NodePartialError(error.message, merged)
      throw error.cause instanceof Error && !isNodePartialError(error.cause) ? error.cause : new Error(error.message)
    }
    return mergeLanes(results as Outputs[])
  }

  const runDirect = async (node: NodeRecord, def: NodeDefinition) => {
    patch(node.id, { status: 'running', startedAt: Date.now() })
    setEdges(node.id, true)
    try {
      settle(node, { outputs: await execute(node, def, signal) })
    } catch (error) {
      settle(node, { error })
    }
  }

  const runQueued = (node: NodeRecord, def: NodeDefinition) => {
    patch(node.id, { status: 'queued' })
    let nodeError: unknown
    let outputs: Outputs | undefined
    const id = taskQueue.enqueue({
      kind: 'workflow',
      title: `${graph.name} · ${title(node.id)}`,
      run: async (taskSignal) => {
        if (taskSignal.aborted || signal.aborted) throw cancelledError()
        patch(node.id, { status: 'running', startedAt: Date.now() })
        setEdges(node.id, true)
        nodeError = undefined
        try {
          outputs = await execute(node, def, eitherSignal(taskSignal, signal))
        } catch (error) {
          nodeError = error
          throw error
        }
      },
    })
    taskIds.set(node.id, id)
    watch()
    onTask(node, () => ({ outputs, nodeError }), taskQueue.get(id))
  }

  // Settles queued nodes when their tasks end, whoever ended them.
  const watchedNodes = new Map<string, { node: NodeRecord; result: () => { outputs?: Outputs; nodeError: unknown } }>()
  const onTask = (node: NodeRecord, result: () => { outputs?: Outputs; nodeError: unknown }, task: QueueTask | undefined) => {
    watchedNodes.set(node.id, { node, result })
    if (task) check(task)
  }
  const check = (task: QueueTask) => {
    for (const [nodeId, taskId] of taskIds) {
      if (taskId !== task.id) continue
      const watched = watchedNodes.get(nodeId)
      if (!watched || FINAL_STATUSES.has(state(nodeId)?.status ?? 'waiting')) continue
      if (task.status === 'succeeded') {
        watchedNodes.delete(nodeId)
        settle(watched.node, { outputs: watched.result().outputs ?? {} })
      } else if (task.status === 'failed') {
        watchedNodes.delete(nodeId)
        const { nodeError } = watched.result()
        settle(watched.node, { error: nodeError ?? new Error(task.error || '失败') })
      } else if (task.status === 'cancelled') {
        watchedNodes.delete(nodeId)
        settle(watched.node, { error: cancelledError() })
      }
    }
  }
  const watch = () => {
    if (stopWatching) return
    stopWatching = taskQueue.subscribe((tasks) => {
      if (finished || watchedNodes.size === 0) return
      const mine = new Set(taskIds.values())
      for (const task of tasks) if (mine.has(task.id)) check(task)
    })
  }

  const prepare = async (node: NodeRecord) => {
    const def = nodeDefinition(node.type, defs)
    if (!def) return settle(node, { error: new Error(`未知节点 ${node.type}`) })
    const inputs = gather(node)
    let hash: string
    try {
      hash = await inputHash(node.type, node.config, inputs, def.cacheKey?.(node.config, ctx))
    } catch (error) {
      return settle(node, { error })
    }
    if (finished || signal.aborted) return
    let n = 1
    try {
      n = fanOutCount(ports[node.id]?.inputs ?? [], inputs)
    } catch {
      // The count's error fails the node when it runs.
    }
    patch(node.id, n > 1 ? { inputHash: hash, fanOut: n } : { inputHash: hash })
    const reusable = !options.ignoreCache && !chosen.has(node.id)
    const memo = options.memo?.[node.id]
    const cached = (outputs: Outputs) => {
      produced.set(node.id, outputs)
      patch(node.id, { status: 'cached', outputs, finishedAt: Date.now(), progress: undefined })
      schedule()
    }
    if (reusable && def.cacheable !== false && !node.bypass && memo && memo.inputHash === hash) return cached(memo.outputs)
    const earlier = options.retryFrom?.nodes[node.id]
    if (reusable && earlier && earlier.inputHash === hash && earlier.outputs && (earlier.status === 'succeeded' || earlier.status === 'cached')) {
      return cached(earlier.outputs)
    }
    if (node.bypass) {
      const p = ports[node.id]!
      const outputs: Outputs = {}
      for (const out of p.outputs) {
        const source = p.inputs.find((i) => i.type === out.type && !isAbsent(inputs[i.id] ?? null))
        if (source) outputs[out.id] = inputs[source.id]!
      }
      produced.set(node.id, outputs)
      patch(node.id, { status: 'succeeded', outputs, finishedAt: Date.now() })
      return schedule()
    }
    if (def.network) runQueued(node, def)
    else void runDirect(node, def)
  }

  const ready = (node: NodeRecord) =>
    incoming(node.id).every((e) => {
      if (!workingIds.has(e.from.node)) return true
      return FINAL_STATUSES.has(state(e.from.node)?.status ?? 'waiting')
    })

  function schedule(): void {
    if (finished || !record) return
    let changed = true
    while (changed && !finished) {
      changed = false
      for (const node of working) {
        if (started.has(node.id) || state(node.id)?.status !== 'waiting' || !ready(node)) continue
        started.add(node.id)
        changed = true
        const def = nodeDefinition(node.type, defs)
        const missing = incoming(node.id).find((e) => usable(e) === undefined)
        if (missing && !def?.acceptsMissing) {
          patch(node.id, { status: 'skipped', error: skipReason(missing), finishedAt: Date.now() })
          continue
        }
        void prepare(node)
      }
    }
    finishTest()
  }

  async function writeHistory(run: GraphRun): Promise<void> {
    const seen = new Set<string>()
    for (const node of graph.nodes) {
      const s = run.nodes[node.id]
      if (!s?.outputs || (s.status !== 'succeeded' && s.status !== 'failed')) continue
      if (node.type === 'composite.graph' || node.bypass) continue
      if (historySource === 'template' && node.type !== 'output.preview' && graph.edges.some((e) => e.from.node === node.id)) continue
      for (const value of Object.values(s.outputs)) {
        for (const item of asList(value)) {
          if (item.kind !== 'image' || seen.has(item.path)) continue
          seen.add(item.path)
          const entry = {
            id: makeId('canvas'),
            kind: 'workflow',
            title: `${title(node.id)}${s.status === 'failed' ? '（部分）' : ''} · ${graph.name}`,
            createdAt: Date.now(),
            resultText: null,
            resultPath: item.path,
            source: historySource,
          }
          try {
            await invokeCommand('append_history', { entry })
          } catch {
            // The result is in the run record; a missing history line changes nothing else.
          }
        }
      }
    }
  }

  const start = async () => {
    if (!options.skipReady) {
      await requireVerifiedEmail()
      if (graphNeedsChannel(graph, defs, options.scope)) await requireRelayChannel()
    }
    const compiled = compileGraph(graph, ctx, { defs, scope: options.scope, allowNoWork: options.allowNoWork })
    if (!compiled.ok) throw new Error(compiled.errors.find((e) => !e.warning)?.message ?? '图还不能跑')
    ports = compiled.ports
    const inScope = scopeNodeIds(graph, options.scope)
    working = graph.nodes.filter((n) => inScope.has(n.id) && nodeDefinition(n.type, defs)?.category !== 'note')
    workingIds = new Set(working.map((n) => n.id))
    const only = options.scope?.mode === 'only'
    workingEdges = graph.edges.filter((e) => workingIds.has(e.to.node) && (workingIds.has(e.from.node) || (only && nodeById.has(e.from.node))))
    record = { id: runId, graphId: graph.id, graphName: graph.name, startedAt: Date.now(), status: 'running', nodes: {} }
    if (options.scope) record.scope = jsonCopy(options.scope)
    for (const n of working) patch(n.id, { status: 'waiting' })
    if (signal.aborted) return sweep()
    if (only) {
      const first = options.scope!.nodeIds.find((id) => workingIds.has(id))
      for (const e of workingEdges) {
        if (workingIds.has(e.from.node)) continue
        const value = options.memo?.[e.from.node]?.outputs?.[e.from.port] ?? null
        if (!isAbsent(value)) {
          produced.set(e.from.node, { ...(produced.get(e.from.node) ?? {}), [e.from.port]: value })
        } else if (e.to.node === first) {
          const message = `上游「${title(e.from.node)}」还没跑过，先跑到这里`
          for (const n of working) {
            patch(n.id, n.id === first ? { status: 'failed', error: message, finishedAt: Date.now() } : { status: 'skipped', error: message, finishedAt: Date.now() })
          }
          record.status = 'failed'
          record.finishedAt = Date.now()
          finished = true
          callbacks.onFinish(jsonCopy(record))
          throw new Error(message)
        }
      }
    }
    schedule()
  }

  start().catch((error: unknown) => {
    failRun(error instanceof Error ? error : new Error(messageOf(error)))
  })

  return {
    id: runId,
    promise,
    cancel: () => {
      if (finished) return
      controller.abort()
      if (record) sweep()
    },
    resolve: (nodeId, decision) => {
      const pending = approvals.get(nodeId)
      if (!pending) return
      approvals.delete(nodeId)
      pending.resolve(decision)
    },
  }
}
