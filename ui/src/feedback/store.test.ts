import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { fakeCommands, type FakeCommands } from '../frame/testing'
import FeedbackHost from './FeedbackHost.vue'
import { createFeedbackStore, feedbackGate, FEEDBACK_FILE } from './store'
import { LIGHTBOX_OPEN_CLASS } from '../widgets/viewerState'

let fake: FakeCommands
let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  fake?.restore()
  document.body.innerHTML = ''
  document.documentElement.classList.remove(LIGHTBOX_OPEN_CLASS)
})

const T = Date.now()
const INBOX = {
  items: [
    { id: 't1', kind: 'bug', status: 'replied', title: '崩溃', updatedAt: T, unread: true },
    { id: 't2', kind: 'feature', status: 'open', title: '导出', updatedAt: T - 1, unread: false },
  ],
  unreadCount: 1,
}
const THREAD = {
  ...INBOX.items[0],
  createdAt: T - 10,
  closedAt: null,
  messages: [{ id: 'm1', author: 'admin', body: '已修复', createdAt: T, images: [] }],
}

function remote(extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  fake = fakeCommands({
    catalog_has_remote: () => true,
    feedback_ready: () => ({ ok: true }),
    account_get: () => ({ email: 'me@x.cn' }),
    feedback_inbox: () => INBOX,
    feedback_thread: () => THREAD,
    ...extra,
  })
}

describe('the feedback store', () => {
  it('gates the panel', () => {
    expect(feedbackGate(false, true, true)).toEqual({ title: '本地模式不能发反馈' })
    expect(feedbackGate(true, true, false)).toBeNull()
    expect(feedbackGate(true, false, true)).toMatchObject({ title: '请重新验证邮箱', button: '去账号重新验证' })
    expect(feedbackGate(true, false, false)).toMatchObject({ title: '请先到「账号」验证邮箱', button: '去账号验证邮箱' })
  })

  it('local mode reads nothing into the panel, writes nothing and shows no badge', async () => {
    remote({ catalog_has_remote: () => false })
    fake.docs.set(FEEDBACK_FILE, { version: 1, unreadCount: 1, items: INBOX.items })
    const store = createFeedbackStore()
    expect(await store.refreshFeedback()).toBe(false)
    expect(store.state.value.items).toEqual([])
    expect(store.feedbackBadge.value).toBe(false)
    await store.markFeedbackReadLocal('t1')
    expect(fake.callsOf('write_data_json')).toHaveLength(0)
    expect(fake.callsOf('feedback_inbox')).toHaveLength(0)
    expect(fake.callsOf('feedback_ready').length).toBeGreaterThan(0)
  })

  it('refreshes once for overlapping calls and stores the inbox', async () => {
    remote()
    const store = createFeedbackStore()
    const [a, b] = await Promise.all([store.refreshFeedback(), store.refreshFeedback()])
    expect([a, b]).toEqual([true, true])
    expect(fake.callsOf('feedback_inbox')).toHaveLength(1)
    expect(store.feedbackBadge.value).toBe(true)
    expect(fake.docs.get(FEEDBACK_FILE)).toMatchObject({ version: 1, unreadCount: 1 })
  })

  it('opening a thread clears its dot without telling the service; Escape waits for the viewer', async () => {
    remote()
    const store = createFeedbackStore()
    await store.refreshFeedback()
    wrapper = mount(FeedbackHost, { props: { store }, attachTo: document.body })
    store.openFeedbackPanel()
    await flushPromises()
    const row = [...document.querySelectorAll<HTMLButtonElement>('.notice-row')].find((r) => r.textContent?.includes('崩溃'))!
    row.click()
    await flushPromises()
    expect(document.body.textContent).toContain('Quillomer')
    expect(store.state.value.unreadCount).toBe(0)
    expect(store.feedbackBadge.value).toBe(false)
    expect(fake.callsOf('feedback_mark_seen')).toHaveLength(0)

    document.documentElement.classList.add(LIGHTBOX_OPEN_CLASS)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(document.body.textContent).toContain('已修复')
    document.documentElement.classList.remove(LIGHTBOX_OPEN_CLASS)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(document.body.textContent).not.toContain('已修复')
    expect(store.panelOpen.value).toBe(true)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(store.panelOpen.value).toBe(false)
  })

  it('keeps an unsent draft for the next opening of the form, focuses its first field, and resets it only after a send', async () => {
    remote({ feedback_create: () => ({ id: 't1' }) })
    const store = createFeedbackStore()
    wrapper = mount(FeedbackHost, { props: { store }, attachTo: document.body })
    const click = async (selector: string, text?: string) => {
      const el = [...document.querySelectorAll<HTMLElement>(selector)].find((b) => text === undefined || b.textContent?.trim() === text)!
      el.click()
      await flushPromises()
    }
    const fields = () => [...document.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>('.feedback-input')]
    const shown = () => [document.querySelector('[aria-checked="true"]')?.textContent?.trim(), ...fields().map((f) => f.value)]
    store.openFeedbackPanel()
    await flushPromises()
    await click('button', '写一条')
    expect(document.activeElement).toBe(fields()[0])
    await click('[role="radio"]', '问题')
    for (const [field, text] of fields().map((f, i) => [f, ['导出失败', '点导出没反应'][i]!] as const)) {
      field.value = text
      field.dispatchEvent(new Event('input'))
    }
    const leaveAndCome = [
      async () => click('[aria-label="返回"]'),
      async () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })),
      async () => {
        // Another sidebar item closes the panel.
        store.closeFeedbackPanel()
        await flushPromises()
        store.openFeedbackPanel()
      },
      async () => {
        store.closeFeedbackPanel()
        await flushPromises()
        store.openFeedbackPanel('compose')
      },
    ]
    for (const leave of leaveAndCome) {
      await leave()
      await flushPromises()
      if (!document.querySelector('.feedback-form')) await click('button', '写一条')
      expect(shown()).toEqual(['问题', '导出失败', '点导出没反应'])
      expect(document.activeElement).toBe(fields()[0])
    }
    await click('button', '发送')
    expect(fake.callsOf('feedback_create')[0]).toMatchObject({ kind: 'bug', title: '导出失败', body: '点导出没反应', files: [] })
    await click('[aria-label="返回"]')
    await click('button', '写一条')
    expect(shown()).toEqual(['需求', '', ''])
  })

  it('an expired session with a bound address offers the account page', async () => {
    remote({ feedback_ready: () => ({ ok: false }) })
    const store = createFeedbackStore()
    wrapper = mount(FeedbackHost, { props: { store }, attachTo: document.body })
    store.openFeedbackPanel()
    await flushPromises()
    expect(document.body.textContent).toContain('请重新验证邮箱')
    const go = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === '去账号重新验证')!
    go.click()
    expect(store.panelOpen.value).toBe(false)
    expect(fake.callsOf('feedback_inbox')).toHaveLength(0)
  })
})
