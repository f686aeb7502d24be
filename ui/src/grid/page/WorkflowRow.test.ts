import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { defineComponent, h } from 'vue'
import type { VueWrapper } from '@vue/test-utils'
import { CommandFailure, FakeShell, STYLES, buildRow, image, makeCatalog } from '../testkit'
import type { GridGroup, GridRow } from '../types'
import { provideSaveTemplateOverlay } from './seams'
import { mountRow, settle, type MountedRow } from './testing'

let shell: FakeShell
let mounted: MountedRow | null = null

beforeEach(() => {
  shell = new FakeShell()
  shell.on('delete_app_data_file', () => null)
})

afterEach(() => {
  mounted?.wrapper.unmount()
  mounted = null
  shell.dispose()
  provideSaveTemplateOverlay(null)
  document.body.innerHTML = ''
})

const GROUPS: GridGroup[] = [
  { id: 'group-1', name: '海报', shared: false, collapsed: false },
  { id: 'group-2', name: '', shared: false, collapsed: false },
]

function imageRow(): GridRow {
  return buildRow([{ key: 'text-input-single', texts: ['猫'] }, { key: 'ai-image-generation', sources: [1] }, { key: 'output-image' }])
}

function show(row: GridRow, options: { groups?: GridGroup[]; shareGuard?: boolean } = {}): MountedRow {
  mounted = mountRow(row, { catalog: makeCatalog(), styles: STYLES, ...options })
  return mounted
}

function sideButtons(w: VueWrapper): { text: string; disabled: boolean }[] {
  return w
    .find('.row-side')
    .findAll('button')
    .map((b) => ({ text: b.text() || b.attributes('aria-label') || '', disabled: (b.element as HTMLButtonElement).disabled }))
}

function button(w: VueWrapper, text: string) {
  return w.findAll('button').find((b) => b.text() === text)!
}

function overlayButton(text: string): HTMLButtonElement {
  return [...document.body.querySelectorAll<HTMLButtonElement>('.overlay-root button')].find((b) => b.textContent?.trim() === text)!
}

describe('the side panel', () => {
  it('disables every action but 取消 while the row runs, keeping name, cells and menu in view', async () => {
    const { wrapper, row } = show(imageRow())
    expect(sideButtons(wrapper)).toEqual([
      { text: '任务菜单', disabled: false },
      { text: '生成', disabled: false },
      { text: '复制', disabled: false },
      { text: '下载', disabled: false },
      { text: '生成历史', disabled: false },
      { text: '删除', disabled: false },
    ])
    row.status = 'queued'
    await wrapper.vm.$nextTick()
    expect(sideButtons(wrapper)).toEqual([
      { text: '任务菜单', disabled: true },
      { text: '生成中...', disabled: true },
      { text: '复制', disabled: true },
      { text: '下载', disabled: true },
      { text: '生成历史', disabled: true },
      { text: '取消', disabled: false },
      { text: '删除', disabled: true },
    ])
    expect(wrapper.find('.row-name').exists()).toBe(true)
    expect(wrapper.findAll('.grid-cell')).toHaveLength(12)
    expect(wrapper.findAll('.cell-reorder-handle')).toHaveLength(0)
    await button(wrapper, '取消').trigger('click')
    expect(wrapper.emitted('cancel')).toHaveLength(1)
  })

  it('emits the row actions and confirms a delete in its dialog', async () => {
    const { wrapper } = show(imageRow())
    await button(wrapper, '生成').trigger('click')
    await button(wrapper, '复制').trigger('click')
    await button(wrapper, '下载').trigger('click')
    expect(Object.keys(wrapper.emitted())).toEqual(expect.arrayContaining(['run', 'copy', 'download']))
    await button(wrapper, '删除').trigger('click')
    expect(document.body.querySelector('.overlay-title')!.textContent).toBe('删除任务')
    expect(document.body.querySelector('.row-dialog-text')!.textContent).toBe('将删除任务「测试任务」，不可恢复。')
    expect(wrapper.emitted('remove')).toBeUndefined()
    overlayButton('删除').click()
    expect(wrapper.emitted('remove')).toHaveLength(1)
  })

  it('lets the delete dialog be left without deleting', async () => {
    const { wrapper } = show(imageRow())
    await button(wrapper, '删除').trigger('click')
    overlayButton('完成').click()
    await settle()
    expect(document.body.querySelector('.row-dialog-text')).toBeNull()
    expect(wrapper.emitted('remove')).toBeUndefined()
  })

  it('shows where a copy came from and the row\'s error', async () => {
    const row = imageRow()
    row.error = '生成图片还没有选模型'
    const { wrapper } = show(row)
    await wrapper.setProps({ fromAlias: '小王' })
    expect(wrapper.find('.row-origin').text()).toBe('来自 小王 的副本')
    expect(wrapper.find('.row-error').text()).toBe('生成图片还没有选模型')
  })

  it('pads a short row to twelve cells at once', () => {
    const row = imageRow()
    row.cells = row.cells.slice(0, 3)
    const { row: live } = show(row)
    expect(live.cells.map((c) => c.cellIndex)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12])
  })
})

