// The page's side of the shell's window commands. Window "main" has no system frame, so the page
// moves, minimises, maximises and closes it through these calls. Each rejects with the shell's
// error text; callers that must never fail (the title bar) swallow it themselves.

import { invokeCommand, listen, type UnlistenFn } from '../bridge'

/** Pushed with the window's new size after it was resized, maximised or restored. */
export const RESIZED_EVENT = 'window://resized'
/** Pushed when the user (or `closeWindow`) asks to close the window while the page intercepts closes. */
export const CLOSE_REQUESTED_EVENT = 'window://close-requested'

export interface WindowSize {
  width: number
  height: number
}

export const minimizeWindow = (): Promise<void> => invokeCommand('window_minimize')
export const unminimizeWindow = (): Promise<void> => invokeCommand('window_unminimize')
export const toggleMaximizeWindow = (): Promise<void> => invokeCommand('window_toggle_maximize')
export const isWindowMaximized = (): Promise<boolean> => invokeCommand<boolean>('window_is_maximized')
export const showWindow = (): Promise<void> => invokeCommand('window_show')
export const hideWindow = (): Promise<void> => invokeCommand('window_hide')
export const focusWindow = (): Promise<void> => invokeCommand('window_set_focus')
/** Moves the window with the mouse button that is held down on the page (call it on mousedown). */
export const startWindowDragging = (): Promise<void> => invokeCommand('window_start_dragging')
/** A close request: handled by the close handlers below when there are any, else the window closes. */
export const closeWindow = (): Promise<void> => invokeCommand('window_close')
/** Closes the window for real; the program ends with it. */
export const destroyWindow = (): Promise<void> => invokeCommand('window_destroy')

/** Calls `handler` with the new size whenever the window's size or maximised state changes. */
export function onWindowResized(handler: (size: WindowSize) => void): Promise<UnlistenFn> {
  return listen<WindowSize>(RESIZED_EVENT, (event) => handler(event.payload))
}

export interface CloseRequestedEvent {
  /** Keeps the window open; the handler then decides what happens. */
  preventDefault(): void
  readonly defaultPrevented: boolean
}

type CloseHandler = (event: CloseRequestedEvent) => void | Promise<void>

const closeHandlers: CloseHandler[] = []
let stopListening: UnlistenFn | null = null

async function handleCloseRequest(): Promise<void> {
  let prevented = false
  const event: CloseRequestedEvent = {
    preventDefault: () => {
      prevented = true
    },
    get defaultPrevented() {
      return prevented
    },
  }
  for (const handler of [...closeHandlers]) {
    try {
      await handler(event)
    } catch (error) {
      console.error('[window] close handler failed:', error)
    }
  }
  if (!prevented) await destroyWindow()
}

/**
 * Intercepts every close request of the window (its close button, the window manager, Alt+F4,
 * `closeWindow`): the handlers run in the order they were added, and the window closes only when
 * none of them called `preventDefault`. Resolves to the function that removes the handler; with
 * the last one gone, closes are no longer intercepted.
 */
export async function onCloseRequested(handler: CloseHandler): Promise<UnlistenFn> {
  closeHandlers.push(handler)
  if (closeHandlers.length === 1) {
    try {
      stopListening = await listen(CLOSE_REQUESTED_EVENT, () => {
        void handleCloseRequest()
      })
      await invokeCommand('window_intercept_close', { enabled: true })
    } catch (error) {
      closeHandlers.splice(closeHandlers.indexOf(handler), 1)
      stopListening?.()
      stopListening = null
      throw error
    }
  }
  let removed = false
  return () => {
    if (removed) return
    removed = true
    const at = closeHandlers.indexOf(handler)
    if (at >= 0) closeHandlers.splice(at, 1)
    if (closeHandlers.length === 0) {
      stopListening?.()
      stopListening = null
      void invokeCommand('window_intercept_close', { enabled: false }).catch(() => {})
    }
  }
}
