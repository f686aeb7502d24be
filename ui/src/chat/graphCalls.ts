// Workflows of graphs.json as chat calls: their input nodes as fields, the checks of a call
// against the compiled graph, and a run through the workflow engine with one step per node.

import { findModel, type ModelCatalog } from '../catalog'
import {
  FINAL_STATUSES,
  compileGraph,
  loadGraphs,
  nodeDefinition,
  runGraph,
  type Graph,
  type NodeContext,
  type NodeRecord,
  type NodeRunState,
  type PortValue,
} from '../canvas'
import { addIssue, WORKFLOW_DEFAULT_LIMIT, type InvokeField, type InvokeIssue, type InvokeSource } from './tools'
import type { ChatImage, InvokeInput, InvokeResult, InvokeStep } from './types'
import { setWorkflowCalls, type WorkflowCalls, type WorkflowContext, type WorkflowRunOptions } from './workflows'
import { lastPathSegment } from '../widgets/names'

export const GRAPH_FAILED_TEXT = '画布运行失败'
export const GRAPH_NOT_READY_TEXT = '图还不能跑'

function nodeContext(ctx: WorkflowContext, graphs: Graph[]): NodeContext {
  return { catalog: ctx.catalog, styles: ctx.styles, templates: [], rows: ctx.rows, webhooks: ctx.webhooks as NodeContext['webhooks'], graphs }
}

function filesOf(node: NodeRecord): { name: string; path: string; mimeType: string }[] {
  const files = Array.isArray(node.config.files) ? node.config.files : []
  return files.flatMap((f) => {
    if (typeof f !== 'object' || f === null) return []
    const r = f as Record<string, unknown>
    return typeof r.path === 'string' && r.path !== ''
      ? [{ name: typeof r.name === 'string' && r.name ? r.name : 'image.png', path: r.path, mimeType: typeof r.mimeType === 'string' && r.mimeType ? r.mimeType : 'image/png' }]
      : []
  })
}

/** One field per text or image input node, in node order; repeated labels numbered. */
export function graphFields(graph: Graph): InvokeField[] {
  const fields: InvokeField[] = []
  const seen = new Map<string, number>()
  for (const node of graph.nodes) {
    if (node.type !== 'input.text' && node.type !== 'input.image') continue
    const text = node.type === 'input.text'
    let label = (node.title ?? '').trim() || (text ? '文本' : '图片')
    const n = (seen.get(label) ?? 0) + 1
    seen.set(label, n)
    if (n > 1) label = `${label} ${n}`
    if (text) {
      const multiline = node.config.multiline === true
      fields.push({ key: node.id, label, kind: multiline ? 'multiline' : 'text', text: typeof node.config.value === 'string' ? node.config.value : '', images: [], maxImages: 0, required: false })
    } else {
      fields.push({ key: node.id, label, kind: 'image', text: '', images: filesOf(node), maxImages: WORKFLOW_DEFAULT_LIMIT, required: false })
    }
  }
  return fields
}

/** A copy of the graph with the call's inputs in its input nodes. */
export function applyGraphInputs(graph: Graph, inputs: InvokeInput[]): Graph {
  const copy = JSON.parse(JSON.stringify(graph)) as Graph
  const byKey = new Map(inputs.map((i) => [i.key, i]))
  for (const node of copy.nodes) {
    const input = byKey.get(node.id)
    if (!input) continue
    if (node.type === 'input.text') node.config.value = input.text ?? ''
    if (node.type === 'input.image') node.config.files = (input.images ?? []).map((im) => ({ name: im.name, path: im.path, mimeType: im.mimeType }))
  }
  return copy
}

function needsRefs(node: NodeRecord, catalog: ModelCatalog): boolean {
  const vendor = typeof node.config.vendor === 'string' ? node.config.vendor : ''
  const model = typeof node.config.model === 'string' ? node.config.model : ''
  return findModel(catalog, vendor, 'image', model)?.refs === 'required'
}

function isEmptyText(node: NodeRecord): boolean {
  const value = typeof node.config.value === 'string' ? node.config.value : ''
  if (node.config.multiline === true) return !value.split('\n').some((l) => l.trim() !== '')
  return value.trim() === ''
}

