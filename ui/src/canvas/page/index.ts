// The canvas page: its stores, the workbench and the seams other areas plug into.
export { default as CanvasWorkbench } from './CanvasWorkbench.vue'
export { createDocumentStore, defaultModel, newNodeConfig, type CanvasDocumentStore, type Clip } from './documentStore'
export { canvasRunStore, createRunStore, memoFromRecords, type CanvasRunStore } from './runStore'
export {
  provideCanvasLanWork,
  canvasLanWork,
  provideCanvasRobots,
  canvasRobots,
  provideNodeInspector,
  nodeInspectorFor,
  type CanvasLanWork,
  type CanvasRobots,
  type GraphCloneRequest,
  type GraphCloneAnswer,
} from './seams'
