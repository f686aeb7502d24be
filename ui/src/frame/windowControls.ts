import { invokeCommand } from '../bridge'

// The window's own controls, asked of the shell. Every call swallows its failure: a control that
// does not work leaves the window as it is.

const COMMANDS = {
  minimize: 'window_minimize',
  toggleMaximize: 'window_toggle_maximize',
  close: 'window_close',
  isMaximized: 'window_is_maximized',
  startDragging: 'window_start_dragging',
  version: 'app_version',
} as const

async function quiet(command: string): Promise<void> {
  try {
    await invokeCommand(command)
  } catch {
    // ignored
  }
}

export const minimizeWindow = () => quiet(COMMANDS.minimize)
export const toggleMaximizeWindow = () => quiet(COMMANDS.toggleMaximize)
/** A close request: the close interception may turn it into hiding to the tray. */
export const closeWindow = () => quiet(COMMANDS.close)
export const startWindowDrag = () => quiet(COMMANDS.startDragging)

export async function isWindowMaximized(): Promise<boolean> {
  try {
    return (await invokeCommand<unknown>(COMMANDS.isMaximized)) === true
  } catch {
    return false
  }
}

/** The program's version as the shell reports it. */
export function getAppVersion(): Promise<string> {
  return invokeCommand<string>(COMMANDS.version)
}

/** Hears every change of the window's size (maximising and restoring among them). */
export function onWindowResized(handler: () => void): () => void {
  window.addEventListener('resize', handler)
  return () => window.removeEventListener('resize', handler)
}
