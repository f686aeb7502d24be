// Nodes that run a whole piece of other work: another canvas graph, or a grid row.

import { mergeMediaFiles } from '../grid/media'
import { cloneRow, runGridRow } from '../grid/runner'
import type { GridCell, GridMediaFile, GridRow } from '../grid/types'
import { compileGraph } from './compile'
import { runGraph } from './engine'
import { canonicalJson } from './hash'
import { nodeTitleOf, registerNodeType, type NodeContext, type NodeDefinition } from './registry'
import { NodePartialError, type Graph, type NodePorts, type NodeRecord, type NodeRunState, type Outputs, type PortSpec, type PortType } from './types'
import { imagesOf, isAbsent, styleOf, textItem, textsOf, jsonCopy } from './values'

export const MAX_NESTING = 3
const ENTRY_TYPES = new Set(['input.text', 'input.image', 'input.style'])
const CONCRETE = new Set<PortType>(['text', 'image', 'style'])
const UNNAMED_GRAPH = '未命名画布'

// Graphs whose ports or checks are being computed: asking again for one of them answers a fallback.
const computing: string[] = []

function guarded<T>(graphId: string, fallback: T, work: () => T): T {
  if (computing.includes(graphId)) return fallback
  computing.push(graphId)
  try {
    return work()
  } finally {
    computing.pop()
  }
}

const graphName = (g: Graph) => g.name || UNNAMED_GRAPH
const byPosition = (a: NodeRecord, b: NodeRecord) => a.position.y - b.position.y || a.position.x - b.position.x

/** The graphs a graph references: its composite.graph nodes that are not bypassed. */
export function referencesOf(graph: Graph): string[] {
  return graph.nodes.flatMap((n) => {
    const id = n.config.graphId
    return n.type === 'composite.graph' && !n.bypass && typeof id === 'string' && id !== '' ? [id] : []
  })
}

interface Shape {
  inputs: { port: PortSpec; node: NodeRecord }[]
  outputs: { port: PortSpec; node: NodeRecord }[]
}

function numbered(labels: string[]): string[] {
  const seen = new Map<string, number>()
  return labels.map((label) => {
    const n = (seen.get(label) ?? 0) + 1
    seen.set(label, n)
    return n === 1 ? label : `${label} ${n}`
  })
}

function shapeOf(graph: Graph, ctx: NodeContext): Shape {
  return guarded<Shape>(graph.id, { inputs: [], outputs: [] }, () => {
    const entries = graph.nodes.filter((n) => ENTRY_TYPES.has(n.type) && !n.bypass).sort(byPosition)
    const inputs = entries.map((node) => {
      const id = `in-${node.id}`
      if (node.type === 'input.text') {
        const list = node.config.multiline === true
        return { node, port: { id, label: '文本', type: 'text' as const, ...(list ? { list: true } : {}) } }
      }
      if (node.type === 'input.image') {
        const files = Array.isArray(node.config.files) ? node.config.files : []
        return { node, port: { id, label: '图片', type: 'image' as const, list: true, ...(files.length === 0 ? { required: true } : {}) } }
      }
      const chosen = typeof node.config.styleId === 'string' && node.config.styleId !== ''
      return { node, port: { id, label: '画面风格', type: 'style' as const, ...(chosen ? {} : { required: true }) } }
    })
    const compiled = compileGraph(graph, ctx, { allowNoWork: true })
    const outputs: Shape['outputs'] = []
    for (const node of graph.nodes.filter((n) => n.type === 'output.preview' && !n.bypass).sort(byPosition)) {
      const e = graph.edges.find((x) => x.to.node === node.id && x.to.port === 'value')
      const type = e ? compiled.ports[e.from.node]?.outputs.find((p) => p.id === e.from.port)?.type : undefined
      if (!type || !CONCRETE.has(type)) continue
      outputs.push({ node, port: { id: `out-${node.id}`, label: '预览', type, list: true } })
    }
    const label = (n: NodeRecord, fallback: string) => (typeof n.title === 'string' && n.title.trim() !== '' ? n.title.trim() : fallback)
    numbered(inputs.map((i) => label(i.node, i.port.label))).forEach((l, k) => (inputs[k]!.port.label = l))
    numbered(outputs.map((o) => label(o.node, '预览'))).forEach((l, k) => (outputs[k]!.port.label = l))
    return { inputs, outputs }
  })
}

