import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { Toaster, toast } from 'vue-sonner'
import { showError, showSuccess } from './toast'

afterEach(() => {
  toast.dismiss()
  document.body.innerHTML = ''
})

describe('toasts', () => {
  it('shows glass notices with their own icon and timing', async () => {
    const custom = vi.spyOn(toast, 'custom')
    const w = mount(Toaster, { props: { toastOptions: { unstyled: true } }, attachTo: document.body })
    showSuccess('已保存')
    showError('写入文件失败: Permission denied')
    await flushPromises()
    const notices = [...document.querySelectorAll('.glass-notice[role="status"]')]
    expect(notices.map((n) => n.textContent?.trim()).sort()).toEqual(['写入文件失败: Permission denied', '已保存'])
    expect(document.querySelector('.glass-notice.is-error')?.textContent).toContain('Permission denied')
    expect(custom.mock.calls.map((c) => c[1]?.duration)).toEqual([2400, 3200])
    w.unmount()
  })
})
