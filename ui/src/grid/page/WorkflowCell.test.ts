import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { DOMWrapper, VueWrapper } from '@vue/test-utils'
import { MEDIA_DRAG_TYPE, MEDIA_KIND_TYPE_PREFIX, LIGHTBOX_OPEN_CLASS } from '../../widgets'
import type { ModelEntry } from '../../catalog'
import { CommandFailure, FakeShell, GPT_IMAGE, GPT_TEXT, STYLES, buildRow, image, makeCatalog } from '../testkit'
import { copyRow } from '../model'
import type { CellKey, GridRow } from '../types'
import { dataTransfer, dragEvent, mountRow, pasteEvent, pngFile, settle, type MountedRow } from './testing'

const GEMINI_IMAGE: ModelEntry = {
  id: 'gemini-image',
  vendor: 'google',
  mode: 'image',
  providerKind: 'gemini',
  aspects: ['1:1', '2:3', '3:4', '9:16', '3:2', '4:3', '16:9', '21:9', '4:5', '5:4'],
  resolutions: ['1K', '2K'],
  refs: 'optional',
  maxRefs: 4,
  sizeKind: 'gemini-config',
  defaultAspect: '1:1',
  defaultResolution: '1K',
}

let shell: FakeShell
let mounted: MountedRow | null = null
let saved = 0

beforeEach(() => {
  shell = new FakeShell()
  saved = 0
  shell.on('save_local_file', (a) => `/data/${String(a.subdirectory)}/${String(a.suggestedName)}`.replace(/\/+/g, '/'))
  shell.on('delete_app_data_file', () => null)
  shell.on('copy_into_app_data', (a) => {
    saved++
    return { path: `/data/grid-files/copy-${saved}.png`, size: 10, name: String(a.src).split('/').pop() }
  })
})

afterEach(() => {
  mounted?.wrapper.unmount()
  mounted = null
  shell.dispose()
  document.body.innerHTML = ''
  document.documentElement.classList.remove(LIGHTBOX_OPEN_CLASS)
  vi.useRealTimers()
})

function show(row: GridRow, options: { others?: GridRow[]; models?: ModelEntry[]; styles?: typeof STYLES } = {}): MountedRow {
  mounted = mountRow(row, { catalog: makeCatalog(options.models), styles: options.styles ?? STYLES, others: options.others })
  return mounted
}

function cellEl(w: VueWrapper, index: number): DOMWrapper<HTMLElement> {
  return w.find<HTMLElement>(`[data-cell-index="${index}"]`)
}

function headButtons(w: VueWrapper, index: number): { text: string; disabled: boolean }[] {
  return cellEl(w, index)
    .findAll('.cell-head-btn')
    .map((b) => ({ text: b.text(), disabled: (b.element as HTMLButtonElement).disabled }))
}

function sheetButton(text: string): HTMLButtonElement | undefined {
  return [...document.body.querySelectorAll<HTMLButtonElement>('.overlay-root button')].find((b) => b.textContent?.trim() === text)
}

