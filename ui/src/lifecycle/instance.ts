// The program's one quit flow, bound to the real commands, the window and the task queue.

import { invokeCommand } from '../bridge'
import { taskQueue } from '../relay-client'
import { createQuitFlow } from './quitFlow'
import { onCloseRequested } from '../shell'
import { destroyWindowOrClose } from './window'
import { installAutomationHooks } from './automation'

export const quitFlow = createQuitFlow({
  invoke: (name, args) => invokeCommand(name, args),
  onCloseRequested,
  destroyWindow: destroyWindowOrClose,
  busyTaskCount: () => taskQueue.list().filter((t) => t.status === 'queued' || t.status === 'running').length,
})

installAutomationHooks(taskQueue)
