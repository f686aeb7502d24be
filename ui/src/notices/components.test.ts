import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { fakeCommands, type FakeCommands } from '../frame/testing'
import NoticesHost from './NoticesHost.vue'
import { createNoticesStore } from './store'

let fake: FakeCommands | null = null
let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  fake?.restore()
  fake = null
  document.body.innerHTML = ''
})

describe('NoticesHost', () => {
  it('lists, opens a detail, and "知道了" marks it read; Escape closes the detail, then the panel', async () => {
    fake = fakeCommands({
      catalog_has_remote: () => true,
      fetch_notices: () => ({ items: [{ id: 'n1', kind: 'notice', title: '', body: '正文 `x`', createdAt: Date.now() }] }),
    })
    const store = createNoticesStore()
    await store.refreshNotices()
    wrapper = mount(NoticesHost, { props: { open: true, store }, attachTo: document.body })
    await flushPromises()
    const row = document.querySelector<HTMLButtonElement>('.notice-row')!
    expect(row.textContent).toContain('通知')
    expect(document.querySelector('.notice-row-unread')!.classList.contains('is-on')).toBe(true)
    row.click()
    await flushPromises()
    expect(document.querySelector('.notice-detail-meta')).not.toBeNull()

    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(document.querySelector('.notice-detail-meta')).toBeNull()
    expect(wrapper.emitted('close')).toBeUndefined()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(wrapper.emitted('close')).toHaveLength(1)

    document.querySelector<HTMLButtonElement>('.notice-row')!.click()
    await flushPromises()
    const ok = [...document.querySelectorAll('button')].find((b) => b.textContent === '知道了')!
    ok.click()
    await flushPromises()
    expect(store.unreadNoticeCount.value).toBe(0)
    expect(document.querySelector('.notice-detail-meta')).toBeNull()
  })
})
