// Work that a listing needs but its first screen does not waits until that screen is painted.

/**
 * Starts `begin` once the window has painted the frame now being prepared (the first screen of a
 * listing), so that what it starts does not hold that frame back. Answers a function that
 * abandons what `begin` started, or `begin` itself when it has not run yet.
 */
export function afterPaint(begin: () => () => void): () => void {
  let abandon: (() => void) | null = null
  let gone = false
  let timer: ReturnType<typeof setTimeout> | undefined
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(() => {
      if (!gone) abandon = begin()
    }, 0)
  })
  return () => {
    gone = true
    cancelAnimationFrame(frame)
    clearTimeout(timer)
    abandon?.()
  }
}
