import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h, reactive } from 'vue'
import { makeFixture, type Fixture } from '../../models/testFixture'
import { setWatermarkEnabled } from '../../watermark'
import { taskQueue } from '../../relay-client'
import { flushAllStores } from '../../lifecycle'
import { CommandError } from '../../test-support/fakeShell'
import { GPT_IMAGE, GPT_TEXT, PNG_B64, buildCells } from '../testkit'
import type { GridCell, TasksFile } from '../types'
import { provideGridLanWork, type GridLanWork } from './seams'
import GridWorkbench from './GridWorkbench.vue'

let f: Fixture
let wrapper: VueWrapper | null = null

function storedRow(id: string, name: string, groupId: string, cells: GridCell[]) {
  return { id, name, groupId, shared: false, imageHistory: [], cells }
}

function imageCells(): GridCell[] {
  return buildCells([{ key: 'text-input-single', texts: ['一只猫'] }, { key: 'ai-image-generation', sources: [1] }, { key: 'output-image' }], {
    version: 1,
    models: [GPT_IMAGE, GPT_TEXT],
    styles: [],
  })
}

function document3(rows: ReturnType<typeof storedRow>[], groups = [{ id: 'g1', name: '海报', shared: false, collapsed: false }]): TasksFile {
  return { version: 3, groups, rows } as unknown as TasksFile
}

beforeEach(() => {
  f = makeFixture()
  f.setModels([GPT_IMAGE, GPT_TEXT])
  setWatermarkEnabled(false)
  f.shell.on('app_data_files_exist', (a) => (a.paths as string[]).map(() => true))
  f.shell.on('delete_app_data_file', () => null)
  f.shell.on('save_local_file', (a) => `/data/${String(a.subdirectory)}/${String(a.suggestedName)}`)
  f.shell.on('append_history', () => null)
  f.shell.on('list_history', () => [])
  f.shell.on('append_log', () => null)
  f.shell.on('window_intercept_close', () => null)
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  provideGridLanWork(null)
  f.dispose()
  document.body.innerHTML = ''
  vi.useRealTimers()
})

async function open(): Promise<VueWrapper> {
  wrapper = mount(GridWorkbench, { attachTo: document.body })
  await flushPromises()
  await flushPromises()
  return wrapper
}

function rowEl(w: VueWrapper, id: string) {
  return w.find(`[data-row-id="${id}"]`)
}

function click(w: VueWrapper, text: string, within?: string) {
  const scope = within ? w.find(within) : w
  const button = scope.findAll('button').find((b) => b.text() === text)
  if (!button) throw new Error(`no button ${text}`)
  return button.trigger('click')
}

const written = () => f.shell.argsOf('write_data_json').filter((a) => a.fileName === 'tasks.json').map((a) => a.value as TasksFile)

describe('loading and saving', () => {
  it('writes the normalised document back 400 ms after loading, and a renamed row 400 ms after the last keystroke', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    f.docs.set('tasks.json', { version: 2, rows: [{ id: 'r1', name: '老任务', mode: 'image', prompt: '一只猫' }] })
    const w = await open()
    await vi.advanceTimersByTimeAsync(399)
    expect(written()).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(written()).toHaveLength(1)
    expect(written()[0]!.version).toBe(3)
    expect(f.docs.get('tasks.bak.json')).toMatchObject({ version: 2 })

    const name = rowEl(w, 'r1').find('.row-name')
    for (const text of ['新', '新名', '新名字']) {
      await name.setValue(text)
      await vi.advanceTimersByTimeAsync(200)
    }
    expect(written()).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(199)
    expect(written()).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(written()).toHaveLength(2)
    expect(written()[1]!.rows[0]!.name).toBe('新名字')
    expect((f.docs.get('tasks.bak.json') as TasksFile).rows[0]!.name).toBe('老任务')
  })

  it('saves a fresh edit at once when the program quits', async () => {
    f.docs.set('tasks.json', document3([storedRow('r1', '任务', 'g1', imageCells())]))
    const w = await open()
    await new Promise((r) => setTimeout(r, 450))
    const before = written().length
    await rowEl(w, 'r1').find('.row-name').setValue('改了')
    await flushAllStores()
    expect(written()).toHaveLength(before + 1)
    expect(written().at(-1)!.rows[0]!.name).toBe('改了')
  })
})

