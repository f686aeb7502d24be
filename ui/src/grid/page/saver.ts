// The grid page's saving: a change marks the document dirty and (re)starts a
// short timer; the timer or a flush writes it. Saves never overlap, and a
// failed save stays dirty for the next try.

export const SAVE_DELAY_MS = 400

export interface GridSaverOptions {
  write: () => Promise<void>
  onError: (error: unknown) => void
  delayMs?: number
}

export interface GridSaver {
  /** Saving is allowed once both the document is loaded and the page mounted. */
  setLoaded(on: boolean): void
  setMounted(on: boolean): void
  /** A change to save: marks dirty and restarts the timer. */
  changed(): void
  /** Cancels the timer and saves now when there is something to save. */
  flush(): Promise<void>
  /** Timer pending, dirty, or a save in flight. */
  pending(): boolean
  /** Stops the timer for good (the page went away). */
  dispose(): void
}

export function createGridSaver(options: GridSaverOptions): GridSaver {
  const delay = options.delayMs ?? SAVE_DELAY_MS
  let dirty = false
  let loaded = false
  let mounted = false
  let timer: ReturnType<typeof setTimeout> | null = null
  let inFlight: Promise<void> | null = null

  function stopTimer(): void {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }

  async function flush(): Promise<void> {
    stopTimer()
    if (!loaded || !mounted) return
    if (inFlight) {
      await inFlight
      return flush()
    }
    if (!dirty) return
    dirty = false
    const run = (async () => {
      try {
        await options.write()
      } catch (error) {
        dirty = true
        options.onError(error)
      }
    })()
    inFlight = run
    try {
      await run
    } finally {
      if (inFlight === run) inFlight = null
    }
  }

  return {
    setLoaded(on) {
      loaded = on
    },
    setMounted(on) {
      mounted = on
    },
    changed() {
      dirty = true
      stopTimer()
      timer = setTimeout(() => {
        timer = null
        void flush()
      }, delay)
    },
    flush,
    pending: () => timer !== null || dirty || inFlight !== null,
    dispose: stopTimer,
  }
}
