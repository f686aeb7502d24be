import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { KeepAlive, defineComponent, h, ref } from 'vue'
import ImageLightbox from './ImageLightbox.vue'
import ShownScope from './ShownScope.vue'
import WorkflowOverlay from './WorkflowOverlay.vue'
import { dismissOnOutside } from './dismiss'
import { provideShown, useShownListener } from './shown'

// A page the frame keeps alive, with a tab it keeps while another is chosen; the tab holds a dialog,
// a picture viewer, a pop-up and a window key listener.
const page = ref<'page' | 'other'>('page')
const tabShown = ref(true)
const state = { dialog: true, viewer: true, popup: true, keys: 0 }
let wrapper: VueWrapper | null = null

const TabContent = defineComponent({
  setup() {
    const dialog = ref(true)
    const viewer = ref(true)
    const popup = ref(true)
    dismissOnOutside(popup, () => [], () => {
      popup.value = false
      state.popup = false
    })
    useShownListener('keydown', () => state.keys++)
    return () => [
      h(WorkflowOverlay, { open: dialog.value, title: '对话框', onClose: () => ((dialog.value = false), (state.dialog = false)) }),
      h(ImageLightbox, { open: viewer.value, src: 'data:image/png;base64,AA==', onClose: () => ((viewer.value = false), (state.viewer = false)) }),
    ]
  },
})
const Page = defineComponent({
  name: 'Page',
  setup() {
    provideShown()
    return () => h('div', [h(ShownScope, { shown: tabShown.value }, () => h(TabContent))])
  },
})
const Other = defineComponent({ name: 'Other', render: () => h('div', 'other') })

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.documentElement.className = ''
  document.body.innerHTML = ''
})

const press = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', ctrlKey: true }))

describe('a part of the window out of sight', () => {
  it.each([
    ['its tab is left', (): void => void (tabShown.value = false), (): void => void (tabShown.value = true)],
    ['its page is left', (): void => void (page.value = 'other'), (): void => void (page.value = 'page')],
  ])('when %s, closes its dialog, viewer and pop-up and hears no keys until shown again', async (_, hide, show) => {
    page.value = 'page'
    tabShown.value = true
    Object.assign(state, { dialog: true, viewer: true, popup: true, keys: 0 })
    wrapper = mount(defineComponent({ render: () => h(KeepAlive, null, [h(page.value === 'page' ? Page : Other, { key: page.value })]) }), {
      attachTo: document.body,
    })
    await flushPromises()
    press()
    expect(state).toEqual({ dialog: true, viewer: true, popup: true, keys: 1 })
    expect(document.documentElement.classList.contains('is-lightbox-open')).toBe(true)

    hide()
    await flushPromises()
    press()
    expect(state).toEqual({ dialog: false, viewer: false, popup: false, keys: 1 })
    expect(document.querySelector('[role="dialog"]')).toBeNull()
    expect(document.documentElement.classList.contains('is-lightbox-open')).toBe(false)

    show()
    await flushPromises()
    press()
    expect(state.keys).toBe(2)
  })
})