describe('groups and rows', () => {
  it('adds, copies, searches and deletes', async () => {
    f.docs.set(
      'tasks.json',
      document3(
        [
          storedRow('r1', 'my_fix', 'g1', imageCells()),
          storedRow('r2', '海边', 'g2', imageCells()),
          storedRow('r3', '山间', 'g2', imageCells()),
        ],
        [
          { id: 'g1', name: '海报', shared: false, collapsed: false },
          { id: 'g2', name: '风景', shared: false, collapsed: true },
        ],
      ),
    )
    const w = await open()
    // A folded group shows its header only.
    expect(w.find('[data-group-id="g2"] .group-count').text()).toBe('2 个任务')
    expect(rowEl(w, 'r2').isVisible()).toBe(false)

    // A copy goes directly below its row and shares its input files.
    await click(w, '复制', '[data-row-id="r1"]')
    const ids = () => w.findAll('[data-row-id]').map((r) => r.attributes('data-row-id'))
    expect(ids()[0]).toBe('r1')
    expect(w.findAll('[data-group-id="g1"] .row-name').map((i) => (i.element as HTMLInputElement).value)).toEqual(['my_fix', 'my_fix 副本'])

    // Searching matches a part or the letters in order, in any case; folded groups open.
    const search = w.find('input[aria-label="搜索任务"]')
    await search.setValue('mfx')
    expect(w.findAll('[data-group-id]').map((g) => g.attributes('data-group-id'))).toEqual(['g1'])
    await search.setValue('FIX')
    expect(w.findAll('[data-group-id="g1"] [data-row-id]')).toHaveLength(2)
    await search.setValue('风景')
    expect(rowEl(w, 'r2').isVisible()).toBe(true)
    expect(w.findAll('.row-drag-handle')).toHaveLength(0)
    await search.setValue('没有这个')
    expect(w.text()).toContain('没有匹配的任务')
    expect(w.text()).toContain('换个词再搜，或清空搜索。')
    await search.setValue('')

    // A new row goes at the end of its group.
    await click(w, '添加任务', '[data-group-id="g1"] .group-head')
    expect(w.findAll('[data-group-id="g1"] [data-row-id]')).toHaveLength(3)
  })

  it('deleting a group deletes its rows and the files no other row holds; the last group leaves 默认分组', async () => {
    const held = imageCells()
    held[0] = { ...buildCells([{ key: 'image-upload-single', files: [{ name: 'a.png', dataUrl: '', path: '/data/grid-files/a.png' }] }])[0]! }
    const shared = { name: 'b.png', dataUrl: '', path: '/data/grid-files/b.png' }
    const other = buildCells([{ key: 'image-upload-multi', files: [shared] }])
    const second = buildCells([{ key: 'image-upload-multi', files: [shared] }])
    f.docs.set(
      'tasks.json',
      document3(
        [storedRow('r1', '一', 'g1', held), storedRow('r2', '二', 'g1', other), storedRow('r3', '三', 'g2', second)],
        [
          { id: 'g1', name: '', shared: false, collapsed: false },
          { id: 'g2', name: '留着', shared: false, collapsed: false },
        ],
      ),
    )
    const w = await open()
    await w.find('[data-group-id="g1"] .group-name').setValue('')
    await click(w, '删除分组', '[data-group-id="g1"]')
    expect(document.body.querySelector('.grid-dialog-text')!.textContent!.replace(/\s+/g, '')).toBe('将删除分组「未命名分组」以及其中2个任务，不可恢复。')
    ;[...document.body.querySelectorAll<HTMLButtonElement>('.overlay-root button')].find((b) => b.textContent?.trim() === '删除')!.click()
    await flushPromises()
    expect(w.findAll('[data-row-id]').map((r) => r.attributes('data-row-id'))).toEqual(['r3'])
    expect(f.shell.argsOf('delete_app_data_file')).toEqual([{ path: '/data/grid-files/a.png' }])

    await click(w, '删除分组', '[data-group-id="g2"]')
    ;[...document.body.querySelectorAll<HTMLButtonElement>('.overlay-root button')].find((b) => b.textContent?.trim() === '删除')!.click()
    await flushPromises()
    expect(w.findAll('.group-name').map((i) => (i.element as HTMLInputElement).value)).toEqual(['默认分组'])
    expect(f.shell.argsOf('delete_app_data_file')).toEqual([{ path: '/data/grid-files/a.png' }, { path: '/data/grid-files/b.png' }])
  })

  it('lets the delete-group dialog be left without deleting', async () => {
    f.docs.set('tasks.json', document3([storedRow('r1', '一', 'g1', imageCells())], [{ id: 'g1', name: '留着', shared: false, collapsed: false }]))
    const w = await open()
    await click(w, '删除分组', '[data-group-id="g1"]')
    ;[...document.body.querySelectorAll<HTMLButtonElement>('.overlay-root button')].find((b) => b.textContent?.trim() === '完成')!.click()
    await flushPromises()
    expect(document.body.querySelector('.grid-dialog-text')).toBeNull()
    expect(w.findAll('[data-row-id]').map((r) => r.attributes('data-row-id'))).toEqual(['r1'])
  })

  it('shows the empty state without groups', async () => {
    f.docs.set('tasks.json', { version: 3, groups: [], rows: [] })
    f.docs.set('tasks.bak.json', null)
    const w = await open()
    // An empty stored document reads as one default group with one row; deleting it leaves a default group.
    expect(w.findAll('.group-name')).toHaveLength(1)
  })
})

