// Compiling a graph: resolved ports, a run order and every error and warning,
// with the node or edge each belongs to. Never throws.

import { nodeDefinition, type NodeContext, type NodeDefinition } from './registry'
import type { EdgeRecord, NodePorts, NodeRecord, PortSpec, PortType, RunScope } from './types'
import { typesCompatible } from './values'

export interface CompileError {
  nodeId?: string
  edgeId?: string
  message: string
  warning?: true
}

export interface CompileResult {
  ok: boolean
  errors: CompileError[]
  order: string[]
  ports: Record<string, NodePorts>
}

export interface CompileOptionsObject {
  defs?: readonly NodeDefinition[]
  scope?: RunScope
  allowNoWork?: boolean
}

export type CompileOptions = readonly NodeDefinition[] | CompileOptionsObject

export interface GraphShape {
  nodes: NodeRecord[]
  edges: EdgeRecord[]
}

export const WORK_TYPES: ReadonlySet<string> = new Set(['composite.row', 'composite.graph', 'output.webhook'])
const CHANNEL_TYPES: ReadonlySet<string> = new Set(['composite.row', 'composite.graph'])
const COMPOSITE_TYPES = CHANNEL_TYPES
const BROKEN_CONFIG_TEXT = '节点配置损坏，删掉重加'

export function compileOptions(options?: CompileOptions): CompileOptionsObject {
  if (!options) return {}
  if (Array.isArray(options)) return { defs: options as readonly NodeDefinition[] }
  return options as CompileOptionsObject
}

export function isRestricted(scope?: RunScope): boolean {
  return scope !== undefined && (scope.mode === 'only' || scope.mode === 'upto')
}

/** The node ids a scope covers: all; the listed ones; or the listed ones and all their ancestors. */
export function scopeNodeIds(graph: GraphShape, scope?: RunScope): Set<string> {
  const all = graph.nodes.map((n) => n.id)
  if (!scope || scope.mode === 'all') return new Set(all)
  const listed = new Set(scope.nodeIds.filter((id) => all.includes(id)))
  if (scope.mode === 'only') return listed
  const parents = new Map<string, string[]>()
  for (const e of graph.edges) parents.set(e.to.node, [...(parents.get(e.to.node) ?? []), e.from.node])
  const stack = [...listed]
  while (stack.length > 0) {
    const id = stack.pop()!
    for (const p of parents.get(id) ?? []) {
      if (!listed.has(p) && all.includes(p)) {
        listed.add(p)
        stack.push(p)
      }
    }
  }
  return listed
}

/** Kahn's order over the node ids; ids left over lie on or behind a cycle. */
export function kahnOrder(ids: string[], links: { from: string; to: string }[]): { order: string[]; rest: string[] } {
  const known = new Set(ids)
  const indegree = new Map(ids.map((id) => [id, 0]))
  const out = new Map<string, string[]>()
  for (const l of links) {
    if (!known.has(l.from) || !known.has(l.to)) continue
    indegree.set(l.to, indegree.get(l.to)! + 1)
    out.set(l.from, [...(out.get(l.from) ?? []), l.to])
  }
  const queue = ids.filter((id) => indegree.get(id) === 0)
  const order: string[] = []
  for (let i = 0; i < queue.length; i++) {
    const id = queue[i]!
    order.push(id)
    for (const next of out.get(id) ?? []) {
      const left = indegree.get(next)! - 1
      indegree.set(next, left)
      if (left === 0) queue.push(next)
    }
  }
  const placed = new Set(order)
  return { order, rest: ids.filter((id) => !placed.has(id)) }
}

function copyPorts(ports: NodePorts): NodePorts {
  return { inputs: ports.inputs.map((p) => ({ ...p })), outputs: ports.outputs.map((p) => ({ ...p })) }
}

const CONCRETE: ReadonlySet<PortType> = new Set(['text', 'image', 'style'])

