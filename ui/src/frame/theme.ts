import type { Theme } from '../appearance'

// The theme lives in two classes of the root element ("dark" / "light"). A switch from the theme
// button is revealed as a circle growing from the button; other animated switches cross-fade.

export const DEFAULT_THEME_DURATION_MS = 520
export const DEFAULT_THEME_EASING: readonly [number, number, number, number] = [0.45, 0, 0.15, 1]
export const REVEAL_VEIL_CLASS = 'theme-reveal-veil'
export const REVEALING_CLASS = 'is-theme-revealing'
export const SWITCHING_CLASS = 'is-theme-switching'

export interface ApplyThemeOptions {
  animate?: boolean
  origin?: { x: number; y: number } | null
}

/** "--duration-theme" in ms or seconds; missing, negative or invalid gives 520 ms. */
export function parseThemeDuration(value: string | null | undefined): number {
  const m = /^\s*(-?\d*\.?\d+)\s*(ms|s)\s*$/i.exec(value ?? '')
  if (!m) return DEFAULT_THEME_DURATION_MS
  const n = Number(m[1]) * (m[2]!.toLowerCase() === 's' ? 1000 : 1)
  return Number.isFinite(n) && n >= 0 ? n : DEFAULT_THEME_DURATION_MS
}

/** "--ease-theme" as cubic-bezier(x1, y1, x2, y2); missing or unparsable gives the default curve. */
export function parseThemeEasing(value: string | null | undefined): [number, number, number, number] {
  const num = '\\s*(-?\\d*\\.?\\d+(?:e[-+]?\\d+)?)\\s*'
  const m = new RegExp(`^\\s*cubic-bezier\\(${num},${num},${num},${num}\\)\\s*$`, 'i').exec(value ?? '')
  if (!m) return [...DEFAULT_THEME_EASING]
  const v = [m[1], m[2], m[3], m[4]].map(Number) as [number, number, number, number]
  return v.every(Number.isFinite) ? v : [...DEFAULT_THEME_EASING]
}

function bezier(t: number, p1: number, p2: number): number {
  const u = 1 - t
  return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t
}

/** The curve's y at the elapsed fraction x: t found by 10 bisection steps on x. */
export function easeAt(curve: readonly [number, number, number, number], x: number): number {
  const [x1, y1, x2, y2] = curve
  if (x <= 0) return 0
  if (x >= 1) return 1
  let lo = 0
  let hi = 1
  for (let i = 0; i < 10; i++) {
    const mid = (lo + hi) / 2
    if (bezier(mid, x1, x2) < x) lo = mid
    else hi = mid
  }
  return bezier((lo + hi) / 2, y1, y2)
}

/** The reveal's final radius: the farthest window corner from the origin, plus 24 px. */
export function revealRadius(origin: { x: number; y: number }, width: number, height: number): number {
  const dx = Math.max(origin.x, width - origin.x)
  const dy = Math.max(origin.y, height - origin.y)
  return Math.hypot(dx, dy) + 24
}

let switchTimer: ReturnType<typeof setTimeout> | null = null
let revealNumber = 0
let stopReveal: (() => void) | null = null

function root(): HTMLElement {
  return document.documentElement
}

function setThemeClasses(theme: Theme): void {
  root().classList.toggle('dark', theme === 'dark')
  root().classList.toggle('light', theme === 'light')
}

export function currentThemeClass(): Theme {
  return root().classList.contains('dark') ? 'dark' : 'light'
}

function reveal(theme: Theme, origin: { x: number; y: number }): void {
  const style = getComputedStyle(root())
  const oldBackground = style.getPropertyValue('--background').trim() || '#f2f2f7'
  const duration = parseThemeDuration(style.getPropertyValue('--duration-theme'))
  const curve = parseThemeEasing(style.getPropertyValue('--ease-theme'))

  stopReveal?.()
  const number = ++revealNumber

  const width = window.innerWidth
  const height = window.innerHeight
  const ratio = Math.min(2, window.devicePixelRatio || 1)
  const veil = document.createElement('canvas')
  veil.className = REVEAL_VEIL_CLASS
  veil.width = Math.max(1, Math.round(width * ratio))
  veil.height = Math.max(1, Math.round(height * ratio))
  veil.setAttribute('aria-hidden', 'true')
  Object.assign(veil.style, {
    position: 'fixed',
    inset: '0',
    width: `${width}px`,
    height: `${height}px`,
    zIndex: '2147483647',
    pointerEvents: 'none',
  })
  let ctx: CanvasRenderingContext2D | null = null
  try {
    ctx = veil.getContext('2d')
  } catch {
    ctx = null
  }
  if (!ctx) {
    setThemeClasses(theme)
    return
  }
  const paint = (radius: number) => {
    ctx!.setTransform(ratio, 0, 0, ratio, 0, 0)
    ctx!.globalCompositeOperation = 'source-over'
    ctx!.clearRect(0, 0, width, height)
    ctx!.fillStyle = oldBackground
    ctx!.fillRect(0, 0, width, height)
    if (radius > 0) {
      ctx!.globalCompositeOperation = 'destination-out'
      ctx!.beginPath()
      ctx!.arc(origin.x, origin.y, radius, 0, Math.PI * 2)
      ctx!.fill()
    }
  }
  paint(0)
  document.body.appendChild(veil)
  root().classList.add(REVEALING_CLASS)
  setThemeClasses(theme)

  const maxRadius = revealRadius(origin, width, height)
  const start = performance.now()
  let frame = 0
  const finish = () => {
    cancelAnimationFrame(frame)
    veil.remove()
    if (revealNumber === number) root().classList.remove(REVEALING_CLASS)
    if (stopReveal === finish) stopReveal = null
  }
  stopReveal = finish
  const step = (now: number) => {
    if (revealNumber !== number) {
      finish()
      return
    }
    const fraction = duration <= 0 ? 1 : Math.min(1, (now - start) / duration)
    const p = easeAt(curve, fraction)
    paint(p * maxRadius)
    if (fraction >= 1) finish()
    else frame = requestAnimationFrame(step)
  }
  frame = requestAnimationFrame(step)
}

export function applyTheme(theme: Theme, options: ApplyThemeOptions = {}): void {
  if (switchTimer !== null) {
    clearTimeout(switchTimer)
    switchTimer = null
  }
  root().classList.remove(SWITCHING_CLASS)

  if (!options.animate) {
    stopReveal?.()
    setThemeClasses(theme)
    return
  }
  if (options.origin) {
    reveal(theme, options.origin)
    return
  }
  root().classList.add(SWITCHING_CLASS)
  setThemeClasses(theme)
  switchTimer = setTimeout(() => {
    switchTimer = null
    root().classList.remove(SWITCHING_CLASS)
  }, DEFAULT_THEME_DURATION_MS)
}
