import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { BEAT_MS, beating, holdDrift, holdDriftWhileTyping, onBeat, orbOffset, startDrift } from './pulse'

let visibility: DocumentVisibilityState = 'visible'
const stops: (() => void)[] = []

function setVisibility(state: DocumentVisibilityState): void {
  visibility = state
  document.dispatchEvent(new Event('visibilitychange'))
}

/** A prefers-reduced-motion query the test can flip. */
function fakeReducedMotion(initially: boolean) {
  const handlers = new Set<() => void>()
  const query = {
    matches: initially,
    addEventListener: (_: string, h: () => void) => handlers.add(h),
    removeEventListener: (_: string, h: () => void) => handlers.delete(h),
  }
  vi.stubGlobal('matchMedia', () => query)
  return {
    set(on: boolean) {
      query.matches = on
      for (const h of handlers) h()
    },
    listeners: () => handlers.size,
  }
}

beforeEach(() => {
  vi.useFakeTimers()
  visibility = 'visible'
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility)
})

afterEach(() => {
  for (const stop of stops.splice(0)) stop()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('the shared beat', () => {
  it('runs one timer only while someone listens and the window is visible', () => {
    expect(beating()).toBe(false)
    const a: number[] = []
    const b: number[] = []
    const stopA = onBeat((n) => a.push(n))
    stops.push(onBeat((n) => b.push(n)))
    expect(vi.getTimerCount()).toBe(1)
    vi.advanceTimersByTime(BEAT_MS * 2)
    // Both hear the same beats, so what they change lands in one frame.
    expect(a).toEqual(b)
    expect(a).toHaveLength(2)

    setVisibility('hidden')
    expect(beating()).toBe(false)
    expect(vi.getTimerCount()).toBe(0)
    vi.advanceTimersByTime(BEAT_MS * 10)
    expect(a).toHaveLength(2)

    setVisibility('visible')
    vi.advanceTimersByTime(BEAT_MS)
    expect(a).toHaveLength(3)

    stopA()
    vi.advanceTimersByTime(BEAT_MS)
    expect(a).toHaveLength(3)
    expect(b).toHaveLength(4)
    stops.pop()!()
    expect(beating()).toBe(false)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('starts no timer for a listener added while the window is hidden, until it is shown', () => {
    setVisibility('hidden')
    const heard: number[] = []
    stops.push(onBeat((n) => heard.push(n)))
    expect(beating()).toBe(false)
    setVisibility('visible')
    vi.advanceTimersByTime(BEAT_MS)
    expect(heard).toHaveLength(1)
  })
})

describe('orbOffset', () => {
  const path = { dx: 8, dy: 6, periodMs: 40_000 }
  it.each([
    [0, false, 0, 0],
    [10_000, false, 2, 1.5],
    [40_000, false, 8, 6],
    [60_000, false, 4, 3],
    [80_000, false, 0, 0],
    [90_000, false, 2, 1.5],
    [0, true, 8, 6],
    [40_000, true, 0, 0],
  ])('at %i ms (reverse %s) is (%d, %d)', (ms, reverse, x, y) => {
    const o = orbOffset({ ...path, reverse }, ms)
    expect(o.x).toBeCloseTo(x, 9)
    expect(o.y).toBeCloseTo(y, 9)
  })
})

describe('startDrift', () => {
  it('moves the orbs on the beat and leaves them still under reduced motion', () => {
    const motion = fakeReducedMotion(false)
    let now = 0
    const el = document.createElement('div')
    const stop = startDrift([{ el, path: { dx: 8, dy: 6, periodMs: 40_000 } }], () => now)
    expect(el.style.translate).toBe('0.000vmax 0.000vmax')
    now = 10_000
    vi.advanceTimersByTime(BEAT_MS)
    expect(el.style.translate).toBe('2.000vmax 1.500vmax')

    motion.set(true)
    expect(beating()).toBe(false)
    now = 20_000
    vi.advanceTimersByTime(BEAT_MS * 4)
    expect(el.style.translate).toBe('2.000vmax 1.500vmax')

    motion.set(false)
    vi.advanceTimersByTime(BEAT_MS)
    expect(el.style.translate).toBe('4.000vmax 3.000vmax')
    stop()
    expect(beating()).toBe(false)
    expect(motion.listeners()).toBe(0)
  })

  it('steps only on every nth beat when asked to, landing where the time says', () => {
    fakeReducedMotion(false)
    let now = 0
    const el = document.createElement('div')
    stops.push(startDrift([{ el, path: { dx: 8, dy: 6, periodMs: 40_000 } }], () => now, 4))
    const seen: string[] = []
    for (let i = 1; i <= 8; i++) {
      now = i * 1_000
      vi.advanceTimersByTime(BEAT_MS)
      seen.push(el.style.translate)
    }
    // Beats 1 to 3 leave the start in place; beat 4 jumps to where the 4 s mark puts the orb.
    expect(seen.slice(0, 3)).toEqual(['0.000vmax 0.000vmax', '0.000vmax 0.000vmax', '0.000vmax 0.000vmax'])
    expect(seen[3]).toBe('0.800vmax 0.600vmax')
    expect(new Set(seen.slice(4, 7))).toEqual(new Set(['0.800vmax 0.600vmax']))
    expect(seen[7]).toBe('1.600vmax 1.200vmax')
  })

  it('rests while any hold lasts, and lands where the time says once the last is let go', () => {
    fakeReducedMotion(false)
    let now = 0
    const el = document.createElement('div')
    stops.push(startDrift([{ el, path: { dx: 8, dy: 6, periodMs: 40_000 } }], () => now))
    const first = holdDrift()
    const second = holdDrift()
    now = 10_000
    vi.advanceTimersByTime(BEAT_MS)
    expect(el.style.translate).toBe('0.000vmax 0.000vmax')
    first()
    first() // letting go twice counts once
    vi.advanceTimersByTime(BEAT_MS)
    expect(el.style.translate).toBe('0.000vmax 0.000vmax')
    second()
    now = 20_000
    vi.advanceTimersByTime(BEAT_MS)
    expect(el.style.translate).toBe('4.000vmax 3.000vmax')
  })

  it('starts no timer at all when reduced motion is asked for from the start', () => {
    fakeReducedMotion(true)
    const el = document.createElement('div')
    stops.push(startDrift([{ el, path: { dx: 8, dy: 6, periodMs: 40_000 } }]))
    expect(vi.getTimerCount()).toBe(0)
    expect(el.style.translate).toBe('')
  })

  it('calls back whenever it places the orbs, and only then', () => {
    fakeReducedMotion(false)
    let now = 0
    const el = document.createElement('div')
    const placed: string[] = []
    stops.push(startDrift([{ el, path: { dx: 8, dy: 6, periodMs: 40_000 } }], () => now, 2, () => placed.push(el.style.translate)))
    expect(placed).toEqual(['0.000vmax 0.000vmax'])
    now = 10_000
    vi.advanceTimersByTime(BEAT_MS)
    expect(placed).toHaveLength(1)
    vi.advanceTimersByTime(BEAT_MS)
    expect(placed).toEqual(['0.000vmax 0.000vmax', '2.000vmax 1.500vmax'])
    const release = holdDrift()
    vi.advanceTimersByTime(BEAT_MS * 4)
    expect(placed).toHaveLength(2)
    release()
  })
})

describe('holdDriftWhileTyping', () => {
  const cases: { what: string; target: () => HTMLElement; holds: boolean }[] = [
    { what: 'a text field', target: () => document.createElement('input'), holds: true },
    { what: 'a text area', target: () => document.createElement('textarea'), holds: true },
    {
      what: 'an editable element',
      target: () => {
        const div = document.createElement('div')
        div.contentEditable = 'true'
        // jsdom does not derive it from the attribute.
        Object.defineProperty(div, 'isContentEditable', { value: true })
        return div
      },
      holds: true,
    },
    { what: 'a button', target: () => document.createElement('button'), holds: false },
  ]
  it.each(cases)('keys typed in $what hold the orbs: $holds', ({ target, holds }) => {
    fakeReducedMotion(false)
    let now = 0
    const el = document.createElement('div')
    stops.push(startDrift([{ el, path: { dx: 8, dy: 6, periodMs: 40_000 } }], () => now))
    const field = target()
    document.body.append(field)
    const stopWatching = holdDriftWhileTyping()
    stops.push(() => field.remove())
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', bubbles: true }))
    now = 10_000
    vi.advanceTimersByTime(BEAT_MS)
    expect(el.style.translate).toBe(holds ? '0.000vmax 0.000vmax' : '2.000vmax 1.500vmax')
    stopWatching()
  })

  it('lets go 2.5 s after the last key, and at once when it stops watching', () => {
    fakeReducedMotion(false)
    let now = 0
    const el = document.createElement('div')
    stops.push(startDrift([{ el, path: { dx: 8, dy: 6, periodMs: 40_000 } }], () => now))
    const field = document.createElement('input')
    document.body.append(field)
    stops.push(() => field.remove())
    const stopWatching = holdDriftWhileTyping()
    for (let i = 1; i <= 8; i++) {
      field.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', bubbles: true }))
      now = i * 1_000
      vi.advanceTimersByTime(BEAT_MS)
    }
    expect(el.style.translate).toBe('0.000vmax 0.000vmax')
    now = 20_000
    vi.advanceTimersByTime(2_500)
    expect(el.style.translate).toBe('4.000vmax 3.000vmax')

    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', bubbles: true }))
    now = 30_000
    vi.advanceTimersByTime(BEAT_MS)
    expect(el.style.translate).toBe('4.000vmax 3.000vmax')
    stopWatching()
    vi.advanceTimersByTime(BEAT_MS)
    expect(el.style.translate).toBe('6.000vmax 4.500vmax')
  })
})
