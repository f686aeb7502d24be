import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { KeepAlive, defineComponent, h, ref } from 'vue'
import { FakeShell, withDocuments } from '../test-support/fakeShell'
import TemplateInputs from './TemplateInputs.vue'
import type { TemplateInput } from './types'

// The templates page is kept by the frame while another page is shown: a picture viewer opened from
// its inputs must not stay over the page the user went to.

let shell: FakeShell | null = null
let wrapper: VueWrapper | null = null

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  shell?.dispose()
  shell = null
  document.documentElement.className = ''
  document.body.innerHTML = ''
})

const inputs: TemplateInput[] = [
  { id: 'pic', type: 'image', label: '商品图', list: false, required: true, bind: {}, example: '/d/template-files/example.png' } as TemplateInput,
]
const answers = { pic: [{ path: '/d/template-inputs/mine.png', name: 'mine.png', mimeType: 'image/png' }] }

describe('the picture viewer of a template\'s inputs', () => {
  it.each([
    ['the example picture', '.tpl-pic.is-example'],
    ['an answer\'s picture', '.tpl-pic img[alt="mine.png"]'],
  ])('opened on %s, closes with its full-window viewer when the page is left', async (_, opener) => {
    shell = new FakeShell()
    withDocuments(shell)
    shell.on('append_log', () => null)
    const page = ref<'templates' | 'other'>('templates')
    const Templates = defineComponent({ name: 'Templates', render: () => h(TemplateInputs, { inputs, answers }) })
    const Other = defineComponent({ name: 'Other', render: () => h('p', '附近') })
    wrapper = mount(defineComponent({ render: () => h(KeepAlive, null, [h(page.value === 'templates' ? Templates : Other, { key: page.value })]) }), {
      attachTo: document.body,
    })
    await flushPromises()
    document.querySelector<HTMLElement>(opener)!.click()
    await flushPromises()
    document.querySelector<HTMLElement>('.detail-image')!.click()
    await flushPromises()
    expect(document.querySelector('[aria-label="图片预览"]')).not.toBeNull()
    expect(document.documentElement.classList.contains('is-lightbox-open')).toBe(true)

    page.value = 'other'
    for (let i = 0; i < 3; i++) await flushPromises()
    expect(document.querySelector('[role="dialog"]')).toBeNull()
    expect(document.documentElement.classList.contains('is-lightbox-open')).toBe(false)

    // Back on the page: the form is as it was, without the viewer.
    page.value = 'templates'
    await flushPromises()
    expect(document.querySelector('.tpl-pic.is-example')).not.toBeNull()
    expect(document.querySelector('[role="dialog"]')).toBeNull()
  })
})