/** The issues of running the graph with these inputs. */
export function checkGraphCall(graph: Graph, inputs: InvokeInput[], ctx: WorkflowContext, graphs: Graph[]): InvokeIssue[] {
  const applied = applyGraphInputs(graph, inputs)
  const nctx = nodeContext(ctx, graphs)
  const compiled = compileGraph(applied, nctx)
  const nodeById = new Map(applied.nodes.map((n) => [n.id, n]))
  const feedsRequired = (nodeId: string, types: string[]) =>
    applied.edges.some((e) => {
      if (e.from.node !== nodeId) return false
      const port = compiled.ports[e.to.node]?.inputs.find((p) => p.id === e.to.port)
      const target = nodeById.get(e.to.node)
      const refs = target?.type === 'ai.image' && e.to.port === 'refs' && needsRefs(target, ctx.catalog)
      return refs || (port?.required === true && (types.length === 0 || types.includes(port.type)))
    })
  const issues: InvokeIssue[] = []
  for (const error of compiled.errors) {
    if (error.warning) continue
    if (error.message === '先加图片' && error.nodeId && feedsRequired(error.nodeId, ['image', 'any'])) {
      addIssue(issues, { level: 'soft', key: error.nodeId, reason: error.message })
    } else addIssue(issues, { level: 'hard', key: error.nodeId ?? '*', reason: error.message })
  }
  for (const node of applied.nodes) {
    if (node.type === 'input.text' && !node.bypass && isEmptyText(node) && feedsRequired(node.id, [])) {
      addIssue(issues, { level: 'soft', key: node.id, reason: '还没填写文本' })
    }
    if (node.type !== 'ai.image' || node.bypass || !needsRefs(node, ctx.catalog)) continue
    const into = applied.edges.filter((e) => e.to.node === node.id && e.to.port === 'refs')
    if (into.length === 0) addIssue(issues, { level: 'hard', key: node.id, reason: '当前模型需要参考图' })
    for (const edge of into) {
      const from = nodeById.get(edge.from.node)
      if (from?.type === 'input.image' && filesOf(from).length === 0) addIssue(issues, { level: 'soft', key: from.id, reason: '先加图片' })
    }
  }
  return issues
}

function stepLabel(node: NodeRecord): string {
  return (node.title ?? '').trim() || nodeDefinition(node.type)?.label || node.type
}

/** A node's run state as a step of the call. */
export function stepOf(step: InvokeStep, state: Partial<NodeRunState>): InvokeStep {
  switch (state.status) {
    case 'waiting':
    case 'queued':
      return { ...step, tone: 'waiting' }
    case 'running':
      return { ...step, tone: 'running' }
    case 'paused':
      return { ...step, tone: 'paused' }
    case 'succeeded':
    case 'cached': {
      const { detail: _, ...rest } = step
      return { ...rest, tone: 'done' }
    }
    case 'failed':
      return { ...step, tone: 'error', detail: state.error || '失败' }
    case 'skipped':
      return { ...step, tone: 'idle', detail: '跳过' }
    case 'cancelled':
      return { ...step, tone: 'idle', detail: '已取消' }
    default:
      return step
  }
}

/** The progress line of the steps: waiting for approval, a node's own progress, or done / all. */
export function progressOf(steps: InvokeStep[], running: string | undefined): string {
  if (steps.some((s) => s.tone === 'paused')) return '等待确认'
  if (running) return running
  if (steps.some((s) => s.tone !== 'waiting')) {
    const finished = steps.filter((s) => s.tone === 'done' || s.tone === 'error' || s.detail === '跳过').length
    return `${finished} / ${steps.length}`
  }
  return ''
}

function collect(value: PortValue | undefined, texts: string[], images: ChatImage[], seen: Set<string>): void {
  if (!value) return
  for (const item of Array.isArray(value) ? value : [value]) {
    if (item.kind === 'text' && item.value.trim() !== '') texts.push(item.value)
    if (item.kind === 'image' && item.path && !seen.has(item.path)) {
      seen.add(item.path)
      images.push({ path: item.path, name: lastPathSegment(item.path) || '出图.png', mimeType: item.mimeType || 'image/png' })
    }
  }
}

