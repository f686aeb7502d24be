// What a new node and a new user's first graph start with: the default models of the catalog and
// the configuration of a new node of each type.

import { makeId } from '../../bridge'
import { listVendors, modelsOf } from '../../catalog/models'
import type { ModelCatalog, ModelEntry, ModelMode } from '../../catalog/types'
import { fitImageChoice, imageParamsFor } from '../../image-params'
import { DEFAULT_GRAPH_NAME, newGraph } from '../documents'
import { defaultConfigOf, type NodeConfig } from '../registry'
import type { Graph, NodeRecord } from '../types'

export const SAMPLE_PROMPT = '一只橘色的猫坐在窗台上，午后的光'

const IMAGE_VENDORS = ['google', 'gpt']
const TEXT_VENDORS = ['gpt', 'google']

/** The model new AI nodes get: a preferred vendor's first model of the kind, else the catalog's first vendor's. */
export function defaultModel(catalog: ModelCatalog, mode: ModelMode): ModelEntry | undefined {
  const preferred = mode === 'image' ? IMAGE_VENDORS : TEXT_VENDORS
  for (const vendor of preferred) {
    const first = modelsOf(catalog, vendor, mode)[0]
    if (first) return first
  }
  for (const vendor of listVendors(catalog)) {
    const first = modelsOf(catalog, vendor.id, mode)[0]
    if (first) return first
  }
  return undefined
}

/** The configuration of a new node of that type. */
export function newNodeConfig(type: string, catalog: ModelCatalog): NodeConfig {
  const config: NodeConfig = defaultConfigOf(type) ?? {}
  if (type === 'ai.image') {
    const model = defaultModel(catalog, 'image')
    if (model) {
      Object.assign(config, { vendor: model.vendor, model: model.id })
      Object.assign(config, fitImageChoice(config as { aspectRatio?: string }, imageParamsFor(model)))
    }
    config.count = 1
  } else if (type === 'ai.text') {
    const model = defaultModel(catalog, 'text')
    if (model) Object.assign(config, { vendor: model.vendor, model: model.id })
  }
  return config
}

/** The graph a new user finds: a text prompt into an image model into a preview. */
export function sampleGraph(groupId: string, catalog: ModelCatalog): Graph {
  const graph = newGraph(DEFAULT_GRAPH_NAME, groupId)
  const text: NodeRecord = {
    id: makeId('n'),
    type: 'input.text',
    position: { x: 40, y: 120 },
    config: { ...(defaultConfigOf('input.text') ?? {}), value: SAMPLE_PROMPT, multiline: false },
  }
  const image: NodeRecord = {
    id: makeId('n'),
    type: 'ai.image',
    position: { x: 340, y: 100 },
    config: { ...newNodeConfig('ai.image', catalog), aspectRatio: '1:1', imageResolution: '2K', count: 1, concurrency: 2 },
  }
  const preview: NodeRecord = { id: makeId('n'), type: 'output.preview', position: { x: 640, y: 120 }, config: defaultConfigOf('output.preview') ?? {} }
  graph.nodes = [text, image, preview]
  graph.edges = [
    { id: makeId('e'), from: { node: text.id, port: 'text' }, to: { node: image.id, port: 'prompt' } },
    { id: makeId('e'), from: { node: image.id, port: 'image' }, to: { node: preview.id, port: 'value' } },
  ]
  return graph
}
