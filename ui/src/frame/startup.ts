import { STARTUP_ORDER, type StartupService, type StartupServices } from './wiring'

// The frame's start-up work: wait for the agreement gate, start the services in their order, then
// load the image editor's code when the browser is idle. Stopping (the frame unmounts) stops
// whatever was started and keeps anything else from starting.

export const IDLE_TIMEOUT_MS = 4000
export const IDLE_FALLBACK_MS = 1500

type IdleWindow = Window & {
  requestIdleCallback?: (cb: () => void, options?: { timeout: number }) => number
  cancelIdleCallback?: (handle: number) => void
}

/** Runs `task` when the browser is next idle (at the latest after 4 s), or after 1.5 s where idle callbacks do not exist. */
export function whenIdle(task: () => void): () => void {
  const w = (typeof window !== 'undefined' ? window : undefined) as IdleWindow | undefined
  if (w?.requestIdleCallback) {
    const handle = w.requestIdleCallback(task, { timeout: IDLE_TIMEOUT_MS })
    return () => w.cancelIdleCallback?.(handle)
  }
  const timer = setTimeout(task, IDLE_FALLBACK_MS)
  return () => clearTimeout(timer)
}

export interface StartupOptions {
  /** Resolves when the agreement allows work; null means nothing asks for consent first. */
  gate: (() => Promise<void>) | null
  services: StartupServices
  /** Background work for an idle moment after the services have started. */
  idleWork?: () => void
  scheduleIdle?: (task: () => void) => () => void
}

export interface Startup {
  /** Starts the sequence once; later calls do nothing. */
  run(): Promise<void>
  stop(): void
  readonly stopped: boolean
}

function quietly(action: () => unknown): void {
  try {
    const result = action()
    if (result && typeof (result as Promise<unknown>).catch === 'function') (result as Promise<unknown>).catch(() => {})
  } catch {
    // A service that fails to start or stop is that service's to handle; the frame goes on.
  }
}

export function createStartup(options: StartupOptions): Startup {
  let running: Promise<void> | null = null
  let stopped = false
  const started: StartupService[] = []
  let cancelIdle: (() => void) | null = null

  async function sequence(): Promise<void> {
    if (options.gate) {
      try {
        await options.gate()
      } catch {
        return // the gate never opened
      }
    }
    if (stopped) return
    for (const name of STARTUP_ORDER) {
      const service = options.services[name]
      if (!service) continue
      started.push(service)
      quietly(() => service.start())
      if (stopped) return
    }
    if (options.idleWork) {
      const work = options.idleWork
      cancelIdle = (options.scheduleIdle ?? whenIdle)(() => {
        cancelIdle = null
        if (!stopped) quietly(work)
      })
    }
  }

  return {
    run() {
      if (!running) running = stopped ? Promise.resolve() : sequence()
      return running
    },
    stop() {
      if (stopped) return
      stopped = true
      cancelIdle?.()
      cancelIdle = null
      for (const service of started.splice(0)) quietly(() => service.stop())
    },
    get stopped() {
      return stopped
    },
  }
}