describe('the menu', () => {
  it('with a single group shows only 存为模板, disabled until the template dialog is plugged in', async () => {
    const { wrapper } = show(imageRow(), { groups: [GROUPS[0]!] })
    await wrapper.find('[aria-label="任务菜单"]').trigger('click')
    const items = () => wrapper.findAll('.row-menu-item').map((b) => [b.text(), (b.element as HTMLButtonElement).disabled])
    expect(items()).toEqual([['存为模板', true]])
    provideSaveTemplateOverlay(defineComponent({ render: () => h('div') }))
    await wrapper.vm.$nextTick()
    expect(items()).toEqual([['存为模板', false]])
    await wrapper.findAll('.row-menu-item')[0]!.trigger('click')
    expect(wrapper.emitted('save-template')).toHaveLength(1)
    expect(wrapper.find('.row-menu').exists()).toBe(false)
  })

  it('moves the row to another group, named "未命名分组" when blank', async () => {
    const { wrapper, row } = show(imageRow(), { groups: GROUPS })
    await wrapper.find('[aria-label="任务菜单"]').trigger('click')
    await wrapper.findAll('.row-menu-item').find((b) => b.text() === '切换分组')!.trigger('click')
    const targets = wrapper.find('.row-submenu').findAll('button')
    expect(targets.map((b) => b.text())).toEqual(['未命名分组'])
    await targets[0]!.trigger('click')
    expect(row.groupId).toBe('group-2')
    expect(wrapper.find('.row-menu').exists()).toBe(false)
  })
})

describe('the share guard', () => {
  it('stops presses on the name, the run button and the cells and asks instead; moving asks too', async () => {
    const { wrapper, row } = show(imageRow(), { groups: GROUPS, shareGuard: true })
    const press = (el: Element) => {
      const event = new Event('pointerdown', { bubbles: true, cancelable: true })
      el.dispatchEvent(event)
      return event.defaultPrevented
    }
    expect(press(wrapper.find('.row-name').element)).toBe(true)
    expect(press(wrapper.find('.row-run').element)).toBe(true)
    expect(press(wrapper.find('[data-cell-index="1"] textarea').element)).toBe(true)
    expect(wrapper.emitted('ask-share-edit')).toHaveLength(3)

    // The click that follows a stopped press runs nothing, nor does a cell button act.
    wrapper.find('.row-run').element.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 1 }))
    expect(wrapper.emitted('run')).toBeUndefined()
    // A key press on the run button asks too.
    await wrapper.find('.row-run').trigger('click')
    expect(wrapper.emitted('run')).toBeUndefined()
    expect(wrapper.emitted('ask-share-edit')).toHaveLength(4)
    await wrapper.find('[data-cell-index="4"] .cell-configure').trigger('click')
    expect(document.body.querySelector('.overlay-root')).toBeNull()
    expect(wrapper.findAll('.cell-reorder-handle')).toHaveLength(0)

    await wrapper.find('[aria-label="任务菜单"]').trigger('click')
    await wrapper.findAll('.row-menu-item').find((b) => b.text() === '切换分组')!.trigger('click')
    await wrapper.find('.row-submenu button').trigger('click')
    expect(row.groupId).toBe('group-1')
    expect(wrapper.emitted('ask-share-edit')).toHaveLength(5)

    // Confirmed: the guard is lifted and the row acts again.
    await wrapper.setProps({ shareGuard: false })
    await wrapper.vm.$nextTick()
    wrapper.find('.row-run').element.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 1 }))
    expect(wrapper.emitted('run')).toHaveLength(1)
    expect(wrapper.findAll('.cell-reorder-handle')).toHaveLength(12)
  })
})

