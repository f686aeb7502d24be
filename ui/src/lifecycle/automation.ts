// Only while the program is driven by WebDriver (a test build started with --automation; a
// release build never allows automation): lets end-to-end tests hold work in the task queue, so
// the quit confirmation can be seen in the running program.

import type { TaskQueue } from '../relay-client'
import { shownToasts } from '../widgets/toast'

export interface AutomationHooks {
  /** Queues a task that runs until released; answers its id. */
  holdTask(): string
  /** Ends every held task. */
  releaseTasks(): void
  /** Whether the frame's start-up work has passed the agreement gate and started the services. */
  startedUp(): boolean
  /** Every toast message shown so far, in order. */
  toasts(): string[]
}

let started = false
/** The frame's start-up has passed the agreement gate and started its services. */
export function noteStartedUp(): void {
  started = true
}

declare global {
  interface Window {
    __quillomerAutomation?: AutomationHooks
  }
}

export function installAutomationHooks(queue: TaskQueue): void {
  if (typeof window === 'undefined' || typeof navigator === 'undefined' || navigator.webdriver !== true) return
  const releases: (() => void)[] = []
  window.__quillomerAutomation = {
    holdTask: () =>
      queue.enqueue({
        kind: 'workflow',
        title: 'automation',
        run: (signal) =>
          new Promise<void>((resolve) => {
            releases.push(resolve)
            signal.addEventListener('abort', () => resolve())
          }),
      }),
    releaseTasks: () => {
      for (const release of releases.splice(0)) release()
    },
    startedUp: () => started,
    toasts: () => [...shownToasts()],
  }
}