describe('header buttons', () => {
  it('offers 设置 on generation cells only, 编辑 and 删除 on every configured cell, all disabled while the row runs', async () => {
    const { wrapper, row } = show(buildRow([{ key: 'text-input-single', texts: ['猫'] }, { key: 'ai-image-generation', sources: [1] }, { key: 'output-image' }]))
    expect(headButtons(wrapper, 1).map((b) => b.text)).toEqual(['编辑', '删除'])
    expect(headButtons(wrapper, 2).map((b) => b.text)).toEqual(['设置', '编辑', '删除'])
    expect(headButtons(wrapper, 3).map((b) => b.text)).toEqual(['编辑', '删除'])
    expect(headButtons(wrapper, 4)).toEqual([])
    expect(cellEl(wrapper, 4).find('.cell-configure').text()).toBe('配置模块')
    expect(headButtons(wrapper, 2).every((b) => !b.disabled)).toBe(true)

    row.status = 'running'
    await wrapper.vm.$nextTick()
    for (const index of [1, 2, 3]) expect(headButtons(wrapper, index).every((b) => b.disabled)).toBe(true)
    expect((cellEl(wrapper, 4).find('.cell-configure').element as HTMLButtonElement).disabled).toBe(true)
    expect((cellEl(wrapper, 1).find('textarea').element as HTMLTextAreaElement).disabled).toBe(true)
  })

  it('names the lamp by its check message', () => {
    const { wrapper } = show(buildRow([{ key: 'text-input-single', texts: ['猫'] }, { key: 'ai-image-generation', sources: [1], vendor: '', model: '' }, { key: 'output-image' }]))
    expect(cellEl(wrapper, 2).find('.cell-lamp').attributes('aria-label')).toBe('生成图片还没有选模型')
    expect(cellEl(wrapper, 2).find('.cell-lamp').classes()).toContain('is-invalid')
    expect(cellEl(wrapper, 5).find('.cell-lamp').attributes('aria-label')).toBe('格子状态')
  })
})

describe('drop acceptance', () => {
  const cases: { key: CellKey; takes: string[] }[] = [
    { key: 'text-input-single', takes: ['text'] },
    { key: 'image-upload-single', takes: ['image'] },
    { key: 'file-upload-multi', takes: ['image', 'text'] },
    { key: 'video-upload-single', takes: ['video'] },
    { key: 'style-select', takes: [] },
    { key: 'output-image', takes: [] },
    { key: '', takes: [] },
  ]

  it.each(cases)('a $key cell takes $takes', async ({ key, takes }) => {
    const { wrapper, row } = show(buildRow([{ key }]))
    const el = cellEl(wrapper, 1).element
    for (const kind of ['image', 'video', 'text']) {
      const over = dragEvent('dragover', dataTransfer({ [MEDIA_KIND_TYPE_PREFIX + kind]: '1' }))
      el.dispatchEvent(over)
      const ok = takes.includes(kind)
      expect([kind, el.classList.contains('is-drop-ok')]).toEqual([kind, ok])
      expect([kind, el.classList.contains('is-drop-no')]).toEqual([kind, !ok])
      expect(over.defaultPrevented).toBe(ok)
      el.dispatchEvent(dragEvent('dragleave', dataTransfer({})))
    }
    // While the row runs, no cell takes anything.
    row.status = 'running'
    await wrapper.vm.$nextTick()
    el.dispatchEvent(dragEvent('dragover', dataTransfer({ [MEDIA_KIND_TYPE_PREFIX + 'text']: '1' })))
    expect(el.classList.contains('is-drop-ok')).toBe(false)
  })

  it('lets the refusal mark fade after a moment', async () => {
    vi.useFakeTimers()
    const { wrapper } = show(buildRow([{ key: 'image-upload-single' }]))
    const el = cellEl(wrapper, 1).element
    el.dispatchEvent(dragEvent('dragover', dataTransfer({ [MEDIA_KIND_TYPE_PREFIX + 'text']: '1' })))
    expect(el.classList.contains('is-drop-no')).toBe(true)
    vi.advanceTimersByTime(200)
    expect(el.classList.contains('is-drop-no')).toBe(false)
  })

  it('replaces the picture of a 单张图片 cell and deletes the old copy unless another row still holds it', async () => {
    const old = image('old.png')
    const payload = { source: 'history', kind: 'image', name: '新图.png', path: '/data/outputs/new.png', mimeType: 'image/png' }
    const drop = (el: Element) =>
      el.dispatchEvent(dragEvent('drop', dataTransfer({ [MEDIA_DRAG_TYPE]: JSON.stringify(payload), [MEDIA_KIND_TYPE_PREFIX + 'image']: '1' })))

    const { wrapper, row } = show(buildRow([{ key: 'image-upload-single', files: [old] }]))
    drop(cellEl(wrapper, 1).element)
    await settle()
    expect(shell.argsOf('copy_into_app_data')).toEqual([{ src: '/data/outputs/new.png', subdirectory: 'grid-files', maxBytes: 20971520 }])
    expect(row.cells[0]!.mediaFiles).toEqual([{ name: '新图.png', dataUrl: '', path: '/data/grid-files/copy-1.png', mimeType: 'image/png' }])
    expect(shell.argsOf('delete_app_data_file')).toEqual([{ path: old.path }])
    wrapper.unmount()

    // The same drop while a copied row holds the old picture deletes nothing.
    shell.calls.length = 0
    const held = buildRow([{ key: 'image-upload-single', files: [old] }])
    const second = show(held, { others: [copyRow(held)] })
    drop(cellEl(second.wrapper, 1).element)
    await settle()
    expect(second.row.cells[0]!.mediaFiles[0]!.path).toBe('/data/grid-files/copy-2.png')
    expect(shell.argsOf('delete_app_data_file')).toEqual([])
  })

  it('shows the copy\'s error and adds nothing when copying fails', async () => {
    shell.on('copy_into_app_data', () => {
      throw new CommandFailure('文件超过 20MB')
    })
    const { wrapper, row } = show(buildRow([{ key: 'image-upload-multi' }]))
    const payload = { source: 'library', kind: 'image', name: 'a.png', path: '/home/u/a.png' }
    cellEl(wrapper, 1).element.dispatchEvent(
      dragEvent('drop', dataTransfer({ [MEDIA_DRAG_TYPE]: JSON.stringify(payload), [MEDIA_KIND_TYPE_PREFIX + 'image']: '1' })),
    )
    await settle()
    expect(row.cells[0]!.mediaFiles).toEqual([])
  })

  it('takes a text drag from outside as a text entry', async () => {
    const { wrapper, row } = show(buildRow([{ key: 'text-input-multi', texts: ['一', ''] }]))
    cellEl(wrapper, 1).element.dispatchEvent(dragEvent('drop', dataTransfer({ 'text/plain': ' 二 ' })))
    await settle()
    expect(row.cells[0]!.inputData).toEqual(['一', '二'])
  })
})

