// The quit flow's end of the window: destroy it (the program ends with it), and should that fail,
// close it for real.

import { invokeCommand } from '../bridge'
import { closeWindow, destroyWindow } from '../shell'

/** Destroys the window, which ends the program; a failed destroy falls back to a plain close. */
export async function destroyWindowOrClose(): Promise<void> {
  try {
    await destroyWindow()
  } catch (error) {
    console.error('窗口销毁失败，退回 close：', error)
    try {
      // Without interception the close is not turned back into hiding to the tray.
      await invokeCommand('window_intercept_close', { enabled: false })
      await closeWindow()
    } catch {
      // nothing more to try
    }
  }
}
