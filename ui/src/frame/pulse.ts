// One half-second beat for what only moves for the eye while the program idles: the background
// orbs' drift and blinking carets. A CSS animation, even one in steps, keeps WebKit's compositor
// drawing every display frame for as long as it runs (under software rendering a blinking caret
// alone cost a seventh of a core); one shared timer changes all of them in the same frame, twice a
// second, and rests while the window is hidden or minimised.

export const BEAT_MS = 500

type Listener = (beat: number) => void

const listeners = new Set<Listener>()
let timer: ReturnType<typeof setInterval> | null = null
let beat = 0
let watching = false

function onVisibility(): void {
  sync()
}

function sync(): void {
  const run = listeners.size > 0 && document.visibilityState !== 'hidden'
  if (run && !timer) {
    timer = setInterval(() => {
      beat++
      for (const listener of [...listeners]) listener(beat)
    }, BEAT_MS)
  } else if (!run && timer) {
    clearInterval(timer)
    timer = null
  }
  if (listeners.size > 0 && !watching) {
    document.addEventListener('visibilitychange', onVisibility)
    watching = true
  } else if (listeners.size === 0 && watching) {
    document.removeEventListener('visibilitychange', onVisibility)
    watching = false
  }
}

/** Calls `listener` on every beat while the window is visible; answers the function that stops it. */
export function onBeat(listener: Listener): () => void {
  listeners.add(listener)
  sync()
  return () => {
    listeners.delete(listener)
    sync()
  }
}

/** Whether a timer is running now (for tests). */
export function beating(): boolean {
  return timer !== null
}

/** One orb's drift: it travels to (dx, dy) in `periodMs` and back, as an alternating animation would. */
export interface OrbPath {
  dx: number
  dy: number
  periodMs: number
  /** Starts at the far end and travels back first. */
  reverse?: boolean
}

/** The orb's offset (in the path's unit) at `ms` since the drift began. */
export function orbOffset(path: OrbPath, ms: number): { x: number; y: number } {
  const cycle = (ms / path.periodMs) % 2
  let f = cycle > 1 ? 2 - cycle : cycle
  if (path.reverse) f = 1 - f
  return { x: path.dx * f, y: path.dy * f }
}

let holds = 0

/**
 * Keeps the orbs where they are until the answered function is called: without a GPU each step of
 * theirs repaints the whole window, one long frame in the middle of something that moves at frame
 * rate (a streamed answer, a canvas view being panned). Their time runs on meanwhile, so they land
 * where it says once let go; they do not follow the pointer meanwhile either (see `driftHeld`).
 */
export function holdDrift(): () => void {
  holds++
  let released = false
  return () => {
    if (released) return
    released = true
    holds--
  }
}

/** Whether something holds the orbs where they are. */
export function driftHeld(): boolean {
  return holds > 0
}

const TYPING_QUIET_MS = 2_500

function editable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target.isContentEditable
}

/**
 * Holds the orbs while the user types in a field of `doc`, until no key has come for 2.5 s: without
 * a GPU a step of theirs repaints the whole window, a frame several times a key's own in the
 * middle of the typing. Answers the function that stops watching (and lets go).
 */
export function holdDriftWhileTyping(doc: Document = document): () => void {
  let release: (() => void) | null = null
  let timer: ReturnType<typeof setTimeout> | null = null
  const letGo = () => {
    if (timer) clearTimeout(timer)
    timer = null
    release?.()
    release = null
  }
  const onKey = (event: KeyboardEvent) => {
    if (!editable(event.target)) return
    release ??= holdDrift()
    if (timer) clearTimeout(timer)
    timer = setTimeout(letGo, TYPING_QUIET_MS)
  }
  doc.addEventListener('keydown', onKey, true)
  return () => {
    doc.removeEventListener('keydown', onKey, true)
    letGo()
  }
}

/**
 * Moves each element along its path on every beat (as `translate`, in vmax), or on every
 * `everyBeats`th, unless the user asks for reduced motion: then the orbs rest where they are.
 * `onPlace` runs whenever they are placed, for what should move in the same frame.
 * Answers the function that stops it.
 */
export function startDrift(
  items: { el: HTMLElement; path: OrbPath }[],
  now: () => number = () => performance.now(),
  everyBeats = 1,
  onPlace?: () => void,
): () => void {
  const reduced = typeof matchMedia === 'function' ? matchMedia('(prefers-reduced-motion: reduce)') : null
  const start = now()
  let stopBeat: (() => void) | null = null
  const place = () => {
    const t = now() - start
    for (const { el, path } of items) {
      const o = orbOffset(path, t)
      el.style.translate = `${o.x.toFixed(3)}vmax ${o.y.toFixed(3)}vmax`
    }
    onPlace?.()
  }
  const follow = () => {
    if (reduced?.matches) {
      stopBeat?.()
      stopBeat = null
    } else if (!stopBeat) {
      place()
      let beats = 0
      stopBeat = onBeat(() => {
        if (++beats % everyBeats === 0 && holds === 0) place()
      })
    }
  }
  follow()
  reduced?.addEventListener?.('change', follow)
  return () => {
    reduced?.removeEventListener?.('change', follow)
    stopBeat?.()
    stopBeat = null
  }
}