export function compileGraph(graph: GraphShape, ctx: NodeContext, options?: CompileOptions): CompileResult {
  const { defs, scope, allowNoWork } = compileOptions(options)
  const errors: CompileError[] = []
  const ports: Record<string, NodePorts> = {}
  const inScope = scopeNodeIds(graph, scope)
  const nodeById = new Map(graph.nodes.map((n) => [n.id, n]))
  const broken = new Set<string>()
  const defOf = new Map<string, NodeDefinition | undefined>()
  let hasWork = false

  // 1. Ports.
  for (const node of graph.nodes) {
    const def = nodeDefinition(node.type, defs)
    defOf.set(node.id, def)
    if ((def?.category === 'ai' || WORK_TYPES.has(node.type)) && !node.bypass) hasWork = true
    if (!def) {
      if (inScope.has(node.id)) errors.push({ nodeId: node.id, message: `未知节点 ${node.type}` })
      ports[node.id] = { inputs: [], outputs: [] }
      continue
    }
    try {
      ports[node.id] = copyPorts(def.ports(node.config, ctx))
    } catch {
      broken.add(node.id)
      ports[node.id] = { inputs: [], outputs: [] }
      if (inScope.has(node.id)) errors.push({ nodeId: node.id, message: BROKEN_CONFIG_TEXT })
      continue
    }
    const p = ports[node.id]!
    if (!def.generic && [...p.inputs, ...p.outputs].some((s) => s.type === 'same')) {
      errors.push({ nodeId: node.id, message: 'same 口只能用在 generic 节点上' })
    }
  }

  // 2. Order.
  const { order, rest } = kahnOrder(
    graph.nodes.map((n) => n.id),
    graph.edges.map((e) => ({ from: e.from.node, to: e.to.node })),
  )
  for (const id of rest) if (inScope.has(id)) errors.push({ nodeId: id, message: '存在循环' })

  // 3. Generic ports take the type of their first typed input.
  for (const id of order) {
    const p = ports[id]!
    if (![...p.inputs, ...p.outputs].some((s) => s.type === 'same')) continue
    let resolved: PortType | undefined
    for (const e of graph.edges) {
      if (e.to.node !== id) continue
      const target = p.inputs.find((s) => s.id === e.to.port)
      if (target?.type !== 'same') continue
      const source = ports[e.from.node]?.outputs.find((s) => s.id === e.from.port)
      if (source && CONCRETE.has(source.type)) {
        resolved = source.type
        break
      }
    }
    if (!resolved) continue
    for (const s of [...p.inputs, ...p.outputs]) if (s.type === 'same') s.type = resolved
  }

  // 4. Configuration.
  for (const node of graph.nodes) {
    const def = defOf.get(node.id)
    if (!def?.validate || !inScope.has(node.id) || node.bypass || broken.has(node.id)) continue
    try {
      for (const message of def.validate(node.config, ctx)) errors.push({ nodeId: node.id, message })
    } catch {
      errors.push({ nodeId: node.id, message: BROKEN_CONFIG_TEXT })
    }
  }

  // 5. Edges.
  const hasHardError = (id: string) => errors.some((e) => e.nodeId === id && !e.warning)
  for (const edge of graph.edges) {
    if (!inScope.has(edge.from.node) || !inScope.has(edge.to.node)) continue
    const source = ports[edge.from.node]?.outputs.find((s) => s.id === edge.from.port)
    const target = ports[edge.to.node]?.inputs.find((s) => s.id === edge.to.port)
    if (!source || !target) {
      const excused = (id: string, missing: boolean) =>
        missing && COMPOSITE_TYPES.has(nodeById.get(id)?.type ?? '') && hasHardError(id)
      if (!(excused(edge.from.node, !source) || excused(edge.to.node, !target))) errors.push({ edgeId: edge.id, message: '连线端口不存在' })
      continue
    }
    if (source.type === 'same') errors.push({ edgeId: edge.id, nodeId: edge.from.node, message: '先连输入口确定类型' })
    else if (!typesCompatible(source.type, target.type)) errors.push({ edgeId: edge.id, nodeId: edge.to.node, message: '类型不匹配' })
  }

  // 6. Inputs. The edges are gathered per node once: walking every edge for every node made
  // compiling a 200-node graph cost tens of milliseconds when it is reactive state.
  const incomingOf = new Map<string, EdgeRecord[]>()
  const outgoingOf = new Map<string, EdgeRecord[]>()
  const add = (map: Map<string, EdgeRecord[]>, id: string, e: EdgeRecord) => {
    const list = map.get(id)
    if (list) list.push(e)
    else map.set(id, [e])
  }
  for (const e of graph.edges) {
    const from = e.from.node
    const to = e.to.node
    if (inScope.has(from)) add(incomingOf, to, e)
    if (inScope.has(to)) add(outgoingOf, from, e)
  }
  for (const node of graph.nodes) {
    if (!inScope.has(node.id)) continue
    const incoming = incomingOf.get(node.id) ?? []
    const outgoing = outgoingOf.get(node.id) ?? []
    const def = defOf.get(node.id)
    const p = ports[node.id]!
    const connected = (port: PortSpec) => incoming.some((e) => e.to.port === port.id)
    if (!node.bypass && scope?.mode !== 'only') {
      for (const port of p.inputs) if (port.required && !connected(port)) errors.push({ nodeId: node.id, message: `「${port.label}」还没连` })
      if (def?.needsInput && incoming.length === 0) {
        errors.push({ nodeId: node.id, message: node.type === 'output.webhook' ? '正文或图片至少连一个' : '还没连输入' })
      }
      if (node.type === 'logic.route') {
        const value = p.inputs.find((s) => s.id === 'value')
        const key = p.inputs.find((s) => s.id === 'key')
        if (value && value.type !== 'same' && value.type !== 'text' && !(key && connected(key))) {
          errors.push({ nodeId: node.id, message: '非文本要连判定口' })
        }
      }
      for (const port of p.inputs) {
        if (!port.id.startsWith('var-') || connected(port)) continue
        errors.push({ nodeId: node.id, message: `变量 ${port.label || port.id.slice(4)} 没连`, warning: true })
      }
    }
    if (def?.category !== 'note' && incoming.length === 0 && outgoing.length === 0) {
      errors.push({ nodeId: node.id, message: '孤立节点', warning: true })
    }
  }

  // 7. Work.
  if (!hasWork && !isRestricted(scope) && !allowNoWork) errors.push({ message: '没有可运行的生成或发送节点' })

  return { ok: !errors.some((e) => !e.warning), errors, order, ports }
}

