import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { fakeCommands, type FakeCommands } from './testing'
import FeedbackHost from '../feedback/FeedbackHost.vue'
import { createFeedbackStore } from '../feedback/store'
import NoticesHost from '../notices/NoticesHost.vue'
import { createNoticesStore } from '../notices/store'

let fake: FakeCommands | null = null
let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  fake?.restore()
  fake = null
  document.body.innerHTML = ''
})

// Each panel over the page, opened, with the state that says it is open and a way to follow its closing.
const panels = [
  {
    name: '反馈',
    open: async () => {
      const store = createFeedbackStore()
      wrapper = mount(FeedbackHost, { props: { store }, attachTo: document.body })
      store.openFeedbackPanel()
      return () => store.panelOpen.value
    },
  },
  {
    name: '通知',
    open: async () => {
      wrapper = mount(NoticesHost, { props: { open: true, store: createNoticesStore() }, attachTo: document.body })
      return () => wrapper!.emitted('close') === undefined
    },
  },
]

describe('a click on the backdrop of a panel over the page', () => {
  it.each(panels)('$name: over another sidebar item, the panel closes and the item acts at once; over its own entry it only closes', async ({ name, open }) => {
    fake = fakeCommands({ catalog_has_remote: () => false, feedback_ready: () => ({ ok: false }), account_get: () => ({}) })
    const sidebar = document.createElement('nav')
    sidebar.className = 'sidebar'
    const pressed: string[] = []
    for (const label of ['素材', name]) {
      const button = document.createElement('button')
      button.setAttribute('aria-label', label)
      button.addEventListener('click', () => pressed.push(label))
      sidebar.append(button)
    }
    document.body.append(sidebar)
    // The backdrop covers the sidebar: what lies under the click's point, top first.
    const under = (label: string) =>
      Object.defineProperty(document, 'elementsFromPoint', {
        configurable: true,
        value: () => [document.querySelector('.notice-backdrop')!, sidebar.querySelector(`[aria-label="${label}"]`)!, sidebar, document.body],
      })
    for (const [label, acts] of [['素材', true], [name, false]] as const) {
      pressed.length = 0
      const isOpen = await open()
      await flushPromises()
      under(label)
      document.querySelector<HTMLElement>('.notice-backdrop')!.click()
      await flushPromises()
      expect([isOpen(), pressed]).toEqual([false, acts ? [label] : []])
      wrapper!.unmount()
      wrapper = null
    }
    delete (document as { elementsFromPoint?: unknown }).elementsFromPoint
  })
})
