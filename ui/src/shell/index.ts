export {
  RESIZED_EVENT,
  CLOSE_REQUESTED_EVENT,
  minimizeWindow,
  unminimizeWindow,
  toggleMaximizeWindow,
  isWindowMaximized,
  showWindow,
  hideWindow,
  focusWindow,
  startWindowDragging,
  closeWindow,
  destroyWindow,
  onWindowResized,
  onCloseRequested,
} from './window'
export type { WindowSize, CloseRequestedEvent } from './window'
export { openFileDialog, saveFileDialog } from './dialog'
export type { DialogFilter, OpenDialogOptions, SaveDialogOptions } from './dialog'
export { getAppVersion } from './app'
