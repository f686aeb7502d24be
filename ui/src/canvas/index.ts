// Canvas workflows: documents, values, the node registry with its types, and validation.
import './nodes'

export * from './types'
export * from './values'
export * from './documents'
export * from './registry'
export * from './templateVars'
export * from './compile'
export { nodeIcon } from './icons'
export * from './nodes'

export type { NodeDefinition as NodeTypeDefinition, NodeContext as RunContext } from './registry'
export type { GraphRun as RunRecord } from './types'
export { nodeDefinition as getNodeType } from './registry'
export { saveGeneratedImage as savePicture } from '../generation/images'
export * from './engine'
export { inputHash, canonicalJson, fileStamp } from './hash'
export * from './layout'
export * from './imageGeometry'
export { IMAGE_NODE_TYPES, encodeAndSave, loadPicture } from './imageNodes'
export {
  compositeGraph,
  compositeRow,
  compositePorts,
  findCycle,
  graphCacheKey,
  graphDepth,
  referencesOf,
  referencingGraphs,
  rowCacheKey,
  rowPorts,
  wouldCycle,
  MAX_NESTING,
} from './composite'