describe('paste into the selected cell', () => {
  async function select(m: MountedRow, index: number): Promise<HTMLElement> {
    const el = cellEl(m.wrapper, index).element
    el.dispatchEvent(new Event('pointerdown', { bubbles: true }))
    await m.wrapper.vm.$nextTick()
    expect(m.selected.value).toBe(m.row.cells[index - 1]!.id)
    return el
  }

  it('turns an unconfigured cell into 单张图片 for one picture and 多张图片 for three, stored under grid-files', async () => {
    const m = show(buildRow([]))
    const first = await select(m, 1)
    const paste = pasteEvent({ files: [pngFile('a.png')] })
    first.dispatchEvent(paste)
    expect(paste.defaultPrevented).toBe(true)
    await settle()
    expect(m.row.cells[0]!.moduleKey).toBe('image-upload-single')
    expect(m.row.cells[0]!.mediaFiles).toHaveLength(1)
    expect(m.row.cells[0]!.mediaFiles[0]!.path).toMatch(/^\/data\/grid-files\/[0-9a-z]+-[0-9a-z]{6}-a\.png$/)
    expect(shell.argsOf('save_local_file')[0]!.subdirectory).toBe('grid-files')

    const second = await select(m, 2)
    second.dispatchEvent(pasteEvent({ files: [pngFile('b.png'), pngFile('c.png'), pngFile('d.png')] }))
    await settle()
    expect(m.row.cells[1]!.moduleKey).toBe('image-upload-multi')
    expect(m.row.cells[1]!.mediaFiles.map((f) => f.name)).toEqual(['b.png', 'c.png', 'd.png'])
  })

  it('leaves text pasted into the cell\'s own field to the field, and replaces the text when only the cell is selected', async () => {
    const m = show(buildRow([{ key: 'text-input-single', texts: ['旧'] }]))
    const el = await select(m, 1)
    const field = el.querySelector('textarea')!
    const inField = pasteEvent({ text: '新的文字' })
    field.dispatchEvent(inField)
    expect(inField.defaultPrevented).toBe(false)
    await settle()
    expect(m.row.cells[0]!.inputData).toEqual(['旧'])

    const onCell = pasteEvent({ text: '新的文字' })
    el.dispatchEvent(onCell)
    expect(onCell.defaultPrevented).toBe(true)
    await settle()
    expect(m.row.cells[0]!.inputData).toEqual(['新的文字'])
  })

  it('leaves pastes alone while the lightbox shows, while the row runs, and in text fields elsewhere', async () => {
    const m = show(buildRow([{ key: 'text-input-single', texts: ['旧'] }]))
    const el = await select(m, 1)
    const outside = document.createElement('input')
    document.body.appendChild(outside)
    const elsewhere = pasteEvent({ text: 'x' })
    outside.dispatchEvent(elsewhere)
    expect(elsewhere.defaultPrevented).toBe(false)

    document.documentElement.classList.add(LIGHTBOX_OPEN_CLASS)
    const underLightbox = pasteEvent({ text: 'x' })
    el.dispatchEvent(underLightbox)
    expect(underLightbox.defaultPrevented).toBe(false)
    document.documentElement.classList.remove(LIGHTBOX_OPEN_CLASS)

    m.row.status = 'running'
    await m.wrapper.vm.$nextTick()
    const whileRunning = pasteEvent({ text: 'x' })
    el.dispatchEvent(whileRunning)
    expect(whileRunning.defaultPrevented).toBe(false)
    await settle()
    expect(m.row.cells[0]!.inputData).toEqual(['旧'])
  })

  it('refuses pasted videos whatever the cell', async () => {
    const m = show(buildRow([]))
    const el = await select(m, 1)
    el.dispatchEvent(pasteEvent({ files: [new File(['v'], 'clip.mp4', { type: 'video/mp4' })] }))
    await settle()
    expect(m.row.cells[0]!.moduleKey).toBe('')
    expect(shell.argsOf('save_local_file')).toEqual([])
  })
})

