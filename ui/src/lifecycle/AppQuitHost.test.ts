import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import AppQuitHost from './AppQuitHost.vue'
import { createQuitFlow } from './quitFlow'

enableAutoUnmount(afterEach)
afterEach(() => {
  document.body.innerHTML = ''
})

function flowWithBusy(count: number) {
  const invoke = vi.fn(async (_name: string) => null)
  const flow = createQuitFlow({
    invoke,
    onCloseRequested: async () => () => {},
    destroyWindow: async () => {},
    busyTaskCount: () => count,
  })
  return { flow, invoke }
}

const button = (text: string) =>
  Array.from(document.body.querySelectorAll('.quit-confirm-root button')).find((b) => b.textContent?.trim() === text) as
    | HTMLButtonElement
    | undefined

describe('AppQuitHost', () => {
  it.each([
    ['tray', '退出后这些任务会中断。', '退出'],
    ['update', '重启更新会中断这些任务。', '重启更新'],
  ] as const)('asks with the count for %s, and its confirm button quits', async (reason, body, confirm) => {
    const { flow, invoke } = flowWithBusy(2)
    mount(AppQuitHost, { props: { flow }, attachTo: document.body })
    const quitting = flow.requestQuit(reason)
    await vi.waitFor(() => expect(document.body.querySelector('.quit-confirm-root')).not.toBeNull())
    expect(document.body.querySelector('.overlay-title')?.textContent).toBe('还有 2 个任务在进行')
    expect(document.body.querySelector('.quit-confirm-body')?.textContent).toBe(body)
    expect(document.body.querySelector('.overlay-done')).toBeNull()
    button(confirm)!.click()
    await quitting
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(
      reason === 'tray' ? ['app_show', 'app_quit_cancel', 'app_quit'] : ['app_show', 'app_quit_cancel'],
    )
  })

  it.each([
    ['取消', (_: Element) => button('取消')!.click()],
    ['Escape', (_: Element) => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
    ['the backdrop', (root: Element) => (root.querySelector('.overlay-backdrop') as HTMLElement).click()],
  ])('%s answers no', async (_name, dismiss) => {
    const { flow, invoke } = flowWithBusy(1)
    mount(AppQuitHost, { props: { flow }, attachTo: document.body })
    const quitting = flow.requestQuit('tray')
    await vi.waitFor(() => expect(document.body.querySelector('.quit-confirm-root')).not.toBeNull())
    dismiss(document.body.querySelector('.quit-confirm-root')!)
    await quitting
    await nextTick()
    expect(flow.confirmation.pending).toBeNull()
    expect(invoke.mock.calls.map((c) => c[0])).not.toContain('app_quit')
  })
})
