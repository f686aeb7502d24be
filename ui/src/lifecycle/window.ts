// What the quit flow needs of the window: its close requests and its end. Failures are swallowed
// where the flow must go on regardless.

import { invokeCommand, listen, type UnlistenFn } from '../bridge'
import type { CloseRequest } from './quitFlow'

export const CLOSE_REQUESTED_EVENT = 'window://close-requested'

/**
 * Hears the window's close requests (close button, Alt+F4, the taskbar). The shell then leaves
 * every close to the page; a handler that does not prevent it lets the window be destroyed.
 */
export async function onCloseRequested(handler: (event: CloseRequest) => void | Promise<void>): Promise<UnlistenFn> {
  const unlisten = await listen(CLOSE_REQUESTED_EVENT, () => {
    let prevented = false
    const event: CloseRequest = {
      preventDefault: () => {
        prevented = true
      },
    }
    void Promise.resolve(handler(event)).finally(() => {
      if (!prevented) void destroyWindow()
    })
  })
  try {
    await invokeCommand('window_intercept_close', { enabled: true })
  } catch (error) {
    unlisten()
    throw error
  }
  return unlisten
}

/** Destroys the window, which ends the program; a failed destroy falls back to a plain close. */
export async function destroyWindow(): Promise<void> {
  try {
    await invokeCommand('window_destroy')
  } catch (error) {
    console.error('窗口销毁失败，退回 close：', error)
    try {
      // Without interception the close is not turned back into hiding to the tray.
      await invokeCommand('window_intercept_close', { enabled: false })
      await invokeCommand('window_close')
    } catch {
      // nothing more to try
    }
  }
}