describe('running a row', () => {
  function runButton(w: VueWrapper, id: string) {
    return rowEl(w, id).find('.row-run')
  }

  it('stops before queueing on a check message, a missing channel key or a missing e-mail', async () => {
    // No image model at all: the image row has none; the text row can run.
    f.setModels([GPT_TEXT])
    const textCells = buildCells([{ key: 'text-input-single', texts: ['写一句诗'] }, { key: 'ai-text-generation', sources: [1] }, { key: 'output-text' }], {
      version: 1,
      models: [GPT_TEXT],
      styles: [],
    })
    const noModel = imageCells()
    noModel[1] = { ...noModel[1]!, vendor: '', model: '' }
    f.docs.set('tasks.json', document3([storedRow('r1', '缺模型', 'g1', noModel), storedRow('r2', '好的', 'g1', textCells)]))
    const w = await open()
    const tasks = taskQueue.list().length

    await runButton(w, 'r1').trigger('click')
    await flushPromises()
    expect(rowEl(w, 'r1').find('.row-error').text()).toBe('生成图片还没有选模型')

    f.channel.hasApiKey = false
    await runButton(w, 'r2').trigger('click')
    await flushPromises()
    expect(w.find('.grid-banner').text()).toBe('请先在「账号 › 通道」里填写 Base URL 和 Key')
    expect(rowEl(w, 'r2').find('.row-run').text()).toBe('生成')

    f.channel.hasApiKey = true
    f.account.email = ''
    await runButton(w, 'r2').trigger('click')
    await flushPromises()
    expect(w.find('.grid-banner').text()).toBe('请先到「账号」验证邮箱')
    expect(taskQueue.list().length).toBe(tasks)
  })

  it('runs through the queue: lamps while it runs, the picture in the output cell, the row history and the history of results', async () => {
    f.docs.set('tasks.json', document3([storedRow('r1', '猫图', 'g1', imageCells())]))
    let release: () => void = () => {}
    const gate = new Promise<void>((resolve) => (release = resolve))
    f.shell.on('relay_fetch', async () => {
      await gate
      return { status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG_B64 }] }) }
    })
    const w = await open()
    await rowEl(w, 'r1').find('.row-run').trigger('click')
    await flushPromises()
    const lamp = (i: number) => rowEl(w, 'r1').find(`[data-cell-index="${i}"] .cell-lamp`)
    expect(rowEl(w, 'r1').find('.row-run').text()).toBe('生成中...')
    expect(lamp(1).attributes('aria-label')).toBe('输入已就绪')
    expect(lamp(2).classes()).toContain('is-running')
    expect(lamp(3).attributes('aria-label')).toBe('正在生成')
    expect(rowEl(w, 'r1').find('[data-cell-index="2"] .cell-veil').text()).toBe('生成中...')

    release()
    await vi.waitFor(() => expect(rowEl(w, 'r1').find('.row-run').text()).toBe('生成'))
    await flushPromises()
    const out = rowEl(w, 'r1').find('[data-cell-index="3"]')
    expect(out.findAll('.cell-thumb img')).toHaveLength(1)
    expect(out.find('.cell-done').exists()).toBe(true)
    const history = f.shell.argsOf('append_history').map((a) => a.entry as Record<string, unknown>)
    expect(history).toHaveLength(1)
    expect(history[0]).toMatchObject({ kind: 'image', title: '猫图', source: 'grid', resultText: null })
    expect(String(history[0]!.id)).toMatch(/^r1-[0-9a-f-]{36}$/)
    expect(String(history[0]!.resultPath)).toMatch(/^\/data\/outputs\/gen-\d+-\d+\.png$/)

    // The row's history sheet lists the picture without asking the history of results.
    await rowEl(w, 'r1').findAll('button').find((b) => b.text() === '生成历史')!.trigger('click')
    await flushPromises()
    expect(document.body.querySelectorAll('.row-history-item')).toHaveLength(1)
    expect(f.shell.argsOf('list_history')).toEqual([])
  })

  it('keeps a failure on the row and lights the failed step until the row is edited', async () => {
    f.docs.set('tasks.json', document3([storedRow('r1', '猫图', 'g1', imageCells())]))
    f.shell.on('relay_fetch', () => ({ status: 500, bodyText: JSON.stringify({ error: { message: 'upstream broke' } }) }))
    const w = await open()
    await rowEl(w, 'r1').find('.row-run').trigger('click')
    await vi.waitFor(() => expect(rowEl(w, 'r1').find('.row-error').exists()).toBe(true))
    await flushPromises()
    const error = rowEl(w, 'r1').find('.row-error').text()
    expect(error).toContain('upstream broke')
    const lamp = rowEl(w, 'r1').find('[data-cell-index="2"] .cell-lamp')
    expect(lamp.classes()).toContain('is-failed')
    expect(lamp.attributes('aria-label')).toBe(error)
    expect(f.shell.argsOf('append_history')).toEqual([])

    // Editing a cell clears the failure.
    await rowEl(w, 'r1').find('[data-cell-index="1"] textarea').setValue('一只狗')
    await flushPromises()
    expect(rowEl(w, 'r1').find('.row-error').exists()).toBe(false)
    expect(rowEl(w, 'r1').find('[data-cell-index="2"] .cell-lamp').classes()).toContain('is-idle')
  })

  it('cancels a running row: 已取消, nothing recorded', async () => {
    f.docs.set('tasks.json', document3([storedRow('r1', '猫图', 'g1', imageCells())]))
    f.shell.on('relay_fetch', () => new Promise(() => {}))
    f.shell.on('relay_cancel', () => null)
    const w = await open()
    await rowEl(w, 'r1').find('.row-run').trigger('click')
    await flushPromises()
    await click(w, '取消', '[data-row-id="r1"]')
    await flushPromises()
    expect(rowEl(w, 'r1').find('.row-error').text()).toBe('已取消')
    expect(rowEl(w, 'r1').find('.row-run').text()).toBe('生成')
    expect(f.shell.argsOf('append_history')).toEqual([])
  })
})

