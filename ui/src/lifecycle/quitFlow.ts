// Closing and quitting. Closing the window hides it to the tray (the program keeps running) and
// saves the stores in the background; only when there is no tray are the stores saved first and
// the window destroyed. Quitting from the tray asks the user when work is still running, saves
// every store and then asks the native side to quit (or, for an update, runs the update's restart).

import { reactive } from 'vue'
import { errorText } from '../bridge'

/** A store whose unsaved changes must reach disk before the window goes away. */
export interface FlushableStore {
  dirty(): boolean
  flush(): Promise<unknown>
}

export type QuitReason = 'tray' | 'update'

export interface PendingConfirmation {
  count: number
  reason: QuitReason
}

/** What the LAN side reports for the busy count (the LAN service fills it in). */
export interface LanBusyState {
  /** Status of the current outgoing transfer, if any ("waiting", "sending", ...). */
  outgoingStatus: string | null
  /** Sends queued behind the current one. */
  waitingSends: number
  /** An incoming offer is open. */
  incomingOpen: boolean
}

export interface CloseRequest {
  preventDefault(): void
}

export interface QuitDeps {
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>
  /** Subscribes to the window's close requests; the handler may prevent the close. */
  onCloseRequested: (handler: (event: CloseRequest) => void | Promise<void>) => Promise<() => void>
  /** Destroys the window, which ends the application. */
  destroyWindow: () => Promise<void>
  /** Task-queue tasks that are queued or running. */
  busyTaskCount: () => number
}

export interface QuitFlow {
  registerFlushable(store: FlushableStore): () => void
  flushAllStores(): Promise<void>
  installCloseInterception(): Promise<void>
  requestQuit(reason: QuitReason): Promise<void>
  registerUpdateRestart(handler: () => unknown): () => void
  setLanBusyProbe(probe: (() => LanBusyState | null) | null): void
  countBusyWork(): number
  /** The confirmation on screen, if any, and its answer. */
  confirmation: { pending: PendingConfirmation | null }
  answerConfirmation(yes: boolean): void
}

export function createQuitFlow(deps: QuitDeps): QuitFlow {
  const stores = new Set<FlushableStore>()
  let lanProbe: (() => LanBusyState | null) | null = null
  let updateRestart: (() => unknown) | null = null

  // -------------------------------------------------------------------------------------------
  // Flushable stores

  async function flushAllStores(): Promise<void> {
    // Every store gets its chance, whatever the others do.
    await Promise.allSettled([...stores].map((s) => Promise.resolve().then(() => s.flush())))
  }

  function anyDirty(): boolean {
    for (const s of stores) {
      try {
        if (s.dirty()) return true
      } catch {
        return true // cannot tell: save to be safe
      }
    }
    return false
  }

  function registerFlushable(store: FlushableStore): () => void {
    stores.add(store)
    void installCloseInterception()
    return () => {
      stores.delete(store)
    }
  }

  // -------------------------------------------------------------------------------------------
  // Close interception

  let interception: Promise<void> | null = null
  let handlingClose = false
  let backgroundFlush: Promise<void> | null = null

  async function onClose(event: CloseRequest): Promise<void> {
    event.preventDefault()
    if (handlingClose) return
    handlingClose = true
    try {
      try {
        await deps.invoke('app_hide_to_tray')
        backgroundFlush ??= flushAllStores().finally(() => {
          backgroundFlush = null
        })
        return
      } catch {
        // No tray: the window really closes, after the unsaved changes are saved.
      }
      if (anyDirty()) await flushAllStores()
      await deps.destroyWindow()
    } finally {
      handlingClose = false
    }
  }

  function installCloseInterception(): Promise<void> {
    interception ??= deps
      .onCloseRequested(onClose)
      .then(() => undefined)
      .catch((error: unknown) => {
        console.warn('[quit] close interception not installed:', errorText(error))
        interception = null
      })
    return interception
  }

  // -------------------------------------------------------------------------------------------
  // Quit

  const confirmation = reactive<{ pending: PendingConfirmation | null }>({ pending: null })
  let answer: ((yes: boolean) => void) | null = null
  let quitting = false

  function countBusyWork(): number {
    const tasks = deps.busyTaskCount()
    const lan = lanProbe?.() ?? null
    const outgoing = lan && (lan.outgoingStatus === 'waiting' || lan.outgoingStatus === 'sending') ? 1 : 0
    const sends = Math.max(outgoing, lan?.waitingSends ?? 0)
    return tasks + sends + (lan?.incomingOpen ? 1 : 0)
  }

  async function quietly(name: string): Promise<void> {
    try {
      await deps.invoke(name)
    } catch {
      // ignored: the quit goes on
    }
  }

  function ask(pending: PendingConfirmation): Promise<boolean> {
    confirmation.pending = pending
    return new Promise((resolve) => {
      answer = (yes) => {
        answer = null
        confirmation.pending = null
        resolve(yes)
      }
    })
  }

  function answerConfirmation(yes: boolean): void {
    answer?.(yes)
  }

  async function requestQuit(reason: QuitReason): Promise<void> {
    if (confirmation.pending) {
      // Asked again while the question is open: bring it to the front, keep it.
      await quietly('app_show')
      await quietly('app_quit_cancel')
      return
    }
    if (quitting) return
    quitting = true
    try {
      const count = countBusyWork()
      // Either way the native fallback exit is disarmed first: it must not end the process in the
      // middle of the user's answer or of a slow save.
      if (count > 0) {
        await quietly('app_show')
        await quietly('app_quit_cancel')
        if (!(await ask({ count, reason }))) return
      } else {
        await quietly('app_quit_cancel')
      }
      await flushAllStores()
      if (reason === 'tray') {
        await quietly('app_quit')
      } else {
        try {
          await updateRestart?.()
        } catch (error) {
          console.warn('[quit] update restart failed:', errorText(error))
        }
      }
    } finally {
      quitting = false
    }
  }

  function registerUpdateRestart(handler: () => unknown): () => void {
    updateRestart = handler
    return () => {
      if (updateRestart === handler) updateRestart = null
    }
  }

  return {
    registerFlushable,
    flushAllStores,
    installCloseInterception,
    requestQuit,
    registerUpdateRestart,
    setLanBusyProbe: (probe) => {
      lanProbe = probe
    },
    countBusyWork,
    confirmation,
    answerConfirmation,
  }
}
