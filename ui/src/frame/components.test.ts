import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import DownloadSettings from './DownloadSettings.vue'
import TitleBar from './TitleBar.vue'
import { fakeCommands, type FakeCommands } from './testing'
import { dispatchMessage } from '../bridge'

let fake: FakeCommands
let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  fake.restore()
  document.body.innerHTML = ''
})

describe('DownloadSettings', () => {
  function folderText(w: VueWrapper) {
    return w.find('[data-test="download-folder"]').text()
  }

  it('shows the folder, else the system download folder, else says none is known', async () => {
    fake = fakeCommands({ system_download_dir: () => '/home/me/下载' })
    fake.docs.set('appearance.json', { downloadMode: 'folder', downloadFolder: '/srv/out' })
    wrapper = mount(DownloadSettings)
    await flushPromises()
    expect(folderText(wrapper)).toBe('/srv/out')
    // Cut at its start by a right-to-left box, the path itself keeps its own order.
    expect(wrapper.find('[data-test="download-folder"] > bdi').attributes('dir')).toBe('ltr')
    wrapper.unmount()

    fake.docs.set('appearance.json', { downloadMode: 'folder' })
    wrapper = mount(DownloadSettings)
    await flushPromises()
    expect(folderText(wrapper)).toBe('/home/me/下载')
    wrapper.unmount()

    fake.handlers.system_download_dir = () => {
      throw '找不到本机下载目录'
    }
    wrapper = mount(DownloadSettings)
    await flushPromises()
    expect(folderText(wrapper)).toBe('未能识别本机下载目录')
    const open = wrapper.findAll('button').find((b) => b.text() === '打开')!
    expect(open.attributes('disabled')).toBeDefined()
  })

  it('hides the folder row when asking, and saves each change at once', async () => {
    fake = fakeCommands({ system_download_dir: () => '/home/me/Downloads', dialog_open: () => '/picked/dir', open_user_dir: () => null })
    fake.docs.set('appearance.json', { theme: 'dark' })
    wrapper = mount(DownloadSettings)
    await flushPromises()
    expect(wrapper.text()).not.toContain('下载位置')
    expect(wrapper.find('[role="radiogroup"]').attributes('aria-label')).toBe('保存方式')

    await wrapper.findAll('[role="radio"]').find((b) => b.text() === '固定目录')!.trigger('click')
    await flushPromises()
    expect(fake.docs.get('appearance.json')).toMatchObject({ downloadMode: 'folder', downloadFolder: '', theme: 'dark' })
    expect(folderText(wrapper)).toBe('/home/me/Downloads')

    await wrapper.findAll('button').find((b) => b.text() === '选择文件夹')!.trigger('click')
    await flushPromises()
    expect(fake.docs.get('appearance.json')).toMatchObject({ downloadMode: 'folder', downloadFolder: '/picked/dir' })
    expect(folderText(wrapper)).toBe('/picked/dir')

    await wrapper.findAll('button').find((b) => b.text() === '打开')!.trigger('click')
    await flushPromises()
    expect(fake.callsOf('open_user_dir')).toEqual([{ path: '/picked/dir' }])
  })

  it('shows a failed save as an error toast', async () => {
    fake = fakeCommands({
      system_download_dir: () => '/d',
      write_data_json: () => {
        throw '写入失败: 只读文件系统'
      },
    })
    const toasts = await import('../widgets/toast')
    const showError = vi.spyOn(toasts, 'showError')
    wrapper = mount(DownloadSettings)
    await flushPromises()
    await wrapper.findAll('[role="radio"]')[1]!.trigger('click')
    await flushPromises()
    expect(showError).toHaveBeenCalledWith('写入失败: 只读文件系统')
  })
})

describe('TitleBar', () => {
  it('drives the window and follows its maximised state', async () => {
    let maximized = false
    fake = fakeCommands({
      window_is_maximized: () => maximized,
      window_minimize: () => null,
      window_toggle_maximize: () => {
        maximized = !maximized
        return null
      },
      window_close: () => null,
      window_start_dragging: () => null,
    })
    wrapper = mount(TitleBar, { attachTo: document.body })
    await flushPromises()
    const button = (label: string) => wrapper!.find(`[aria-label="${label}"]`)
    expect(button('最大化').exists()).toBe(true)

    await button('最小化').trigger('click')
    await button('最大化').trigger('click')
    await flushPromises()
    dispatchMessage({ seq: 1, type: 'event', event: 'window://resized', payload: { width: 1280, height: 820 } })
    await flushPromises()
    expect(button('还原').exists()).toBe(true)

    const drag = wrapper.find('.title-drag')
    await drag.trigger('dblclick', { button: 0 })
    await flushPromises()
    expect(maximized).toBe(false)
    await button('关闭').trigger('click')
    await button('首页').trigger('click')
    expect(wrapper.emitted('home')).toHaveLength(1)
    expect(fake.calls.map((c) => c.name).filter((n) => n !== 'window_is_maximized')).toEqual([
      'window_minimize',
      'window_toggle_maximize',
      'window_toggle_maximize',
      'window_close',
    ])
  })

  it('moves the window once the pressed pointer travels', async () => {
    fake = fakeCommands({ window_is_maximized: () => false, window_start_dragging: () => null })
    wrapper = mount(TitleBar, { attachTo: document.body })
    const drag = wrapper.find('.title-drag').element
    const fire = (type: string, init: MouseEventInit) => drag.dispatchEvent(new MouseEvent(type, { bubbles: true, ...init }))
    fire('pointerdown', { button: 0, clientX: 100, clientY: 10 })
    fire('pointermove', { buttons: 1, clientX: 101, clientY: 10 })
    await flushPromises()
    expect(fake.callsOf('window_start_dragging')).toHaveLength(0)
    fire('pointermove', { buttons: 1, clientX: 110, clientY: 12 })
    fire('pointermove', { buttons: 1, clientX: 130, clientY: 12 })
    await flushPromises()
    expect(fake.callsOf('window_start_dragging')).toHaveLength(1)
  })

  it('swallows failures of the window commands', async () => {
    fake = fakeCommands()
    wrapper = mount(TitleBar, { attachTo: document.body })
    await flushPromises()
    await wrapper.find('[aria-label="最小化"]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[aria-label="最大化"]').exists()).toBe(true)
  })
})
