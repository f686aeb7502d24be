// Closing to the tray, quitting with confirmation, and the stores saved on the way out.

import { quitFlow } from './instance'

export { quitFlow }
export const {
  registerFlushable,
  flushAllStores,
  installCloseInterception,
  requestQuit,
  registerUpdateRestart,
  setLanBusyProbe,
} = quitFlow

export { createQuitFlow } from './quitFlow'
export type { FlushableStore, QuitReason, PendingConfirmation, LanBusyState, QuitFlow, QuitDeps } from './quitFlow'
export { destroyWindowOrClose } from './window'
export { default as AppQuitHost } from './AppQuitHost.vue'
