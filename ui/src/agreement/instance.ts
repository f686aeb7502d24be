// The program's one agreement store, bound to the real commands.

import { invokeCommand } from '../bridge'
import { destroyWindowOrClose } from '../lifecycle/window'
import { createAgreementStore } from './store'

export const agreementStore = createAgreementStore({
  invoke: (name, args) => invokeCommand(name, args),
  now: () => Date.now(),
  // Declining must end the program even when quit_app is unavailable: a plain close would only
  // hide the window to the tray.
  closeWindow: () => destroyWindowOrClose(),
})