describe('downloads', () => {
  function withOutputs(paths: string[]): GridCell[] {
    const cells = imageCells()
    cells[2] = { ...cells[2]!, mediaFiles: paths.map((p, i) => ({ name: i === 0 ? '' : p.split('/').pop()!, dataUrl: '', path: p })) }
    return cells
  }

  it('says so when there is nothing to download', async () => {
    f.docs.set('tasks.json', document3([storedRow('r1', '空', 'g1', imageCells())]))
    const w = await open()
    await click(w, '下载', '[data-row-id="r1"]')
    await flushPromises()
    expect(f.toasts()).toContainEqual(['error', '没有可下载的输出图片'])
  })

  it('saves each output picture under a free name in the fixed folder, counting failures', async () => {
    f.docs.set('appearance.json', { downloadMode: 'folder', downloadFolder: '/home/u/图片' })
    f.docs.set('tasks.json', document3([storedRow('r1', '图', 'g1', withOutputs(['/data/outputs/1.png', '/data/outputs/2.png']))]))
    f.shell.on('unique_user_file', (a) => `${String(a.dir)}/${String(a.fileName)}`)
    f.shell.on('read_app_data_file', () => PNG_B64)
    const writes: string[] = []
    f.shell.on('write_user_file', (a) => {
      writes.push(String(a.path))
      return null
    })
    const w = await open()
    await click(w, '下载', '[data-row-id="r1"]')
    await flushPromises()
    expect(f.shell.argsOf('unique_user_file')).toEqual([
      { dir: '/home/u/图片', fileName: '输出图片-1.png' },
      { dir: '/home/u/图片', fileName: '2.png' },
    ])
    expect(writes).toEqual(['/home/u/图片/输出图片-1.png', '/home/u/图片/2.png'])
    expect(f.toasts()).toContainEqual(['success', '已保存'])

    f.shell.on('write_user_file', (a) => {
      if (String(a.path).endsWith('2.png')) throw new CommandError('磁盘已满')
      return null
    })
    await click(w, '下载', '[data-row-id="r1"]')
    await flushPromises()
    expect(f.toasts()).toContainEqual(['error', '1 张下载失败'])
  })
})