async function runGraphCall(graph: Graph, inputs: InvokeInput[], ctx: WorkflowContext, graphs: Graph[], options: WorkflowRunOptions): Promise<InvokeResult> {
  const applied = applyGraphInputs(graph, inputs)
  const nodes = applied.nodes.filter((n) => n.type !== 'misc.note')
  let steps: InvokeStep[] = nodes.map((n) => ({ id: n.id, label: stepLabel(n), tone: 'waiting' }))
  const states: Record<string, Partial<NodeRunState>> = {}
  options.onSteps(steps, '')
  const cancelled = () => Object.assign(new Error('已取消'), { name: 'AbortError' })
  if (options.signal.aborted) throw cancelled()
  const handle = runGraph(
    applied,
    nodeContext(ctx, graphs),
    {
      onNode: (nodeId, patch) => {
        states[nodeId] = { ...states[nodeId], ...patch }
        steps = steps.map((s) => (s.id === nodeId ? stepOf(s, states[nodeId]!) : s))
        const running = Object.values(states).find((s) => s.status === 'running' && s.progress)?.progress
        options.onSteps(steps, progressOf(steps, running))
      },
      onEdgeActive: () => {},
      onFinish: () => {},
    },
    { memo: {}, historySource: 'chat', saveImage: options.saveImage as never },
  )
  options.onPauseResolver((stepId, decision) => handle.resolve(stepId, decision))
  const abort = () => handle.cancel()
  options.signal.addEventListener('abort', abort, { once: true })
  try {
    const record = await handle.promise
    if (record.status === 'cancelled' || options.signal.aborted) throw cancelled()
    if (record.status === 'failed') {
      const failed = Object.values(record.nodes).find((n) => n.status === 'failed')
      throw new Error(failed?.error || GRAPH_FAILED_TEXT)
    }
    const outputs = applied.nodes.filter((n) => n.type === 'output.preview' || n.type === 'output.save')
    const ends = outputs.length > 0 ? outputs : applied.nodes.filter((n) => n.type !== 'misc.note' && !applied.edges.some((e) => e.from.node === n.id))
    const texts: string[] = []
    const images: ChatImage[] = []
    const seen = new Set<string>()
    for (const node of ends) {
      const state = record.nodes[node.id]
      if (!state || !FINAL_STATUSES.has(state.status)) continue
      for (const value of Object.values(state.outputs ?? {})) collect(value, texts, images, seen)
    }
    return { texts, images }
  } finally {
    options.signal.removeEventListener('abort', abort)
    options.onPauseResolver(null)
  }
}

let latestGraphs: Graph[] = []

export const graphCalls: WorkflowCalls = {
  async loadSources(ctx) {
    const loaded = await loadGraphs()
    latestGraphs = loaded.state === 'ok' ? loaded.store.graphs : []
    const groups = loaded.state === 'ok' ? loaded.store.groups : []
    const nctx = nodeContext(ctx, latestGraphs)
    return latestGraphs.map((graph) => {
      const source: InvokeSource = {
        kind: 'graph',
        id: graph.id,
        name: graph.name.trim() || '未命名画布',
        groupName: groups.find((g) => g.id === graph.groupId)?.name || '未分组',
        fields: graphFields(graph),
        missing: false,
        score: graph.updatedAt || 0,
        doc: graph,
      }
      const compiled = compileGraph(graph, nctx)
      if (!compiled.ok || compiled.errors.some((e) => !e.warning)) {
        const first = compiled.errors.find((e) => !e.warning)
        // Missing inputs can be given by the call; anything else keeps the workflow from running.
        const inputsOnly = compiled.errors.filter((e) => !e.warning).every((e) => e.message === '先加图片')
        if (!inputsOnly) source.disabled = first?.message || GRAPH_NOT_READY_TEXT
      }
      return source
    })
  },
  check(source, inputs, ctx) {
    return checkGraphCall(source.doc as Graph, inputs, ctx, latestGraphs)
  },
  run(source, inputs, ctx, options) {
    return runGraphCall(source.doc as Graph, inputs, ctx, latestGraphs, options)
  },
}

setWorkflowCalls(graphCalls)