describe('upload area and entries', () => {
  it('opens the picker on an empty 单张图片 cell but not on a filled one', async () => {
    const { wrapper } = show(buildRow([{ key: 'image-upload-single' }, { key: 'image-upload-single', files: [image('a.png')] }]))
    const clicks = vi.spyOn(HTMLInputElement.prototype, 'click').mockImplementation(() => {})
    await cellEl(wrapper, 1).find('.cell-upload').trigger('click')
    expect(clicks).toHaveBeenCalledTimes(1)
    await cellEl(wrapper, 2).find('.cell-upload').trigger('click')
    expect(clicks).toHaveBeenCalledTimes(1)
    expect(cellEl(wrapper, 1).find('.cell-upload').text()).toContain('点击上传')
    expect(cellEl(wrapper, 1).text()).toContain('支持粘贴')
    expect(cellEl(wrapper, 2).find('.cell-upload').text()).toContain('已上传一张图片（可拖拽替换）')
    expect(cellEl(wrapper, 2).text()).not.toContain('支持粘贴')
  })

  it('keeps the only entry of a 多条文本 cell and removes one of two', async () => {
    const { wrapper, row } = show(buildRow([{ key: 'text-input-multi', texts: ['一'] }]))
    expect(cellEl(wrapper, 1).findAll('.cell-x')).toHaveLength(0)
    await cellEl(wrapper, 1).findAll('.cell-btn').find((b) => b.text() === '添加')!.trigger('click')
    row.cells[0]!.inputData = ['一', '二']
    await wrapper.vm.$nextTick()
    const xs = cellEl(wrapper, 1).findAll('.cell-x')
    expect(xs).toHaveLength(2)
    await xs[0]!.trigger('click')
    expect(row.cells[0]!.inputData).toEqual(['二'])
  })
})