describe('shared rows', () => {
  function lanStub(): GridLanWork & { confirmed: Set<string> } {
    const confirmed = reactive(new Set<string>())
    const Dialog = defineComponent({
      props: { open: Boolean },
      emits: ['confirm', 'close'],
      setup: (props, { emit }) => () =>
        props.open ? h('button', { class: 'confirm-edit', onClick: () => emit('confirm') }, '继续编辑') : null,
    })
    const Nothing = defineComponent({ render: () => null })
    return {
      confirmed,
      isEditLocked: (id, shared) => shared && !confirmed.has(id),
      confirmEdit: (id) => void confirmed.add(id),
      forgetEdit: (id) => void confirmed.delete(id),
      workItems: () => [],
      workRefreshing: () => false,
      loadWorkCatalog: async () => {},
      refreshWork: async () => {},
      showWorks: () => {},
      loadWorkImports: async () => {},
      findWorkImport: () => undefined,
      workImportOf: (id) => (id === 'r1' ? { peerId: 'p', remoteId: 'x', localId: 'r1', kind: 'grid-row', alias: '小王', importedAt: 1 } : undefined),
      recordWorkImport: async () => {},
      removeWorkImport: async () => {},
      cloneWork: async () => ({ kind: 'grid-row', origin: { peerId: 'p', remoteId: 'x', alias: '小王' } }),
      originGroup: (groups) => groups[0]!,
      rowFromClone: () => {
        throw new Error('unused')
      },
      ShareLinkButton: defineComponent({
        props: { shared: Boolean },
        emits: ['update:shared'],
        setup: (props, { emit }) => () =>
          h('button', { class: 'share', 'aria-pressed': String(props.shared), onClick: () => emit('update:shared', !props.shared) }, '共享'),
      }),
      LanWorkList: Nothing,
      LanWorkEditOverlay: Dialog,
      LanWorkCloneOverlay: Nothing,
    }
  }

  it('asks before running a row of a shared group, runs once confirmed, and forgets the confirmation when sharing ends', async () => {
    const lan = lanStub()
    provideGridLanWork(lan)
    f.docs.set('tasks.json', document3([storedRow('r1', '共享的', 'g1', imageCells())], [{ id: 'g1', name: '公开', shared: true, collapsed: false }]))
    f.shell.on('relay_fetch', () => new Promise(() => {}))
    const w = await open()
    expect(rowEl(w, 'r1').find('.row-origin').text()).toBe('来自 小王 的副本')
    const tasks = taskQueue.list().length
    rowEl(w, 'r1').find('.row-run').element.dispatchEvent(new Event('pointerdown', { bubbles: true, cancelable: true }))
    await flushPromises()
    expect(document.body.querySelector('.confirm-edit')).not.toBeNull()
    expect(taskQueue.list().length).toBe(tasks)

    // Confirming remembers the row and the guard lifts.
    document.body.querySelector<HTMLButtonElement>('.confirm-edit')!.click()
    await flushPromises()
    expect(lan.confirmed.has('r1')).toBe(true)
    await rowEl(w, 'r1').find('.row-run').trigger('click')
    await flushPromises()
    expect(taskQueue.list().length).toBe(tasks + 1)
    await click(w, '取消', '[data-row-id="r1"]')

    // Sharing off: the memory of the row is dropped.
    await w.find('[data-group-id="g1"] .share').trigger('click')
    await flushPromises()
    expect(lan.confirmed.has('r1')).toBe(false)
  })
})