/** The ports a composite.graph node offers for a graph. */
export function compositePorts(graph: Graph, ctx: NodeContext): NodePorts {
  const shape = shapeOf(graph, ctx)
  return { inputs: shape.inputs.map((i) => i.port), outputs: shape.outputs.map((o) => o.port) }
}

/** The cycle of references reachable from a graph (its ids, the first one again at the end). */
export function findCycle(startId: string, graphs: readonly Graph[]): string[] | undefined {
  const byId = new Map(graphs.map((g) => [g.id, g]))
  const path: string[] = []
  const done = new Set<string>()
  const walk = (id: string): string[] | undefined => {
    const at = path.indexOf(id)
    if (at >= 0) return [...path.slice(at), id]
    if (done.has(id)) return undefined
    const graph = byId.get(id)
    if (!graph) return undefined
    path.push(id)
    for (const ref of referencesOf(graph)) {
      const cycle = walk(ref)
      if (cycle) return cycle
    }
    path.pop()
    done.add(id)
    return undefined
  }
  return walk(startId)
}

/** How deep a graph's references go: 0 when it references nothing. */
export function graphDepth(id: string, graphs: readonly Graph[], measuring: Set<string> = new Set()): number {
  const graph = graphs.find((g) => g.id === id)
  if (!graph || measuring.has(id)) return 0
  const refs = referencesOf(graph)
  if (refs.length === 0) return 0
  measuring.add(id)
  const depth = 1 + Math.max(...refs.map((r) => graphDepth(r, graphs, measuring)))
  measuring.delete(id)
  return depth
}

/** True when the candidate is the host or reaches it through its references. */
export function wouldCycle(hostId: string, candidateId: string, graphs: readonly Graph[]): boolean {
  if (hostId === candidateId) return true
  const byId = new Map(graphs.map((g) => [g.id, g]))
  const seen = new Set<string>()
  const stack = [candidateId]
  while (stack.length > 0) {
    const id = stack.pop()!
    if (id === hostId) return true
    if (seen.has(id)) continue
    seen.add(id)
    const g = byId.get(id)
    if (g) stack.push(...referencesOf(g))
  }
  return false
}

/** The other graphs that reference one of the ids. */
export function referencingGraphs(ids: readonly string[], graphs: readonly Graph[]): Graph[] {
  return graphs.filter((g) => !ids.includes(g.id) && referencesOf(g).some((r) => ids.includes(r)))
}

/** A structural key of a graph and of the graphs it references. */
export function graphCacheKey(id: string, graphs: readonly Graph[], path: string[] = []): string {
  if (path.includes(id)) return 'cycle'
  const graph = graphs.find((g) => g.id === id)
  if (!graph) return 'missing'
  const nodes = graph.nodes
    .filter((n) => n.type !== 'misc.note')
    .map((n) => ({ id: n.id, type: n.type, config: n.config, bypass: n.bypass === true }))
    .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0))
  const edges = graph.edges.map((e) => [e.from.node, e.from.port, e.to.node, e.to.port].join('|')).sort()
  const refs: Record<string, string> = {}
  for (const ref of referencesOf(graph)) refs[ref] = graphCacheKey(ref, graphs, [...path, id])
  return JSON.stringify({ nodes, edges, refs })
}

function chosenGraph(config: Record<string, unknown>, ctx: NodeContext): Graph | undefined {
  const id = config.graphId
  return typeof id === 'string' && id !== '' ? ctx.graphs?.find((g) => g.id === id) : undefined
}