describe('sheets', () => {
  it('switches to the first model of a vendor that lacks the current one and fits the aspect ratio again', async () => {
    const { wrapper, row } = show(
      buildRow([{ key: 'text-input-single', texts: ['猫'] }, { key: 'ai-image-generation', sources: [1] }, { key: 'output-image' }]),
      { models: [GPT_IMAGE, GEMINI_IMAGE, GPT_TEXT] },
    )
    row.cells[1]!.aspectRatio = '5:3'
    row.cells[1]!.imageResolution = '4K'
    await cellEl(wrapper, 2).findAll('.cell-head-btn').find((b) => b.text() === '设置')!.trigger('click')
    const vendors = [...document.body.querySelectorAll<HTMLButtonElement>('[data-vendor]')].map((b) => b.dataset.vendor)
    expect(vendors).toEqual(['gpt', 'google'])
    document.body.querySelector<HTMLButtonElement>('[data-vendor="google"]')!.click()
    await wrapper.vm.$nextTick()
    expect(row.cells[1]).toMatchObject({ vendor: 'google', model: 'gemini-image', aspectRatio: '1:1', imageResolution: '1K' })
    expect(document.body.textContent).not.toContain('品质')
  })

  it('says so when there is no style to choose', async () => {
    const { wrapper } = show(buildRow([{ key: 'style-select' }]), { styles: [] })
    expect(cellEl(wrapper, 1).text()).toContain('不选 = 用原始提示词出图')
    await cellEl(wrapper, 1).findAll('.cell-btn').find((b) => b.text() === '添加')!.trigger('click')
    expect(document.body.querySelector('.overlay-root')!.textContent).toContain('还没有风格。去常规模式添加。')
  })

  it('lists the sources a generation cell accepts, marks the chosen ones and appends a choice', async () => {
    const { wrapper, row } = show(
      buildRow([
        { key: 'text-input-single', texts: ['猫'] },
        { key: 'video-upload-single' },
        { key: 'image-upload-single' },
        { key: 'ai-image-generation', sources: [1] },
        { key: 'output-image' },
      ]),
    )
    await cellEl(wrapper, 4).findAll('.cell-btn').find((b) => b.text() === '添加')!.trigger('click')
    const choices = [...document.body.querySelectorAll<HTMLButtonElement>('[data-source]')].filter((b) => b.tagName === 'BUTTON')
    expect(choices.map((b) => [b.textContent!.trim(), b.disabled])).toEqual([
      ['模块1: 单条文本 · 已选', true],
      ['模块3: 单张图片', false],
    ])
    choices[1]!.click()
    await wrapper.vm.$nextTick()
    expect(row.cells[3]!.inputSources).toEqual([1, 3])
    expect(cellEl(wrapper, 4).findAll('.source-tag').map((t) => t.text().replace('×', '').trim())).toEqual(['1单条文本', '3单张图片'])
  })

  it('configures an empty cell from the module picker, and the row adds the output after a generation cell', async () => {
    const { wrapper, row } = show(buildRow([{ key: 'text-input-single', texts: ['猫'] }]))
    await cellEl(wrapper, 2).find('.cell-configure').trigger('click')
    expect(document.body.querySelector('.overlay-title')!.textContent).toBe('配置 模块2')
    const sections = [...document.body.querySelectorAll('.sheet-section-title')].map((h) => h.textContent)
    expect(sections).toEqual(['输入', '生成', '输出'])
    sheetButton('生成图片')!.click()
    await wrapper.vm.$nextTick()
    expect(row.cells.slice(0, 3).map((c) => c.moduleKey)).toEqual(['text-input-single', 'ai-image-generation', 'output-image'])
    expect(row.cells[1]!.inputSources).toEqual([1])
  })
})
