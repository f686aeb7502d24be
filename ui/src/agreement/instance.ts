// The program's one agreement store, bound to the real commands.

import { invokeCommand } from '../bridge'
import { createAgreementStore } from './store'

export const agreementStore = createAgreementStore({
  invoke: (name, args) => invokeCommand(name, args),
  now: () => Date.now(),
  closeWindow: () => window.close(),
})
