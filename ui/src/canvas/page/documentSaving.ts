// Saving graphs.json a short time after the last change: one timer for edits, a longer one for
// view changes, one write at a time, and a failure notice at most every 10 s (the next change
// tries again). Saving can be switched off for good when a broken file could not be backed up.

import type { GraphsFile } from '../types'
import { jsonCopy } from '../values'

export const SAVE_DELAY_MS = 500
export const VIEWPORT_SAVE_DELAY_MS = 1500
export const SAVE_ERROR_GAP_MS = 10_000

export const SAVE_FAILED_TEXT = (message: string) => `画布保存失败：${message}`

export interface SaverDeps {
  /** The file as it is now. */
  file: () => GraphsFile
  save: (file: GraphsFile) => Promise<void>
  notify: (message: string) => void
}

export function createSaver({ file, save, notify }: SaverDeps) {
  let saveTimer: ReturnType<typeof setTimeout> | null = null
  let viewportTimer: ReturnType<typeof setTimeout> | null = null
  let inFlight: Promise<void> | null = null
  let disabled = false
  let lastErrorAt = -Infinity

  async function writeNow(): Promise<void> {
    if (disabled) return
    if (inFlight) await inFlight.catch(() => undefined)
    const attempt = (async () => {
      try {
        await save(jsonCopy(file()))
      } catch (error) {
        const now = Date.now()
        if (now - lastErrorAt >= SAVE_ERROR_GAP_MS) {
          lastErrorAt = now
          notify(SAVE_FAILED_TEXT(error instanceof Error ? error.message : String(error)))
        }
      }
    })()
    inFlight = attempt
    try {
      await attempt
    } finally {
      if (inFlight === attempt) inFlight = null
    }
  }

  function persist(delay = SAVE_DELAY_MS): void {
    if (disabled) return
    if (saveTimer !== null) clearTimeout(saveTimer)
    saveTimer = setTimeout(() => {
      saveTimer = null
      void writeNow()
    }, delay)
  }

  /** Saves a while after the last change of the view. */
  function persistViewport(): void {
    if (disabled) return
    if (viewportTimer !== null) clearTimeout(viewportTimer)
    viewportTimer = setTimeout(() => {
      viewportTimer = null
      void writeNow()
    }, VIEWPORT_SAVE_DELAY_MS)
  }

  async function flush(): Promise<void> {
    const pending = saveTimer !== null || viewportTimer !== null
    if (saveTimer !== null) clearTimeout(saveTimer)
    if (viewportTimer !== null) clearTimeout(viewportTimer)
    saveTimer = null
    viewportTimer = null
    if (inFlight) await inFlight.catch(() => undefined)
    if (pending) await writeNow()
  }

  function dirty(): boolean {
    return saveTimer !== null || viewportTimer !== null || inFlight !== null
  }

  return {
    writeNow,
    persist,
    persistViewport,
    flush,
    dirty,
    disable: () => void (disabled = true),
    disabled: () => disabled,
  }
}
