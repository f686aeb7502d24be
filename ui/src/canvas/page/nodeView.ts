// What a node on the canvas shows: recomputed from the graph, its compilation,
// the run record and the selection.

import type { InjectionKey, Ref } from 'vue'
import type { CompileResult } from '../compile'
import { nodeDefinition, type NodeContext } from '../registry'
import type { GraphRun, NodeRecord, NodeStatus, PortItem, PortSpec } from '../types'
import { asList } from '../values'

export const NODE_WIDTH = 240

/**
 * Whether the shown graph can be edited now, for the few node parts that change with it (the
 * switch). It is not part of a node's view: it flips for every node when a run starts and ends,
 * and each node would redraw with it.
 */
export const CANVAS_EDITABLE: InjectionKey<Ref<boolean>> = Symbol('canvas-editable')
export const MAX_THUMBS = 8

export interface NodeView {
  id: string
  defType: string
  category: string
  icon: string
  title: string
  inputs: PortSpec[]
  outputs: PortSpec[]
  status: NodeStatus | 'idle'
  fanOut?: number
  error?: string
  progress?: string
  notes: string[]
  compileErrors: string[]
  summary: string
  previewImages: { path: string; mimeType: string }[]
  moreImages: number
  previewText: string
  bypass: boolean
  switchOn?: boolean
  noteColor?: string
  noteText?: string
  width: number
  isNote: boolean
}

const ACTIVE: ReadonlySet<string> = new Set(['waiting', 'queued', 'running', 'paused'])

function previewItems(node: NodeRecord, outputs: Record<string, unknown> | undefined, live: PortItem[] | undefined): PortItem[] {
  if (live && live.length > 0) return live
  if (!outputs) return []
  const pick = (port: string) => asList(outputs[port] as never)
  switch (node.type) {
    case 'output.preview':
      return pick('value')
    case 'ai.image':
    case 'input.image':
      return [...pick('image'), ...pick('images'), ...pick('first')]
    case 'ai.text':
    case 'input.text':
    case 'input.template':
      return pick('text')
    default:
      return Object.keys(outputs).flatMap(pick)
  }
}

export function nodeViewOf(node: NodeRecord, compiled: CompileResult, record: GraphRun | null, graphId: string, ctx: NodeContext): NodeView {
  const def = nodeDefinition(node.type)
  const state = record && record.graphId === graphId ? record.nodes[node.id] : undefined
  const compileErrors = compiled.errors.filter((e) => e.nodeId === node.id && !e.warning).map((e) => e.message)
  let live: string | undefined
  try {
    live = def?.summary?.(node.config, ctx) ?? def?.description
  } catch {
    live = def?.description
  }
  const status = state?.status ?? 'idle'
  let summary: string
  if (ACTIVE.has(status) && state?.progress) summary = state.progress
  else if (compileErrors.length > 0) summary = live ?? ''
  else summary = state?.error ?? state?.progress ?? live ?? ''
  let livePreview: PortItem[] | undefined
  try {
    livePreview = def?.livePreview?.(node.config, ctx)
  } catch {
    livePreview = undefined
  }
  const items = previewItems(node, state?.outputs as Record<string, unknown> | undefined, livePreview)
  const images = items.filter((i): i is Extract<PortItem, { kind: 'image' }> => i.kind === 'image')
  const texts = items.filter((i): i is Extract<PortItem, { kind: 'text' }> => i.kind === 'text').map((i) => i.value)
  const styles = items.filter((i): i is Extract<PortItem, { kind: 'style' }> => i.kind === 'style').map((i) => i.name)
  const isNote = def?.category === 'note'
  const ports = compiled.ports[node.id] ?? { inputs: [], outputs: [] }
  const width = isNote ? Math.min(600, Math.max(200, Number(node.config.width) || 240)) : NODE_WIDTH
  return {
    id: node.id,
    defType: node.type,
    category: def?.category ?? 'process',
    icon: def?.icon ?? 'Box',
    title: node.title || def?.label || node.type,
    inputs: ports.inputs,
    outputs: ports.outputs,
    status,
    ...(state?.fanOut !== undefined ? { fanOut: state.fanOut } : {}),
    ...(state?.error !== undefined ? { error: state.error } : {}),
    ...(state?.progress !== undefined ? { progress: state.progress } : {}),
    notes: state?.notes ?? [],
    compileErrors,
    summary,
    previewImages: images.slice(0, MAX_THUMBS).map((i) => ({ path: i.path, mimeType: i.mimeType })),
    moreImages: Math.max(0, images.length - MAX_THUMBS),
    previewText: [...texts, ...(styles.length > 0 ? [styles.join('、')] : [])].join('\n').slice(0, 400),
    bypass: node.bypass === true,
    ...(node.type === 'logic.switch' ? { switchOn: node.config.on !== false } : {}),
    ...(isNote ? { noteColor: String(node.config.color ?? 'yellow'), noteText: String(node.config.text ?? '') } : {}),
    width,
    isNote,
  }
}

/** Deep equality of plain data (views, ports, previews): what decides that a node need not redraw. */
export function sameData(a: unknown, b: unknown): boolean {
  if (a === b) return true
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false
    for (let i = 0; i < a.length; i++) if (!sameData(a[i], b[i])) return false
    return true
  }
  if (Array.isArray(b)) return false
  const ka = Object.keys(a)
  if (ka.length !== Object.keys(b).length) return false
  for (const k of ka) if (!sameData((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k])) return false
  return true
}
