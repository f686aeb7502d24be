import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h, ref } from 'vue'
import App from './App.vue'
import { dispatchMessage } from './bridge'
import { createWiring, type FrameWiring } from './frame/wiring'
import { fakeCommands, type FakeCommands } from './frame/testing'
import { beating, holdDrift } from './frame/pulse'

let fake: FakeCommands
let wrapper: VueWrapper | null = null
let seq = 0

function pushEvent(event: string, payload: unknown): void {
  dispatchMessage({ seq: ++seq, type: 'event', event, payload })
}

/** A page that counts how often it was created. */
function countingPage(name: string, counts: Record<string, number>) {
  return defineComponent({
    name,
    props: { startMode: { type: String, default: null } },
    setup(props) {
      counts[name] = (counts[name] ?? 0) + 1
      return () => h('div', { class: 'test-page', 'data-name': name }, `${name}:${props.startMode ?? ''}`)
    },
  })
}

async function boot(wiring: FrameWiring = createWiring()): Promise<VueWrapper> {
  wrapper = mount(App, { props: { wiring }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

beforeEach(() => {
  document.body.innerHTML = '<div id="app-boot"></div>'
  fake = fakeCommands({ app_version: () => 'v0.1.3', window_is_maximized: () => false })
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  fake.restore()
  vi.useRealTimers()
  document.documentElement.className = ''
})

describe('App start-up', () => {
  it('applies the stored theme and sidebar, the shelf setting and the version', async () => {
    fake.docs.set('appearance.json', { theme: 'dark', sidebar: 'icons', shelfEnabled: false })
    const setShelfEnabled = vi.fn()
    const w = await boot(createWiring({ setShelfEnabled }))
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    expect(w.find('nav.sidebar').classes()).toContain('is-icons')
    expect(setShelfEnabled).toHaveBeenCalledWith(false)
    await w.setProps({ wiring: createWiring({ setShelfEnabled }) })
    w.find('nav.sidebar').find('[aria-label="展开菜单"]').trigger('click')
    await flushPromises()
    expect(w.find('.sidebar-brand-version').text()).toBe('v0.1.3 beta')
  })

  it('leaves the stored appearance unwritten when nothing changes after start-up', async () => {
    vi.useFakeTimers()
    fake.docs.set('appearance.json', { theme: 'dark', sidebar: 'hidden' })
    await boot()
    vi.advanceTimersByTime(5000)
    await flushPromises()
    expect(fake.callsOf('write_data_json')).toHaveLength(0)
  })

  it('names the toast area "通知", with no English shortcut hint', async () => {
    await boot()
    const area = document.querySelector('section[aria-live]')!
    expect(area.getAttribute('aria-label')!.trim()).toBe('通知')
  })

  it('starts no work before the agreement gate opens, then stops it on unmount', async () => {
    const log: string[] = []
    const service = (name: string) => ({ start: () => log.push(`start ${name}`), stop: () => log.push(`stop ${name}`) })
    let openGate!: () => void
    const gate = vi.fn(() => new Promise<void>((resolve) => (openGate = resolve)))
    const dialogOpen = ref(true)
    const w = await boot(
      createWiring({
        agreement: { gate, dialogOpen, host: defineComponent({ render: () => h('div', { class: 'agreement-host' }) }) },
        services: { lan: service('lan'), catalog: service('catalog') },
      }),
    )
    expect(gate).toHaveBeenCalledOnce()
    expect(log).toEqual([])
    // The frame stays inert behind the consent dialog, which itself is not.
    expect(w.find('main.app-main').attributes('inert')).toBeDefined()
    expect(w.find('nav.sidebar').attributes('inert')).toBeDefined()
    expect(w.find('.agreement-host').element.closest('[inert]')).toBeNull()

    dialogOpen.value = false
    openGate()
    await flushPromises()
    expect(w.find('main.app-main').attributes('inert')).toBeUndefined()
    expect(log).toEqual(['start catalog', 'start lan'])
    w.unmount()
    wrapper = null
    expect(log).toEqual(['start catalog', 'start lan', 'stop catalog', 'stop lan'])
  })

  it('starts nothing if unmounted before the gate opens', async () => {
    const start = vi.fn()
    let openGate!: () => void
    await boot(
      createWiring({
        agreement: { gate: () => new Promise<void>((r) => (openGate = r)), dialogOpen: ref(true) },
        services: { notices: { start, stop: vi.fn() } },
      }),
    )
    wrapper!.unmount()
    wrapper = null
    openGate()
    await flushPromises()
    expect(start).not.toHaveBeenCalled()
  })

  it('runs the tray quit request and opens only the nearby page on request', async () => {
    const requestQuit = vi.fn()
    const installCloseInterception = vi.fn()
    const w = await boot(createWiring({ quit: { requestQuit, installCloseInterception } }))
    expect(installCloseInterception).toHaveBeenCalledOnce()
    pushEvent('app://quit-requested', null)
    expect(requestQuit).toHaveBeenCalledWith('tray')

    pushEvent('app://open-page', 'account')
    pushEvent('app://open-page', { page: 'nearby' })
    await flushPromises()
    expect(w.find('[data-page="home"]').exists()).toBe(true)
    pushEvent('app://open-page', 'nearby')
    await flushPromises()
    expect(w.find('[data-page="nearby"]').exists()).toBe(true)
    expect(w.find('[data-page="nearby"]').text()).toContain('「邻座」还没有接入')
  })

  it('still works when the appearance and the version cannot be read', async () => {
    fake.handlers.read_data_json = () => {
      throw '读取失败'
    }
    fake.handlers.app_version = () => {
      throw 'Command app_version not found'
    }
    const w = await boot()
    expect(w.find('nav.sidebar').classes()).toContain('is-expanded')
    expect(w.find('.sidebar-brand-version').exists()).toBe(false)
  })
})

describe('App sidebar and pages', () => {
  it('folds twice to hidden, shows icons from the floating button, expands in one step', async () => {
    vi.useFakeTimers()
    const w = await boot()
    const sidebar = () => w.find('nav.sidebar')
    await sidebar().find('[aria-label="收起菜单"]').trigger('click')
    expect(sidebar().classes()).toContain('is-icons')
    await sidebar().find('[aria-label="收起菜单"]').trigger('click')
    expect(sidebar().classes()).toContain('is-hidden')
    expect(sidebar().attributes('aria-hidden')).toBe('true')
    expect(sidebar().attributes('inert')).toBeDefined()
    expect(w.find('[aria-label="显示菜单"]').exists()).toBe(true)

    await w.find('[aria-label="显示菜单"]').trigger('click')
    expect(sidebar().classes()).toContain('is-icons')
    expect(w.find('[aria-label="显示菜单"]').exists()).toBe(false)
    await sidebar().find('[aria-label="展开菜单"]').trigger('click')
    expect(sidebar().classes()).toContain('is-expanded')

    // Saved once, 300 ms after the last change, as a whole document.
    expect(fake.callsOf('write_data_json')).toHaveLength(0)
    vi.advanceTimersByTime(299)
    await flushPromises()
    expect(fake.callsOf('write_data_json')).toHaveLength(0)
    vi.advanceTimersByTime(1)
    await flushPromises()
    expect(fake.callsOf('write_data_json')).toHaveLength(1)
    expect(fake.docs.get('appearance.json')).toMatchObject({ sidebar: 'expanded', theme: 'light', downloadMode: 'ask' })
  })

  it('switches the theme from the sidebar and saves it', async () => {
    vi.useFakeTimers()
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null)
    fake.docs.set('appearance.json', { theme: 'light', chatTools: 'off' })
    const w = await boot()
    const button = w.find('nav.sidebar [aria-label="深色"]')
    expect(button.exists()).toBe(true)
    await button.trigger('click')
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    expect(w.find('nav.sidebar [aria-label="浅色"]').exists()).toBe(true)
    vi.advanceTimersByTime(300)
    await flushPromises()
    expect(fake.docs.get('appearance.json')).toMatchObject({ theme: 'dark', chatTools: 'off' })
  })

  it('keeps the generate page alive, creates others afresh, and renews home from the brand', async () => {
    const counts: Record<string, number> = {}
    const w = await boot(
      createWiring({
        pages: {
          home: countingPage('home', counts),
          generate: countingPage('generate', counts),
          history: countingPage('history', counts),
        },
      }),
    )
    const go = async (label: string) => {
      await w.find(`nav.sidebar [aria-label="${label}"]`).trigger('click')
      await flushPromises()
    }
    expect(counts.home).toBe(1)
    await w.find('nav.sidebar [aria-label="首页"]').trigger('click')
    await flushPromises()
    expect(counts.home).toBe(2)
    await w.find('.title-bar [aria-label="首页"]').trigger('click')
    await flushPromises()
    expect(counts.home).toBe(3)

    await go('生图')
    await go('历史')
    await go('生图')
    await go('历史')
    expect(counts.generate).toBe(1)
    expect(counts.history).toBe(2)
    expect(w.find('nav.sidebar [aria-label="历史"]').attributes('aria-current')).toBe('page')
  })

  it('hands the start mode to the generate page through the pages\' open event', async () => {
    const counts: Record<string, number> = {}
    const Home = defineComponent({
      emits: ['open'],
      setup(_props, { emit }) {
        return () => h('button', { class: 'open-canvas', onClick: () => emit('open', 'generate', 'canvas') }, 'canvas')
      },
    })
    const w = await boot(createWiring({ pages: { home: Home, generate: countingPage('generate', counts) } }))
    await w.find('.open-canvas').trigger('click')
    await flushPromises()
    expect(w.find('[data-name="generate"]').text()).toBe('generate:canvas')
    await w.find('nav.sidebar [aria-label="对话"]').trigger('click')
    await w.find('nav.sidebar [aria-label="生图"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-name="generate"]').text()).toBe('generate:')
  })

  it('moves the sidebar entries into the title bar when the sidebar is hidden', async () => {
    fake.docs.set('appearance.json', { sidebar: 'hidden' })
    const Entry = defineComponent({ render: () => h('button', { class: 'test-entry' }, '通知') })
    const w = await boot(createWiring({ sidebarEntries: [Entry] }))
    expect(w.findAll('.title-bar .test-entry')).toHaveLength(1)
    expect(w.findAll('nav.sidebar .test-entry')).toHaveLength(0)
  })
})

describe('frame behaviour', () => {
  it('keeps drops and the context menu from acting outside text fields', async () => {
    document.body.innerHTML += '<textarea id="t"></textarea><div id="d"></div>'
    await boot()
    const fire = (id: string, type: string) => {
      const e = new Event(type, { bubbles: true, cancelable: true })
      document.getElementById(id)!.dispatchEvent(e)
      return e.defaultPrevented
    }
    expect(fire('d', 'drop')).toBe(true)
    expect(fire('d', 'dragover')).toBe(true)
    expect(fire('d', 'contextmenu')).toBe(true)
    expect(fire('t', 'drop')).toBe(false)
    expect(fire('t', 'contextmenu')).toBe(false)
  })

  it('moves the background with the pointer and resets it on leave', async () => {
    const w = await boot()
    const frame = w.find('.app-frame')
    vi.spyOn(frame.element, 'getBoundingClientRect').mockReturnValue({ left: 0, top: 0, width: 1000, height: 500 } as DOMRect)
    frame.element.dispatchEvent(new MouseEvent('pointermove', { clientX: 1000, clientY: 125, bubbles: true }))
    await flushPromises()
    const style = (w.find('.atmosphere').element as HTMLElement).style
    expect(style.getPropertyValue('--atm-x')).toBe('0.1750')
    expect(style.getPropertyValue('--atm-y')).toBe('-0.0875')
    await frame.trigger('pointerleave')
    expect(style.getPropertyValue('--atm-x')).toBe('0')
    // Only the orbs take the pointer's place: the rest of the page does not restyle with each move.
    expect((frame.element as HTMLElement).style.getPropertyValue('--atm-x')).toBe('')
    // Held (a canvas view being panned), the orbs stay where they are until let go.
    const release = holdDrift()
    frame.element.dispatchEvent(new MouseEvent('pointermove', { clientX: 0, clientY: 0, bubbles: true }))
    await flushPromises()
    expect(style.getPropertyValue('--atm-x')).toBe('0')
    release()
    frame.element.dispatchEvent(new MouseEvent('pointermove', { clientX: 0, clientY: 0, bubbles: true }))
    await flushPromises()
    expect(style.getPropertyValue('--atm-x')).toBe('-0.1750')
  })

  it('drifts the orbs on the shared beat and stops every timer of it while the window is hidden', async () => {
    vi.useFakeTimers()
    let state: DocumentVisibilityState = 'visible'
    const visibility = vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => state)
    const w = await boot()
    const orb = w.find('.orb-a').element as HTMLElement
    const placed = orb.style.translate
    vi.advanceTimersByTime(5000)
    expect(orb.style.translate).not.toBe(placed)
    state = 'hidden'
    document.dispatchEvent(new Event('visibilitychange'))
    const resting = orb.style.translate
    vi.advanceTimersByTime(5000)
    expect(orb.style.translate).toBe(resting)
    state = 'visible'
    document.dispatchEvent(new Event('visibilitychange'))
    vi.advanceTimersByTime(5000)
    expect(orb.style.translate).not.toBe(resting)
    w.unmount()
    wrapper = null
    vi.advanceTimersByTime(5000)
    expect(beating()).toBe(false)
    visibility.mockRestore()
  })

  it('dismisses the boot screen', async () => {
    vi.useFakeTimers()
    await boot()
    vi.advanceTimersByTime(2000)
    expect(document.getElementById('app-boot')).toBeNull()
  })
})
