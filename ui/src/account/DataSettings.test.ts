import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { toast } from 'vue-sonner'
import { CommandError, FakeShell } from '../test-support/fakeShell'
import DataSettings from './DataSettings.vue'

let shell: FakeShell
let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  shell.dispose()
})

describe('the group "数据"', () => {
  it('shows the data directory and opens it; a failure to open is shown as an error toast', async () => {
    const spy = vi.spyOn(toast, 'custom')
    shell = new FakeShell()
    shell.on('get_catalog_paths', () => ({ dataDir: '/home/me/.local/share/com.quillomer.desktop', modelsPath: '', cachePath: '' }))
    let opened = 0
    shell.on('open_data_dir', () => {
      opened += 1
      if (opened > 1) throw new CommandError('无法打开文件夹: 没有文件管理器')
      return null
    })
    wrapper = mount(DataSettings)
    await flushPromises()
    expect(wrapper.get('.settings-group-title').text()).toBe('数据')
    expect(wrapper.get('[data-testid="data-dir"]').text()).toBe('/home/me/.local/share/com.quillomer.desktop')
    const open = wrapper.findAll('button').find((b) => b.text() === '打开')!
    await open.trigger('click')
    await flushPromises()
    expect(spy).not.toHaveBeenCalled()
    await open.trigger('click')
    await flushPromises()
    expect(shell.argsOf('open_data_dir')).toEqual([{}, {}])
    expect((spy.mock.calls[0]![1] as { componentProps: unknown }).componentProps).toEqual({
      tone: 'error',
      message: '无法打开文件夹: 没有文件管理器',
    })
  })
})
