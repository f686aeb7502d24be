import { afterEach, describe, expect, it, vi } from 'vitest'
import { createGridSaver } from './saver'

afterEach(() => vi.useRealTimers())

describe('the grid saver', () => {
  it('saves only once loaded and mounted, never two at once, and keeps a failed save dirty', async () => {
    vi.useFakeTimers()
    const errors: unknown[] = []
    const releases: (() => void)[] = []
    let failNext = false
    let writes = 0
    let running = 0
    let overlapped = false
    const saver = createGridSaver({
      write: () =>
        new Promise<void>((resolve, reject) => {
          writes++
          running++
          if (running > 1) overlapped = true
          releases.push(() => {
            running--
            if (failNext) {
              failNext = false
              reject(new Error('磁盘已满'))
            } else resolve()
          })
        }),
      onError: (e) => errors.push(e),
    })

    saver.changed()
    await vi.advanceTimersByTimeAsync(400)
    expect(writes).toBe(0)
    expect(saver.pending()).toBe(true)
    saver.setLoaded(true)
    saver.setMounted(true)
    await vi.advanceTimersByTimeAsync(400)
    expect(writes).toBe(0) // the timer fired before: the next change or flush saves
    const first = saver.flush()
    expect(writes).toBe(1)

    // A change while the first save runs: its flush waits, then saves once more.
    saver.changed()
    const second = saver.flush()
    await vi.advanceTimersByTimeAsync(0)
    expect(writes).toBe(1)
    failNext = true
    releases.shift()!()
    await first
    await vi.advanceTimersByTimeAsync(0)
    expect(writes).toBe(2)
    releases.shift()!()
    await second
    expect(overlapped).toBe(false)
    expect(errors.map(String)).toEqual(['Error: 磁盘已满'])
    expect(saver.pending()).toBe(false)

    // A failed save leaves the document dirty for the next try.
    saver.changed()
    failNext = true
    await vi.advanceTimersByTimeAsync(400)
    releases.shift()!()
    await vi.advanceTimersByTimeAsync(0)
    expect(saver.pending()).toBe(true)
    const retry = saver.flush()
    releases.shift()!()
    await retry
    expect(writes).toBe(4)
    expect(saver.pending()).toBe(false)
  })
})
