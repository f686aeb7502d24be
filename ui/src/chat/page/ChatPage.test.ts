import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { FakeShell, withDocuments } from '../../test-support/fakeShell'
import { resetCatalogStoreForTests } from '../../catalog/store'
import ChatPage from './ChatPage.vue'

let shell: FakeShell

afterEach(() => shell.dispose())

describe('ChatPage', () => {
  it.each([
    ['open', true],
    ['closed', false],
  ])('writes the chat list setting back on toggle (starting %s)', async (_, open) => {
    resetCatalogStoreForTests()
    shell = new FakeShell()
    const docs = withDocuments(shell)
    docs.set('appearance.json', { theme: 'light', chatPanels: { list: open } })
    docs.set('models.prefs.json', { version: 2, models: [{ id: 'gpt-5.5', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat', chat: true }] })
    shell.on('get_catalog_paths', () => ({ dataDir: '/d' }))
    shell.on('catalog_has_remote', () => false)
    shell.on('account_get', () => ({ nickname: '', email: '', mode: 'local' }))
    shell.on('append_log', () => null)
    const wrapper = mount(ChatPage, { attachTo: document.body })
    await flushPromises()
    await new Promise((r) => setTimeout(r, 20))
    await flushPromises()
    expect(wrapper.find('.chat-list').exists()).toBe(open)
    expect(wrapper.find('.chat-email').text()).toBe('请先验证邮箱 · 去账号')
    await wrapper.find(open ? 'button[aria-label="收起会话栏"]' : 'button[aria-label="展开会话栏"]').trigger('click')
    await flushPromises()
    await new Promise((r) => setTimeout(r, 20))
    expect(wrapper.find('.chat-list').exists()).toBe(!open)
    expect((docs.get('appearance.json') as { chatPanels: { list: boolean } }).chatPanels.list).toBe(!open)
    await wrapper.find('.chat-email').trigger('click')
    expect(wrapper.emitted('open')![0]).toEqual(['account'])
    wrapper.unmount()
  })
})