const ENTRY_MESSAGES = new Set(['先加图片', '先选风格'])

function graphProblems(config: Record<string, unknown>, ctx: NodeContext): string[] {
  const id = typeof config.graphId === 'string' ? config.graphId : ''
  if (id === '') return ['先选一张画布']
  const graphs = ctx.graphs ?? []
  const graph = graphs.find((g) => g.id === id)
  if (!graph) return ['引用的画布已删除或不在本机']
  const cycle = findCycle(id, graphs)
  if (cycle) {
    const names = cycle.map((c) => graphs.find((g) => g.id === c)).map((g) => (g ? graphName(g) : UNNAMED_GRAPH))
    return [`循环引用：${names.join(' → ')}`]
  }
  // The host, the chosen graph and what it references: three levels at most.
  if (1 + graphDepth(id, graphs) >= MAX_NESTING) return ['引用最多 3 层']
  return guarded<string[]>(id, [], () => {
    const { errors } = compileGraph(graph, ctx, { allowNoWork: true })
    const entryNode = (nodeId?: string) => graph.nodes.find((n) => n.id === nodeId && (n.type === 'input.image' || n.type === 'input.style'))
    const first = errors.find((e) => !e.warning && !(ENTRY_MESSAGES.has(e.message) && entryNode(e.nodeId)))
    return first ? [`「${graphName(graph)}」还不能跑：${first.message}`] : []
  })
}

function fileName(path: string): string {
  const segment = path.split('/').pop() ?? ''
  return segment || 'image.png'
}

export const compositeGraph: NodeDefinition = {
  type: 'composite.graph',
  category: 'composite',
  label: '引用画布',
  icon: 'Workflow',
  description: '把另一张画布当一个节点跑',
  defaultConfig: () => ({ graphId: '' }),
  network: false,
  ports: (config, ctx) => {
    const graph = chosenGraph(config, ctx)
    return graph ? compositePorts(graph, ctx) : { inputs: [], outputs: [] }
  },
  validate: graphProblems,
  summary: (config, ctx) => {
    if (typeof config.graphId !== 'string' || config.graphId === '') return '未选'
    const graph = chosenGraph(config, ctx)
    if (!graph) return '画布已删除'
    const ports = compositePorts(graph, ctx)
    return `${graphName(graph)} · ${ports.inputs.length} 入 ${ports.outputs.length} 出`
  },
  cacheKey: (config, ctx) => graphCacheKey(typeof config.graphId === 'string' ? config.graphId : '', ctx.graphs ?? []),
  run: async ({ config, inputs, ctx, signal, pause, saveImage, historySource, report }) => {
    const graph = chosenGraph(config, ctx)
    if (!graph) throw new Error('引用的画布已删除')
    const name = graphName(graph)
    const shape = shapeOf(graph, ctx)
    const copy = jsonCopy(graph)
    for (const entry of shape.inputs) {
      const value = inputs[entry.port.id] ?? null
      if (isAbsent(value)) continue
      const node = copy.nodes.find((n) => n.id === entry.node.id)!
      if (node.type === 'input.text') {
        const texts = textsOf(value)
        node.config.value = node.config.multiline === true ? texts.join('\n') : (texts[0] ?? '')
      } else if (node.type === 'input.image') {
        node.config.files = imagesOf(value)
          .slice(0, 20)
          .map((i) => ({ name: fileName(i.path), path: i.path, mimeType: i.mimeType || 'image/png' }))
      } else {
        const style = styleOf(value)
        if (style) node.config.styleId = style.id
      }
    }
    const states: Record<string, Partial<NodeRunState>> = {}
    let pauses = Promise.resolve()
    const handle = runGraph(
      copy,
      ctx,
      {
        onNode: (id, p) => {
          states[id] = { ...states[id], ...p }
          const known = Object.values(states)
          const final = known.filter((s) => ['succeeded', 'cached', 'failed', 'skipped', 'cancelled'].includes(s.status ?? '')).length
          report({ progress: `子画布 ${final} / ${known.length}` })
        },
        onEdgeActive: () => {},
        onFinish: () => {},
        onPause: (childId) => {
          pauses = pauses.then(async () => {
            const child = copy.nodes.find((n) => n.id === childId)
            const title = child ? nodeTitleOf(child) : '人工确认'
            const state = states[childId]
            try {
              const decision = await pause({ note: `「${title}」：${state?.progress || '等待确认'}`, preview: state?.outputs?.value ?? null })
              handle.resolve(childId, decision)
            } catch {
              // The host was cancelled; the child is cancelled with it.
            }
          })
        },
      },
      { skipReady: true, memo: {}, ignoreCache: true, allowNoWork: true, saveImage, historySource },
    )
    const onAbort = () => handle.cancel()
    signal.addEventListener('abort', onAbort, { once: true })
    if (signal.aborted) handle.cancel()
    let record
    try {
      record = await handle.promise
    } catch (error) {
      const message = error instanceof Error ? error.message : String(error)
      throw new Error(message === '已取消' || signal.aborted ? '已取消' : `「${name}」：${message}`)
    } finally {
      signal.removeEventListener('abort', onAbort)
    }
    if (record.status === 'cancelled' || signal.aborted) throw new Error('已取消')
    if (record.status === 'failed') {
      const failed = copy.nodes.find((n) => record.nodes[n.id]?.status === 'failed')
      if (failed) throw new Error(`「${name}」·「${nodeTitleOf(failed)}」：${record.nodes[failed.id]!.error || '失败'}`)
      throw new Error(`「${name}」：失败`)
    }
    const outputs: Outputs = {}
    for (const exit of shape.outputs) {
      const state = record.nodes[exit.node.id]
      if (state?.status === 'succeeded' && state.outputs?.value !== undefined) outputs[exit.port.id] = state.outputs.value
    }
    return outputs
  },
}

