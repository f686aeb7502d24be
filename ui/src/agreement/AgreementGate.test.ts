import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { setTransport } from '../bridge'
import AgreementGate from './AgreementGate.vue'
import { createAgreementStore } from './store'

function makeStore(opts: { file?: unknown; writeFails?: string } = {}) {
  const invoke = vi.fn(async (name: string) => {
    if (name === 'read_data_json') return opts.file ?? null
    if (name === 'catalog_has_remote') return false
    if (name === 'write_data_json') {
      if (opts.writeFails) throw opts.writeFails
      return null
    }
    return null
  })
  return { store: createAgreementStore({ invoke, now: () => 1, closeWindow: vi.fn() }), invoke }
}

const body = () => document.body
const q = (sel: string) => body().querySelector(sel)
const button = (text: string) =>
  Array.from(body().querySelectorAll('button')).find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined

enableAutoUnmount(afterEach)

afterEach(() => {
  document.body.innerHTML = ''
  setTransport(null)
})

describe('AgreementGate', () => {
  it('accepting needs the box ticked; the box is cleared at every opening', async () => {
    const { store } = makeStore()
    mount(AgreementGate, { props: { store }, attachTo: body() })
    await store.startAgreement()
    await nextTick()
    expect(q('.agreement-title')?.textContent).toBe('Quillomer 用户协议')
    expect(q('.agreement-subtitle')?.textContent?.trim()).toBe('请阅读并同意后开始使用')
    expect(q('.agreement-kicker')).toBeNull()
    // The built-in text comes through the sanitiser with its colour spans.
    expect(q('.agreement-body .agreement-c-green')).not.toBeNull()
    expect(q('.agreement-meta')).toBeNull()
    expect(button('同意并继续')!.disabled).toBe(true)

    const box = q('.agreement-check input') as HTMLInputElement
    box.click()
    await nextTick()
    expect(button('同意并继续')!.disabled).toBe(false)
    button('同意并继续')!.click()
    await vi.waitFor(() => expect(store.dialog.open).toBe(false))
    expect(store.isReleased()).toBe(true)

    store.openAgreementView()
    await nextTick()
    expect(button('关闭')).toBeDefined()
    expect(q('.agreement-check')).toBeNull()
    expect(q('.agreement-subtitle')).toBeNull()
  })

  it('shows why an acceptance was not saved', async () => {
    const { store } = makeStore({ writeFails: '写入失败: 只读文件系统' })
    mount(AgreementGate, { props: { store }, attachTo: body() })
    await store.startAgreement()
    await nextTick()
    ;(q('.agreement-check input') as HTMLInputElement).click()
    await nextTick()
    button('同意并继续')!.click()
    await vi.waitFor(() => expect(q('[role="alert"]')?.textContent).toBe('写入失败: 只读文件系统'))
    expect(store.dialog.open).toBe(true)
  })

  it('Escape is swallowed by the consent dialog and closes the read-only view; the backdrop closes only the view', async () => {
    const { store } = makeStore()
    mount(AgreementGate, { props: { store }, attachTo: body() })
    await store.startAgreement()
    await nextTick()
    const outer = vi.fn()
    window.addEventListener('keydown', outer)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    ;(q('.agreement-root') as HTMLElement).click()
    expect(store.dialog).toMatchObject({ open: true, readonly: false })

    ;(q('.agreement-check input') as HTMLInputElement).click()
    await nextTick()
    button('同意并继续')!.click()
    await vi.waitFor(() => expect(store.dialog.open).toBe(false))
    store.openAgreementView()
    await nextTick()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(outer).not.toHaveBeenCalled()
    expect(store.dialog.open).toBe(false)
    window.removeEventListener('keydown', outer)

    store.openAgreementView()
    await nextTick()
    ;(q('.agreement-root') as HTMLElement).click()
    expect(store.dialog.open).toBe(false)
  })

  it('shows the publication date and the offline notice joined, and opens web links outside', async () => {
    const calls: string[] = []
    setTransport(async (name, json) => {
      calls.push(`${name} ${json}`)
      return { status: 200, body: 'null', seq: null }
    })
    const { store } = makeStore()
    mount(AgreementGate, { props: { store }, attachTo: body() })
    Object.assign(store.dialog, {
      open: true,
      loading: false,
      readonly: false,
      isUpdate: true,
      offlineFallback: true,
      doc: { version: 2, title: '  新协议  ', body: '<p><a href="https://example.com/t">条款</a></p>', publishedAt: new Date(2024, 4, 6).getTime() },
    })
    await nextTick()
    expect(q('.agreement-kicker')?.textContent).toBe('协议已更新')
    expect(q('.agreement-title')?.textContent).toBe('新协议')
    expect(q('.agreement-subtitle')?.textContent?.trim()).toBe('请阅读更新后的内容，同意后继续使用')
    expect(q('.agreement-meta')?.textContent).toBe('2024-05-06 · 未能连接服务器，显示的是软件内置版本')
    const link = q('.agreement-body a') as HTMLAnchorElement
    const click = new MouseEvent('click', { bubbles: true, cancelable: true })
    link.dispatchEvent(click)
    expect(click.defaultPrevented).toBe(true)
    await vi.waitFor(() => expect(calls).toEqual(['open_external_url {"url":"https://example.com/t"}']))
  })
})
