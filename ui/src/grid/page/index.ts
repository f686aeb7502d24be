// The grid page: the workbench, its rows and cells, the drop-target binding
// (also used by the studio) and the seams other areas plug into.
export { default as GridWorkbench } from './GridWorkbench.vue'
export { default as WorkflowRow } from './WorkflowRow.vue'
export { default as WorkflowCell } from './WorkflowCell.vue'
export { bindDropTarget, useDropTarget, DROP_OK_CLASS, DROP_NO_CLASS } from './dropTarget'
export type { DropTargetOptions } from './dropTarget'
export { provideGridLanWork, provideSaveTemplateOverlay } from './seams'
export type {
  GridLanWork,
  LanWorkSeam,
  WorkItem,
  WorkCard,
  WorkKind,
  WorkGroup,
  WorkImport,
  WorkCloneRequest,
  WorkCloneAnswer,
  CloneAnswer,
  CloneRequest,
  CloneMode,
  SaveTemplateProps,
} from './seams'
