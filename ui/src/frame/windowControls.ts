import {
  closeWindow as shellClose,
  getAppVersion as shellVersion,
  isWindowMaximized as shellIsMaximized,
  minimizeWindow as shellMinimize,
  onWindowResized as shellOnResized,
  startWindowDragging as shellStartDragging,
  toggleMaximizeWindow as shellToggleMaximize,
} from '../shell'

// The title bar's window controls. Every call swallows its failure: a control that does not work
// leaves the window as it is.

async function quiet(action: () => Promise<unknown>): Promise<void> {
  try {
    await action()
  } catch {
    // ignored
  }
}

export const minimizeWindow = () => quiet(shellMinimize)
export const toggleMaximizeWindow = () => quiet(shellToggleMaximize)
/** A close request: the close interception may turn it into hiding to the tray. */
export const closeWindow = () => quiet(shellClose)
export const startWindowDrag = () => quiet(shellStartDragging)

export async function isWindowMaximized(): Promise<boolean> {
  try {
    return (await shellIsMaximized()) === true
  } catch {
    return false
  }
}

/** The program's version as the shell reports it. */
export const getAppVersion = shellVersion

/** Hears every change of the window's size or maximised state; answers the undo. */
export function onWindowResized(handler: () => void): () => void {
  let off: (() => void) | null = null
  let stopped = false
  shellOnResized(() => handler())
    .then((unlisten) => {
      if (stopped) unlisten()
      else off = unlisten
    })
    .catch(() => {})
  return () => {
    stopped = true
    off?.()
  }
}