describe('cells', () => {
  it('clearing a cell releases its grid files, and editing clears the marks of a failed run', async () => {
    const row = buildRow([
      { key: 'image-upload-single', files: [image('a.png')] },
      { key: 'text-input-single', texts: ['猫'] },
      { key: 'ai-image-generation', sources: [1, 2] },
      { key: 'output-image', files: [image('out.png', '/data/outputs/out.png')] },
    ])
    row.status = 'failed'
    row.error = '生成失败'
    row.failedAiIndex = 3
    const { wrapper, row: live } = show(row)
    await wrapper.find('[data-cell-index="1"]').findAll('.cell-head-btn').find((b) => b.text() === '删除')!.trigger('click')
    await settle()
    expect(live.cells[0]!.moduleKey).toBe('')
    expect(live.cells[2]!.inputSources).toEqual([2])
    expect(shell.argsOf('delete_app_data_file')).toEqual([{ path: '/data/grid-files/a.png' }])
    expect(live.error).toBeUndefined()
    expect(live.failedAiIndex).toBeUndefined()
    // Clearing an output cell deletes no result.
    await wrapper.find('[data-cell-index="4"]').findAll('.cell-head-btn').find((b) => b.text() === '删除')!.trigger('click')
    await settle()
    expect(shell.argsOf('delete_app_data_file')).toHaveLength(1)
  })
})

describe('the history sheet', () => {
  const entries = [
    { id: 'row-test-1-aaa', kind: 'image', title: '第一张', createdAt: 3, resultText: null, resultPath: '/data/outputs/1.png', source: 'grid' },
    { id: 'row-test-10-bbb', kind: 'image', title: '别的任务', createdAt: 2, resultText: null, resultPath: '/data/outputs/x.png', source: 'grid' },
    { id: 'row-test-1-ccc', kind: 'text', title: '文本', createdAt: 2, resultText: '字', resultPath: null, source: 'grid' },
    { id: 'row-test-1-ddd', kind: 'image', title: '画室', createdAt: 1, resultText: null, resultPath: '/data/outputs/2.png', source: 'studio' },
    { id: 'row-test-1-eee', kind: 'image', title: '第二张', createdAt: 1, resultText: null, resultPath: '/data/outputs/3.png', source: 'grid' },
  ]
  const shown = () => [...document.body.querySelectorAll<HTMLImageElement>('.row-history-item img')].map((i) => decodeURIComponent(i.src))

  it('shows the row\'s image history when it has one', async () => {
    shell.on('list_history', () => entries)
    const row = imageRow()
    row.imageHistory = [{ path: '/data/outputs/own.png', createdAt: 5, name: 'own.png' }]
    const { wrapper } = show(row)
    await button(wrapper, '生成历史').trigger('click')
    await settle()
    expect(document.body.querySelector('.overlay-title')!.textContent).toBe('生成历史')
    expect(shown()).toHaveLength(1)
    expect(shown()[0]).toContain('/data/outputs/own.png')
    expect(shell.argsOf('list_history')).toEqual([])
  })

  it('otherwise shows this row\'s grid pictures of the history of results, and opens one full size', async () => {
    shell.on('list_history', () => entries)
    const { wrapper } = show(imageRow())
    await button(wrapper, '生成历史').trigger('click')
    await settle()
    const paths = shown()
    expect(paths).toHaveLength(2)
    expect(paths[0]).toContain('/data/outputs/1.png')
    expect(paths[1]).toContain('/data/outputs/3.png')
    document.body.querySelector<HTMLButtonElement>('.row-history-item')!.click()
    await settle()
    expect(document.documentElement.classList.contains('is-lightbox-open')).toBe(true)
  })

  it('says there is nothing yet when the history cannot be read', async () => {
    shell.on('list_history', () => {
      throw new CommandFailure('history.json 无法读取')
    })
    const { wrapper } = show(imageRow())
    await button(wrapper, '生成历史').trigger('click')
    await settle()
    expect(document.body.querySelector('.sheet-empty')!.textContent).toBe('这个任务还没有出图记录。')
  })
})