// ---------------------------------------------------------------------------
// Grid rows

const ROW_INPUTS: Record<string, { type: PortType; list?: boolean }> = {
  'text-input-single': { type: 'text' },
  'text-input-multi': { type: 'text', list: true },
  'image-upload-single': { type: 'image', list: true },
  'image-upload-multi': { type: 'image', list: true },
  'file-upload-single': { type: 'image', list: true },
  'file-upload-multi': { type: 'image', list: true },
  'style-select': { type: 'style' },
}
const ROW_OUTPUTS: Record<string, PortType> = { 'output-text': 'text', 'output-image': 'image' }

function rowOf(config: Record<string, unknown>, ctx: NodeContext): GridRow | undefined {
  const id = config.rowId
  return typeof id === 'string' && id !== '' ? ctx.rows.find((r) => r.id === id) : undefined
}

const cellPort = (cell: GridCell) => `cell-${cell.cellIndex}`

export function rowPorts(row: GridRow | undefined): NodePorts {
  if (!row) return { inputs: [], outputs: [] }
  const inputs: PortSpec[] = []
  const outputs: PortSpec[] = []
  for (const cell of row.cells) {
    const input = ROW_INPUTS[cell.moduleKey]
    if (input) inputs.push({ id: cellPort(cell), label: cell.moduleName, type: input.type, ...(input.list ? { list: true } : {}) })
    const output = ROW_OUTPUTS[cell.moduleKey]
    if (output) outputs.push({ id: cellPort(cell), label: cell.moduleName, type: output, list: true })
  }
  return { inputs, outputs }
}

