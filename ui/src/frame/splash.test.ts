import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { hideBootSplash } from './splash'

describe('boot splash', () => {
  beforeEach(() => {
    document.body.innerHTML = '<div id="app-boot"></div>'
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] })
  })
  afterEach(() => {
    vi.useRealTimers()
    document.documentElement.className = ''
  })

  it('stays at least 720 ms after the page started, then fades and goes', () => {
    vi.advanceTimersByTime(100)
    hideBootSplash()
    hideBootSplash() // a second call changes nothing
    const el = document.getElementById('app-boot')!
    vi.advanceTimersByTime(619)
    expect(el.classList.contains('is-done')).toBe(false)
    vi.advanceTimersByTime(1)
    expect(el.classList.contains('is-done')).toBe(true)
    expect(el.style.background).toMatch(/#f2f2f7|rgb\(242, 242, 247\)/)
    vi.advanceTimersByTime(400)
    expect(document.getElementById('app-boot')).toBeNull()
  })

  it('goes at once late in the start, in the dark theme colour, when its fade ends', () => {
    vi.advanceTimersByTime(2000)
    document.documentElement.classList.add('dark')
    hideBootSplash()
    vi.advanceTimersByTime(0)
    const el = document.getElementById('app-boot')!
    expect(el.classList.contains('is-done')).toBe(true)
    expect(el.style.background).toMatch(/#000|rgb\(0, 0, 0\)/)
    el.dispatchEvent(new Event('transitionend'))
    expect(document.getElementById('app-boot')).toBeNull()
  })

  it('does nothing without the element', () => {
    document.body.innerHTML = ''
    expect(() => hideBootSplash()).not.toThrow()
  })
})
