export { default as ImageEditorHost } from './ImageEditorHost.vue'
export {
  imageEditorState,
  openEditor,
  closeImageEditor,
  isImageEditorBusy,
  installImageEditor,
  loadEditorChunk,
  setEditorLoader,
} from './opener'
export type { ImageEditorSource } from './rules'
