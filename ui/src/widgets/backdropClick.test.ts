import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { fakeCommands, type FakeCommands } from '../frame/testing'
import FeedbackHost from '../feedback/FeedbackHost.vue'
import { createFeedbackStore } from '../feedback/store'
import NoticesHost from '../notices/NoticesHost.vue'
import { createNoticesStore } from '../notices/store'
import WorkflowOverlay from './WorkflowOverlay.vue'

let fake: FakeCommands | null = null
let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  fake?.restore()
  fake = null
  document.body.innerHTML = ''
})

// Each panel over the page, opened, with the state that says it is open and a way to follow its
// closing; `own` names its own entry in the sidebar, which only closes it.
const panels = [
  {
    name: '反馈',
    own: '反馈',
    backdrop: '.notice-backdrop',
    open: async () => {
      const store = createFeedbackStore()
      wrapper = mount(FeedbackHost, { props: { store }, attachTo: document.body })
      store.openFeedbackPanel()
      return () => store.panelOpen.value
    },
  },
  {
    name: '通知',
    own: '通知',
    backdrop: '.notice-backdrop',
    open: async () => {
      wrapper = mount(NoticesHost, { props: { open: true, store: createNoticesStore() }, attachTo: document.body })
      return () => wrapper!.emitted('close') === undefined
    },
  },
  {
    name: 'a dialog (素材\'s 改名)',
    own: null,
    backdrop: '.overlay-backdrop',
    open: async () => {
      wrapper = mount(WorkflowOverlay, { props: { open: true, title: '改名', hideDone: true }, attachTo: document.body })
      return () => wrapper!.emitted('close') === undefined
    },
  },
]

describe('a click on the backdrop of a panel over the page', () => {
  it.each(panels)('$name: over another sidebar item, the panel closes and the item acts at once; over its own entry it only closes', async ({ own, backdrop, open }) => {
    fake = fakeCommands({ catalog_has_remote: () => false, feedback_ready: () => ({ ok: false }), account_get: () => ({}) })
    const sidebar = document.createElement('nav')
    sidebar.className = 'sidebar'
    const pressed: string[] = []
    for (const label of ['素材', own ?? '反馈']) {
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
        value: () => [document.querySelector(backdrop)!, sidebar.querySelector(`[aria-label="${label}"]`)!, sidebar, document.body],
      })
    const cases: [string, boolean][] = own ? [['素材', true], [own, false]] : [['素材', true], ['反馈', true]]
    for (const [label, acts] of cases) {
      pressed.length = 0
      const isOpen = await open()
      await flushPromises()
      under(label)
      document.querySelector<HTMLElement>(backdrop)!.click()
      await flushPromises()
      expect([isOpen(), pressed]).toEqual([false, acts ? [label] : []])
      wrapper!.unmount()
      wrapper = null
    }
    delete (document as { elementsFromPoint?: unknown }).elementsFromPoint
  })
})