/** A key of everything in a row that changes what running it gives. */
export function rowCacheKey(row: GridRow | undefined): string {
  if (!row) return ''
  const cells = row.cells.map((c) => {
    const key: Record<string, unknown> = { index: c.cellIndex, moduleKey: c.moduleKey }
    if (ROW_OUTPUTS[c.moduleKey]) return key
    return {
      ...key,
      vendor: c.vendor ?? '',
      model: c.model ?? '',
      aspectRatio: c.aspectRatio ?? '',
      imageResolution: c.imageResolution ?? '',
      imageQuality: c.imageQuality ?? '',
      outputMode: c.outputMode,
      styleId: c.styleId,
      inputSources: c.inputSources,
      inputData: c.inputData,
      files: c.mediaFiles.map((f) => f.path || f.name),
    }
  })
  return canonicalJson({ id: row.id, cells })
}

function rowOutputs(cells: GridCell[]): Outputs {
  const outputs: Outputs = {}
  for (const cell of cells) {
    if (cell.moduleKey === 'output-text') {
      const texts = cell.inputData.filter((t) => t !== '').map(textItem)
      if (texts.length > 0) outputs[cellPort(cell)] = texts
    } else if (cell.moduleKey === 'output-image') {
      const images = cell.mediaFiles.filter((f) => f.path).map((f) => ({ kind: 'image' as const, path: f.path!, mimeType: f.mimeType || 'image/png' }))
      if (images.length > 0) outputs[cellPort(cell)] = images
    }
  }
  return outputs
}

export const compositeRow: NodeDefinition = {
  type: 'composite.row',
  category: 'composite',
  label: '多维表任务',
  icon: 'Table2',
  description: '跑一条已有的多维表任务',
  defaultConfig: () => ({ rowId: '' }),
  network: true,
  ports: (config, ctx) => rowPorts(rowOf(config, ctx)),
  validate: (config, ctx) => {
    if (typeof config.rowId !== 'string' || config.rowId === '') return ['先选一条任务']
    return rowOf(config, ctx) ? [] : ['这条任务已删除']
  },
  summary: (config, ctx) => {
    const row = rowOf(config, ctx)
    if (!row) return '任务已删除'
    return `${row.name || '未命名'} · ${row.cells.filter((c) => c.moduleKey !== '').length} 格`
  },
  cacheKey: (config, ctx) => rowCacheKey(rowOf(config, ctx)),
  run: async ({ config, inputs, ctx, signal, saveImage, report }) => {
    const found = rowOf(config, ctx)
    if (!found) throw new Error('这条任务已删除')
    const row = cloneRow(found)
    for (const cell of row.cells) {
      const value = inputs[cellPort(cell)] ?? null
      if (!ROW_INPUTS[cell.moduleKey] || isAbsent(value)) continue
      if (cell.moduleKey === 'text-input-single') cell.inputData = [textsOf(value)[0] ?? '']
      else if (cell.moduleKey === 'text-input-multi') cell.inputData = textsOf(value)
      else if (cell.moduleKey === 'style-select') cell.styleId = styleOf(value)?.id ?? ''
      else {
        const injected: GridMediaFile[] = imagesOf(value).map((i) => ({ name: 'in.png', dataUrl: '', path: i.path, mimeType: i.mimeType }))
        cell.mediaFiles = mergeMediaFiles(cell.moduleKey, cell.mediaFiles, injected)
      }
    }
    try {
      const result = await runGridRow(row, ctx.catalog, saveImage, {
        signal,
        styles: ctx.styles,
        onProgress: (p) => {
          if (p.activeAiIndex !== null && p.activeAiIndex !== undefined) report({ progress: `正在跑第 ${p.activeAiIndex} 格` })
        },
      })
      return rowOutputs(result.cells)
    } catch (error) {
      const cells = (error as { cells?: GridCell[] }).cells
      const message = error instanceof Error ? error.message : String(error)
      const partial = cells ? rowOutputs(cells) : {}
      if (message !== '已取消' && Object.keys(partial).length > 0) throw new NodePartialError(message, partial)
      throw error instanceof Error ? error : new Error(message)
    }
  },
}

for (const def of [compositeRow, compositeGraph]) registerNodeType(def)

