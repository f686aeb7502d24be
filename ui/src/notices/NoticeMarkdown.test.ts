import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import NoticeMarkdown from './NoticeMarkdown.vue'

const opened = vi.hoisted(() => [] as string[])
// Renders held back on demand, to make two renders overlap in a chosen order.
const held = vi.hoisted(() => ({ on: false, pending: [] as (() => void)[] }))
vi.mock('../widgets/links', () => ({ openExternalUrl: async (url: string) => void opened.push(url) }))
vi.mock('../widgets/markdown', async (importOriginal) => {
  const real = await importOriginal<typeof import('../widgets/markdown')>()
  return {
    ...real,
    renderMarkdown: async (text: string) => {
      const html = await real.renderMarkdown(text)
      if (!held.on) return html
      return new Promise<string>((resolve) => held.pending.push(() => resolve(html)))
    },
  }
})

let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  opened.length = 0
  held.on = false
  held.pending = []
})

describe('NoticeMarkdown', () => {
  it('opens web links only; a javascript: link does nothing', async () => {
    wrapper = mount(NoticeMarkdown, {
      props: { body: '[站点](https://example.cn/a) 和 [坏](javascript:alert(1)) 和 <a href="javascript:alert(2)">裸</a>' },
      attachTo: document.body,
    })
    await vi.waitFor(() => expect(wrapper!.findAll('a').length).toBeGreaterThan(0))
    for (const a of wrapper.findAll('a')) await a.trigger('click')
    expect(opened).toEqual(['https://example.cn/a'])
  })

  it('a render that ends after a newer one is dropped', async () => {
    held.on = true
    wrapper = mount(NoticeMarkdown, { props: { body: '旧的' } })
    await wrapper.setProps({ body: '新的' })
    await vi.waitFor(() => expect(held.pending).toHaveLength(2))
    held.pending[1]!() // the newer one ends first
    await flushPromises()
    held.pending[0]!()
    await flushPromises()
    expect(wrapper.text()).toBe('新的')
  })
})
