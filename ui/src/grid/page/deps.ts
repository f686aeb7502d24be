// What the grid page uses of the rest of the program, in one place.

export { errorText, invokeCommand, localFileUrl } from '../../bridge'
export { loadCatalog, onCatalogChanged, listVendors, modelsOf } from '../../catalog'
export type { ModelCatalog, ModelEntry, PromptStyle, VendorInfo } from '../../catalog'
export { loadUserStyles, mergeStyles } from '../../prompt-styles'
export { fitImageChoice, imageParamsFor, qualityLabel } from '../../image-params'
export { requireRelayChannel, taskQueue } from '../../relay-client'
export { requireVerifiedEmail } from '../../account'
export type { QueueTask } from '../../relay-client'
export { saveGeneratedImage } from '../../generation'
export { registerFlushable } from '../../lifecycle'
export { chooseDownloadFolder, getDownloadSettings } from '../../appearance'
export { openFileDialog } from '../../shell'
export {
  ImageDetailOverlay,
  ImageLightbox,
  WorkflowOverlay,
  EmptyState,
  acceptMediaDrop,
  clearCurrentMediaDrag,
  confirmMediaReceived,
  currentMediaDrag,
  dragKindFromTypes,
  dropTargetAccepts,
  externalTextPayload,
  isImageEditorOpen,
  isLightboxOpen,
  logToFile,
  readMediaDrag,
  saveImageTo,
  showError,
  showSuccess,
  startMediaDrag,
  useShown,
  useShownListener,
  vTooltip,
} from '../../widgets'
export type { CompareImage, MediaDragPayload } from '../../widgets'
export { dismissOnOutside } from '../../widgets/dismiss'
export { PromptAssist } from '../../assist'
export { VendorLogo } from '../../models'
