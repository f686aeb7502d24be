// The registry of node types: the definition contract, the fixed order of the
// palette, lookup, search and the self-check every entry passes.

import type { GridRow } from '../grid/types'
import type { ImageResult } from '../adapters/types'
import type { ModelCatalog, PromptStyle } from '../catalog/types'
import type { PromptTemplate } from '../templates/promptTemplates'
import type { Graph, NodeCategory, NodePorts, Outputs, PortItem, PortType, PortValue } from './types'

export type NodeConfig = Record<string, unknown>

/** A saved group robot as the canvas sees it. */
export interface WebhookView {
  id: string
  name: string
  platform: string
  canSendImages?: boolean
  [key: string]: unknown
}

export interface NodeContext {
  catalog: ModelCatalog
  styles: PromptStyle[]
  templates: PromptTemplate[]
  rows: GridRow[]
  webhooks?: WebhookView[]
  graphs?: Graph[]
}

export interface PauseRequest {
  note?: string
  preview?: PortValue
}

export type PauseDecision = 'approve' | 'reject'

export interface SavedImage {
  path: string
  mimeType: string
  preview: string
}

export type SaveImage = (result: ImageResult) => Promise<SavedImage>

export interface NodeReport {
  progress?: string
  note?: string
}

export interface NodeRunArgs {
  config: NodeConfig
  inputs: Record<string, PortValue>
  ctx: NodeContext
  signal: AbortSignal
  nodeTitle: string
  batchIndex: number
  batchSize: number
  pause: (request: PauseRequest) => Promise<PauseDecision>
  saveImage: SaveImage
  report: (patch: NodeReport) => void
  historySource?: string
}

export interface NodeDefinition {
  type: string
  category: NodeCategory
  label: string
  icon: string
  description: string
  defaultConfig: () => NodeConfig
  ports: (config: NodeConfig, ctx: NodeContext) => NodePorts
  validate?: (config: NodeConfig, ctx: NodeContext) => string[]
  summary?: (config: NodeConfig, ctx: NodeContext) => string
  livePreview?: (config: NodeConfig, ctx: NodeContext) => PortItem[]
  cacheKey?: (config: NodeConfig, ctx: NodeContext) => unknown
  network: boolean
  cacheable?: boolean
  generic?: boolean
  acceptsMissing?: boolean
  needsInput?: boolean
  batchLanes?: (config: NodeConfig) => number
  run?: (args: NodeRunArgs) => Promise<Outputs>
}

/** The order of the palette and of each of its sections. */
export const NODE_TYPE_ORDER = [
  'input.text',
  'input.image',
  'input.style',
  'input.template',
  'ai.image',
  'ai.text',
  'process.text.join',
  'process.text.replace',
  'process.text.extract',
  'process.text.truncate',
  'process.text.template',
  'process.list.pick',
  'process.image.crop',
  'process.image.resize',
  'process.image.watermark',
  'process.image.convert',
  'process.image.concat',
  'logic.route',
  'logic.merge',
  'logic.switch',
  'logic.confirm',
  'logic.delay',
  'misc.note',
  'output.preview',
  'output.save',
  'output.webhook',
  'composite.row',
  'composite.graph',
] as const

export const PALETTE_SECTIONS: { category: NodeCategory; label: string }[] = [
  { category: 'input', label: '输入' },
  { category: 'ai', label: '生成' },
  { category: 'process', label: '处理' },
  { category: 'logic', label: '逻辑' },
  { category: 'output', label: '输出' },
  { category: 'composite', label: '复合' },
  { category: 'note', label: '备注' },
]

export function defaultContext(): NodeContext {
  return { catalog: { version: 1, models: [], styles: [] }, styles: [], templates: [], rows: [] }
}

const definitions = new Map<string, NodeDefinition>()
const extraOrder: string[] = []

function hasSamePort(ports: NodePorts): boolean {
  return [...ports.inputs, ...ports.outputs].some((p) => p.type === ('same' satisfies PortType))
}

/** Throws when a definition that is not generic declares a "same" port for its default configuration. */
export function checkDefinition(def: NodeDefinition): void {
  if (def.generic) return
  if (hasSamePort(def.ports(def.defaultConfig(), defaultContext()))) throw new Error(`${def.type} 的 same 口只能用在 generic 节点上`)
}

/**
 * Adds or replaces the entry of a type. Types of the fixed table keep their
 * place whenever they arrive; others follow the table in arrival order.
 */
export function registerNodeType(def: NodeDefinition): void {
  checkDefinition(def)
  if (!definitions.has(def.type) && !(NODE_TYPE_ORDER as readonly string[]).includes(def.type)) extraOrder.push(def.type)
  definitions.set(def.type, def)
}

function orderedTypes(): string[] {
  return [...NODE_TYPE_ORDER, ...extraOrder]
}

/** The entry of a type, caller-supplied definitions first. */
export function nodeDefinition(type: string, defs?: readonly NodeDefinition[]): NodeDefinition | undefined {
  const own = defs?.find((d) => d.type === type)
  return own ?? definitions.get(type)
}

/** The entries of one category (all when none is given) in registry order. */
export function nodesOfCategory(category?: NodeCategory): NodeDefinition[] {
  return orderedTypes().flatMap((type) => {
    const def = definitions.get(type)
    return def && (category === undefined || def.category === category) ? [def] : []
  })
}

export interface PortFilter {
  acceptsType: PortType
  direction: 'in' | 'out'
}

/** Palette search by words, optionally only types with a port that fits. */
export function searchNodes(query: string, filter?: PortFilter, ctx: NodeContext = defaultContext()): NodeDefinition[] {
  const q = query.trim().toLowerCase()
  return nodesOfCategory().filter((def) => {
    if (q !== '' && !`${def.label} ${def.description} ${def.type}`.toLowerCase().includes(q)) return false
    if (!filter || filter.acceptsType === 'any' || filter.acceptsType === 'same') return true
    let ports: NodePorts
    try {
      ports = def.ports(def.defaultConfig(), ctx)
    } catch {
      return false
    }
    const list = filter.direction === 'out' ? ports.outputs : ports.inputs
    return list.some((p) => p.type === filter.acceptsType || p.type === 'any' || p.type === 'same')
  })
}

/** The default configuration of a registered type (for the documents' repair). */
export function defaultConfigOf(type: string): NodeConfig | undefined {
  return definitions.get(type)?.defaultConfig()
}

/** A node's title in messages: its own, else its type's label, else the type id. */
export function nodeTitleOf(node: { type: string; title?: string }, defs?: readonly NodeDefinition[]): string {
  if (node.title && node.title.trim() !== '') return node.title
  return nodeDefinition(node.type, defs)?.label ?? node.type
}
