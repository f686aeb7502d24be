// Shared pieces of the canvas tests: a context, node and edge builders, and a
// way to call one definition's run with stand-ins for the engine's callbacks.
import type { ModelEntry } from '../catalog/types'
import type { NodeContext, NodeDefinition, NodeRunArgs } from './registry'
import type { EdgeRecord, Graph, NodeRecord, Outputs } from './types'

export const IMAGE_MODEL: ModelEntry = {
  id: 'gpt-image-2',
  vendor: 'gpt',
  mode: 'image',
  providerKind: 'openai-image',
  refs: 'optional',
  maxRefs: 2,
  aspects: ['1:1', '16:9'],
  resolutions: ['1K', '2K'],
  qualities: ['auto', 'high'],
}
export const PLAIN_IMAGE_MODEL: ModelEntry = { id: 'plain', vendor: 'custom', mode: 'image', providerKind: 'openai-image', refs: 'none' }
export const TEXT_MODEL: ModelEntry = { id: 'gpt-5.5', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat', chat: true }

export function testContext(extra: Partial<NodeContext> = {}): NodeContext {
  return {
    catalog: { version: 1, models: [IMAGE_MODEL, PLAIN_IMAGE_MODEL, TEXT_MODEL], styles: [] },
    styles: [{ id: 'ink', name: '水墨', prefix: 'ink', suffix: 'wash painting' }],
    templates: [],
    rows: [],
    ...extra,
  }
}

export function node(id: string, type: string, config: Record<string, unknown> = {}, extra: Partial<NodeRecord> = {}): NodeRecord {
  return { id, type, position: { x: 0, y: 0 }, config, ...extra }
}

export function edge(from: string, fromPort: string, to: string, toPort: string, id = `e-${from}-${fromPort}-${to}-${toPort}`): EdgeRecord {
  return { id, from: { node: from, port: fromPort }, to: { node: to, port: toPort } }
}

export function graphOf(nodes: NodeRecord[], edges: EdgeRecord[] = [], extra: Partial<Graph> = {}): Graph {
  return {
    version: 1,
    id: 'graph-1',
    name: '测试画布',
    groupId: 'group-1',
    shared: false,
    createdAt: 0,
    updatedAt: 0,
    viewport: { x: 0, y: 0, zoom: 1 },
    nodes,
    edges,
    ...extra,
  }
}

export interface RunCall {
  outputs?: Outputs
  error?: unknown
  reports: { progress?: string; note?: string }[]
  pauses: unknown[]
}

/** Calls a definition's run with the default configuration overlaid by `config`. */
export async function runNode(def: NodeDefinition, args: Partial<NodeRunArgs> & { config?: Record<string, unknown> } = {}): Promise<RunCall> {
  const call: RunCall = { reports: [], pauses: [] }
  const full: NodeRunArgs = {
    inputs: {},
    ctx: testContext(),
    signal: new AbortController().signal,
    nodeTitle: def.label,
    batchIndex: 1,
    batchSize: 1,
    pause: async (request) => {
      call.pauses.push(request)
      return 'approve'
    },
    saveImage: async () => ({ path: '/data/outputs/x.png', mimeType: 'image/png', preview: '' }),
    report: (patch) => call.reports.push(patch),
    ...args,
    config: { ...def.defaultConfig(), ...(args.config ?? {}) },
  }
  try {
    call.outputs = await def.run!(full)
  } catch (error) {
    call.error = error
  }
  return call
}

export function errorOf(call: RunCall): string | undefined {
  return call.error === undefined ? undefined : call.error instanceof Error ? call.error.message : String(call.error)
}

/** The canvas page measures its stage; jsdom has no layout, so the observer only has to exist. */
export function stubResizeObserver(): void {
  globalThis.ResizeObserver ??= class {
    observe(): void {}
    unobserve(): void {}
    disconnect(): void {}
  } as unknown as typeof ResizeObserver
}
