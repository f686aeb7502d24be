import { describe, expect, it } from 'vitest'
import { createNavigation } from './navigation'
import { foldSidebar, unfoldSidebar } from './pages'

describe('navigation', () => {
  it('keeps a start mode only for the generate page', () => {
    const nav = createNavigation()
    expect(nav.page.value).toBe('home')
    nav.goPage('generate', 'canvas')
    expect([nav.page.value, nav.startMode.value]).toEqual(['generate', 'canvas'])
    nav.goPage('chat', 'grid')
    expect([nav.page.value, nav.startMode.value]).toEqual(['chat', null])
    nav.goPage('generate')
    expect(nav.startMode.value).toBeNull()
    nav.goPage('nowhere' as never)
    expect(nav.page.value).toBe('generate')
  })

  it('the brand goes home, or renews home when it is shown', () => {
    const nav = createNavigation()
    nav.goHome()
    expect(nav.homeVersion.value).toBe(1)
    nav.goPage('generate', 'studio')
    nav.goHome()
    expect([nav.page.value, nav.startMode.value, nav.homeVersion.value]).toEqual(['home', null, 1])
  })

  it('folds and unfolds the sidebar one step at a time', () => {
    expect(foldSidebar('expanded')).toBe('icons')
    expect(foldSidebar('icons')).toBe('hidden')
    expect(foldSidebar('hidden')).toBe('hidden')
    expect(unfoldSidebar('hidden')).toBe('icons')
    expect(unfoldSidebar('icons')).toBe('expanded')
    expect(unfoldSidebar('expanded')).toBe('expanded')
  })
})
