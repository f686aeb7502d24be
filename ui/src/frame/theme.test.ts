import { afterEach, describe, expect, it, vi } from 'vitest'
import { applyTheme, easeAt, parseThemeDuration, parseThemeEasing, revealRadius, SWITCHING_CLASS } from './theme'

describe('theme timing', () => {
  it.each([
    ['520ms', 520],
    [' 300ms ', 300],
    ['0.4s', 400],
    ['1S', 1000],
    ['0ms', 0],
    ['-5ms', 520],
    ['300', 520],
    ['fast', 520],
    ['', 520],
    [null, 520],
  ])('duration %j is %s ms', (value, ms) => {
    expect(parseThemeDuration(value)).toBe(ms)
  })

  it.each([
    ['cubic-bezier(0.1, 0.2, 0.3, 0.4)', [0.1, 0.2, 0.3, 0.4]],
    ['CUBIC-BEZIER(.25,.1,.25,1)', [0.25, 0.1, 0.25, 1]],
    ['ease-in-out', [0.45, 0, 0.15, 1]],
    ['cubic-bezier(0.1, 0.2, 0.3)', [0.45, 0, 0.15, 1]],
    ['', [0.45, 0, 0.15, 1]],
  ])('easing %j', (value, curve) => {
    expect(parseThemeEasing(value)).toEqual(curve)
  })

  it('evaluates the curve by bisection', () => {
    const linear = [0, 0, 1, 1] as const
    expect(easeAt(linear, 0)).toBe(0)
    expect(easeAt(linear, 1)).toBe(1)
    expect(easeAt(linear, 0.5)).toBeCloseTo(0.5, 2)
    const curve = [0.45, 0, 0.15, 1] as const
    let last = 0
    for (let x = 0.05; x < 1; x += 0.05) {
      const y = easeAt(curve, x)
      expect(y).toBeGreaterThanOrEqual(last)
      last = y
    }
    expect(easeAt(curve, 0.2)).toBeLessThan(0.2) // slow start
    expect(easeAt(curve, 0.8)).toBeGreaterThan(0.8) // soft landing
  })

  it('reaches the farthest corner', () => {
    expect(revealRadius({ x: 0, y: 0 }, 300, 400)).toBe(524)
    expect(revealRadius({ x: 300, y: 400 }, 300, 400)).toBe(524)
    expect(revealRadius({ x: 150, y: 200 }, 300, 400)).toBe(274)
  })
})

describe('applyTheme', () => {
  const root = document.documentElement
  afterEach(() => {
    vi.useRealTimers()
    root.className = ''
  })

  it('sets one class of the two at once without animation', () => {
    applyTheme('dark')
    expect([...root.classList]).toEqual(['dark'])
    applyTheme('light', { animate: false })
    expect([...root.classList]).toEqual(['light'])
  })

  it('cross-fades for 520 ms when animated without an origin', () => {
    vi.useFakeTimers()
    applyTheme('dark', { animate: true })
    expect(root.classList.contains(SWITCHING_CLASS)).toBe(true)
    expect(root.classList.contains('dark')).toBe(true)
    vi.advanceTimersByTime(519)
    expect(root.classList.contains(SWITCHING_CLASS)).toBe(true)
    vi.advanceTimersByTime(1)
    expect(root.classList.contains(SWITCHING_CLASS)).toBe(false)
  })

  it('a new switch cancels the pending end of the previous one', () => {
    vi.useFakeTimers()
    applyTheme('dark', { animate: true })
    vi.advanceTimersByTime(400)
    applyTheme('light', { animate: false })
    expect(root.classList.contains(SWITCHING_CLASS)).toBe(false)
    expect(root.classList.contains('light')).toBe(true)
  })

  it('switches at once when no 2D context can be had for the reveal', () => {
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null)
    applyTheme('dark', { animate: true, origin: { x: 10, y: 10 } })
    expect(root.classList.contains('dark')).toBe(true)
    expect(document.querySelector('.theme-reveal-veil')).toBeNull()
    expect(root.classList.contains('is-theme-revealing')).toBe(false)
  })

  it('lays a veil for the reveal and removes it when done or replaced', () => {
    const frames: FrameRequestCallback[] = []
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb))
    vi.stubGlobal('cancelAnimationFrame', () => {})
    const ops: string[] = []
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue({
      setTransform() {},
      clearRect() {},
      fillRect() {},
      beginPath() {},
      arc: (_x: number, _y: number, r: number) => ops.push(`arc ${Math.round(r)}`),
      fill() {},
      set globalCompositeOperation(_v: string) {},
      set fillStyle(_v: string) {},
    } as unknown as CanvasRenderingContext2D)
    const start = performance.now()
    applyTheme('dark', { animate: true, origin: { x: 0, y: 0 } })
    expect(document.querySelectorAll('.theme-reveal-veil')).toHaveLength(1)
    expect(root.classList.contains('is-theme-revealing')).toBe(true)
    expect(root.classList.contains('dark')).toBe(true)

    frames.shift()!(start + 10_000) // past the end: full radius, then done
    expect(ops.at(-1)).toBe(`arc ${Math.round(revealRadius({ x: 0, y: 0 }, innerWidth, innerHeight))}`)
    expect(document.querySelector('.theme-reveal-veil')).toBeNull()
    expect(root.classList.contains('is-theme-revealing')).toBe(false)

    applyTheme('light', { animate: true, origin: { x: 5, y: 5 } })
    applyTheme('dark', { animate: true, origin: { x: 5, y: 5 } })
    expect(document.querySelectorAll('.theme-reveal-veil')).toHaveLength(1)
    applyTheme('light')
    expect(document.querySelector('.theme-reveal-veil')).toBeNull()
    expect(root.classList.contains('is-theme-revealing')).toBe(false)
  })
})