export interface ConnectionCheck {
  fromType: PortType
  toType: PortType
  fromNode: string
  toNode: string
  edges: EdgeRecord[]
}

/** Whether one new connection may be drawn; `edges` leave out the edge it would replace. */
export function checkConnection(input: ConnectionCheck): { ok: true } | { ok: false; message: string } {
  if (input.fromNode === input.toNode) return { ok: false, message: '不能连到自己' }
  if (input.fromType === 'same') return { ok: false, message: '先连输入口确定类型' }
  if (!typesCompatible(input.fromType, input.toType)) return { ok: false, message: '类型不匹配' }
  const next = new Map<string, string[]>()
  for (const e of input.edges) next.set(e.from.node, [...(next.get(e.from.node) ?? []), e.to.node])
  next.set(input.fromNode, [...(next.get(input.fromNode) ?? []), input.toNode])
  const seen = new Set<string>()
  const stack = [input.toNode]
  while (stack.length > 0) {
    const id = stack.pop()!
    if (id === input.fromNode) return { ok: false, message: '会成环' }
    if (seen.has(id)) continue
    seen.add(id)
    stack.push(...(next.get(id) ?? []))
  }
  return { ok: true }
}

/** Whether running the graph in that scope calls the relay channel. */
export function graphNeedsChannel(graph: GraphShape, defs?: readonly NodeDefinition[], scope?: RunScope): boolean {
  const inScope = scopeNodeIds(graph, scope)
  return graph.nodes.some(
    (n) => inScope.has(n.id) && !n.bypass && (nodeDefinition(n.type, defs)?.category === 'ai' || CHANNEL_TYPES.has(n.type)),
  )
}

/** The compiler's verdict as other subsystems take it. */
export function validateGraph(graph: GraphShape, ctx: NodeContext, options?: CompileOptions): { ok: boolean; errors: CompileError[] } {
  const { ok, errors } = compileGraph(graph, ctx, options)
  return { ok, errors }
}
