// The exchange plugged into the real grid and canvas workbenches: what only shows once both sides meet.
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { makeFixture, type Fixture } from '../models/testFixture'
import { setWatermarkEnabled } from '../watermark'
import { GPT_IMAGE, GPT_TEXT, buildCells, image } from '../grid/testkit'
import type { TasksFile } from '../grid/types'
import { provideGridLanWork } from '../grid/page/seams'
import { provideCanvasLanWork } from '../canvas/page/seams'
import GridWorkbench from '../grid/page/GridWorkbench.vue'
import CanvasWorkbench from '../canvas/page/CanvasWorkbench.vue'
import { graphOf, node, stubResizeObserver } from '../canvas/testkit'
import type { GraphsFile } from '../canvas/types'
import { IMPORTS_FILE, resetWorksClient } from './client'
import { lanWorkExchange } from '.'

let f: Fixture
let wrapper: VueWrapper | null = null

beforeAll(() => {
  stubResizeObserver()
  Element.prototype.scrollIntoView ??= function () {}
})

beforeEach(() => {
  resetWorksClient()
  f = makeFixture()
  f.setModels([GPT_IMAGE, GPT_TEXT])
  setWatermarkEnabled(false)
  for (const name of ['delete_app_data_file', 'append_log', 'window_intercept_close', 'append_history']) f.shell.on(name, () => null)
  f.shell.on('app_data_files_exist', (a) => (a.paths as string[]).map(() => true))
  f.shell.on('list_history', () => [])
  f.shell.on('lan_refresh', () => ({}))
  provideGridLanWork(lanWorkExchange)
  provideCanvasLanWork(lanWorkExchange)
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  provideGridLanWork(null)
  provideCanvasLanWork(null)
  f.dispose()
  document.body.innerHTML = ''
})

async function settle(): Promise<void> {
  for (let i = 0; i < 6; i++) await flushPromises()
}

function bodyButton(text: string, within = 'body'): HTMLButtonElement {
  const found = [...document.querySelectorAll<HTMLButtonElement>(`${within} button`)].find((b) => b.textContent?.trim() === text)
  if (!found) throw new Error(`no button ${text} in ${within}`)
  return found
}

const deleted = () => f.shell.argsOf('delete_app_data_file').map((a) => a.path)

function catalogWith(kind: 'grid-row' | 'canvas-graph', id: string) {
  return [{ peerId: 'PEER', alias: '小王', online: true, items: [{ kind, id, name: '海报', groupName: '默认分组', updatedAt: 1, fileCount: 2, byteSize: 9 }] }]
}

describe('the grid with the exchange', () => {
  function setUp(sharedGroup = false): void {
    const mine = buildCells([{ key: 'image-upload-multi', files: [image('shared.png')] }])
    f.docs.set('tasks.json', {
      version: 3,
      groups: [{ id: 'g1', name: '我的', shared: sharedGroup, collapsed: false }],
      rows: [{ id: 'row-mine', name: '我的任务', groupId: 'g1', shared: false, imageHistory: [], cells: mine }],
    })
  }

  it('loads records and catalogs on first show, clones into "来自小王", asks the second time, and "覆盖" keeps id and place and releases only unused files', async () => {
    setUp()
    f.shell.on('lan_work_catalog', () => [])
    f.shell.on('lan_work_refresh', () => catalogWith('grid-row', 'row-remote'))
    let n = 0
    f.shell.on('lan_work_clone', () => {
      n++
      const cells = buildCells([{ key: 'image-upload-multi', files: [image('shared.png'), image(`u${n}.png`)] }])
      return {
        kind: 'grid-row',
        row: { id: 'row-remote', name: '海报', groupId: 'x', shared: true, imageHistory: [], cells },
        origin: { peerId: 'PEER', remoteId: 'row-remote', alias: '小王' },
      }
    })
    wrapper = mount(GridWorkbench, { attachTo: document.body })
    await settle()
    // The records are read before the catalogs are asked for.
    const calls = f.shell.calls.map((c) => (c.name === 'read_data_json' ? String(c.args.fileName) : c.name))
    expect(calls.indexOf(IMPORTS_FILE)).toBeGreaterThanOrEqual(0)
    expect(calls.indexOf('lan_work_catalog')).toBeGreaterThan(calls.indexOf(IMPORTS_FILE))
    expect(calls.indexOf('lan_work_refresh')).toBeGreaterThan(calls.indexOf(IMPORTS_FILE))
    expect(document.querySelectorAll('.lan-work-item')).toHaveLength(1)

    // First add: a new group named after the colleague, the colleague's name kept.
    bodyButton('添加到本机').click()
    await settle()
    expect(f.toasts()).toContainEqual(['success', '已添加到本机'])
    const rows = () => [...document.querySelectorAll<HTMLElement>('[data-row-id]')]
    expect(rows().map((r) => r.querySelector<HTMLInputElement>('.row-name')!.value)).toEqual(['我的任务', '海报'])
    expect(rows()[1]!.querySelector('.row-origin')!.textContent).toBe('来自 小王 的副本')

    // Second add: asked; "再拷一份" appends a copy named after the first.
    bodyButton('添加到本机').click()
    await settle()
    expect(document.querySelector('.lan-work-clone-dialog .lan-work-dialog-text')!.textContent).toBe(
      '本机已有「海报」（来自 小王）。覆盖会换成对方现在的快照。',
    )
    bodyButton('再拷一份', '.lan-work-clone-dialog').click()
    await settle()
    expect(rows().map((r) => r.querySelector<HTMLInputElement>('.row-name')!.value)).toEqual(['我的任务', '海报', '海报 副本'])
    const firstId = rows()[1]!.dataset.rowId!
    const copyId = rows()[2]!.dataset.rowId!

    // Third add: "覆盖" replaces the newest clone in place and frees only its own file.
    bodyButton('添加到本机').click()
    await settle()
    expect(deleted()).toEqual([])
    bodyButton('覆盖', '.lan-work-clone-dialog').click()
    await settle()
    expect(rows().map((r) => [r.dataset.rowId, r.querySelector<HTMLInputElement>('.row-name')!.value])).toEqual([
      ['row-mine', '我的任务'],
      [firstId, '海报'],
      [copyId, '海报'],
    ])
    expect(deleted()).toEqual(['/data/grid-files/u2.png'])
    const records = (f.docs.get(IMPORTS_FILE) as { items: { localId: string }[] }).items
    expect(records.map((r) => r.localId).sort()).toEqual([firstId, copyId].sort())
    await wrapper!.unmount()
    wrapper = null
    await settle()
    const saved = f.docs.get('tasks.json') as TasksFile
    const peerGroup = saved.groups.find((g) => g.name === '来自小王')
    expect(peerGroup?.shared).toBe(false)
    expect(saved.rows.filter((r) => r.groupId === peerGroup?.id).map((r) => r.id)).toEqual([firstId, copyId])
  })

  it('asks before running a row of a shared group, and asks again after sharing is switched off and on', async () => {
    setUp(true)
    f.shell.on('lan_work_catalog', () => [])
    f.shell.on('lan_work_refresh', () => [])
    wrapper = mount(GridWorkbench, { attachTo: document.body })
    await settle()
    const press = () => {
      document.querySelector('[data-row-id="row-mine"] .row-run')!.dispatchEvent(new Event('pointerdown', { bubbles: true, cancelable: true }))
      return settle()
    }
    const asking = () => document.querySelector('.lan-work-edit-dialog') !== null
    await press()
    expect(asking()).toBe(true)
    bodyButton('继续编辑', '.lan-work-edit-dialog').click()
    await settle()
    await press()
    expect(asking()).toBe(false)

    const toggle = () => document.querySelector<HTMLButtonElement>('[data-group-id="g1"] .lan-share-toggle')!
    toggle().click()
    await settle()
    toggle().click()
    await settle()
    expect(toggle().getAttribute('aria-pressed')).toBe('true')
    await press()
    expect(asking()).toBe(true)
  })
})

describe('the canvas with the exchange', () => {
  const pic = (name: string) => ({ name, path: `/data/canvas-files/${name}`, mimeType: 'image/png' })

  function graphs(count: number): GraphsFile {
    const list = [
      graphOf([node('i', 'input.image', { files: [pic('old.png'), pic('kept.png')] })], [], { id: 'g-a', name: '旧的', groupId: 'group-1' }),
      graphOf([node('i', 'input.image', { files: [pic('kept.png')] })], [], { id: 'g-b', name: '别的', groupId: 'group-1' }),
    ]
    for (let i = list.length; i < count; i++) list.push(graphOf([], [], { id: `g-${i}`, name: `画布${i}`, groupId: 'group-1' }))
    return { version: 2, currentId: 'g-b', groups: [{ id: 'group-1', name: '默认分组', shared: false, collapsed: false }], graphs: list }
  }

  async function openGraphs(): Promise<void> {
    wrapper = mount(CanvasWorkbench, { attachTo: document.body })
    await settle()
    bodyButton('画布', '.graph-tabs').click()
    await settle()
  }

  it('"覆盖" replaces the graph in place under "来自小王" and releases only canvas files no graph still uses', async () => {
    f.docs.set('graphs.json', graphs(49))
    f.docs.set(IMPORTS_FILE, { items: [{ peerId: 'PEER', remoteId: 'graph-remote', kind: 'canvas-graph', localId: 'g-a', alias: '小王', importedAt: 1 }] })
    f.shell.on('lan_work_catalog', () => catalogWith('canvas-graph', 'graph-remote'))
    f.shell.on('lan_work_refresh', () => catalogWith('canvas-graph', 'graph-remote'))
    f.shell.on('lan_work_clone', () => ({
      kind: 'canvas-graph',
      graph: graphOf([node('i', 'input.image', { files: [pic('new.png')] })], [], { id: 'graph-remote', name: '海报', createdAt: 3 }),
      origin: { peerId: 'PEER', remoteId: 'graph-remote', alias: '小王' },
    }))
    await openGraphs()
    // The origin stands under the name, in the name's column, not beside it squeezing the name.
    const main = document.querySelector('[data-graph-row="g-a"] .graph-row-main')!
    expect([...main.children].map((el) => [el.className, el.textContent!.trim()])).toEqual([
      ['graph-row-name', '旧的'],
      ['graph-muted graph-row-origin', '来自 小王 的副本'],
    ])
    bodyButton('添加到本机').click()
    await settle()
    expect(document.querySelector('.lan-work-clone-dialog .lan-work-dialog-text')!.textContent).toBe(
      '本机已有「海报」（来自 小王）。覆盖会换成对方现在的快照。',
    )
    bodyButton('覆盖', '.lan-work-clone-dialog').click()
    await settle()
    expect(deleted()).toEqual(['/data/canvas-files/old.png'])
    await wrapper!.unmount()
    wrapper = null
    await settle()
    const saved = f.docs.get('graphs.json') as GraphsFile
    expect(saved.graphs).toHaveLength(49)
    expect(saved.graphs[0]).toMatchObject({ id: 'g-a', name: '海报', shared: false, createdAt: 3 })
    const peerGroup = saved.groups.find((g) => g.name === '来自小王')
    expect(saved.graphs[0]!.groupId).toBe(peerGroup?.id)
    expect((f.docs.get(IMPORTS_FILE) as { items: unknown[] }).items).toHaveLength(1)
  })

  it('at 50 graphs every "添加到本机" is disabled with "最多 50 张画布"', async () => {
    f.docs.set('graphs.json', graphs(50))
    f.shell.on('lan_work_catalog', () => catalogWith('canvas-graph', 'graph-remote'))
    f.shell.on('lan_work_refresh', () => catalogWith('canvas-graph', 'graph-remote'))
    await openGraphs()
    const add = bodyButton('添加到本机')
    expect([add.disabled, add.title]).toEqual([true, '最多 50 张画布'])
  })

  it('asks before renaming a graph of a shared group from the list', async () => {
    const file = graphs(2)
    file.groups[0]!.shared = true
    f.docs.set('graphs.json', file)
    f.shell.on('lan_work_catalog', () => [])
    f.shell.on('lan_work_refresh', () => [])
    await openGraphs()
    document.querySelector<HTMLElement>('[data-graph-row="g-a"] .graph-icon-btn')!.click()
    await settle()
    bodyButton('重命名', '[data-graph-row="g-a"]').click()
    await settle()
    const field = document.querySelector<HTMLInputElement>('.graph-rename-field')!
    field.value = '新名字'
    field.dispatchEvent(new Event('input'))
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    await settle()
    expect(document.querySelector('.lan-work-edit-dialog')).not.toBeNull()
    expect(document.querySelector('[data-graph-row="g-a"] .graph-row-name')!.textContent).toBe('旧的')
    bodyButton('继续编辑', '.lan-work-edit-dialog').click()
    await settle()
    expect(document.querySelector('[data-graph-row="g-a"] .graph-row-name')!.textContent).toBe('新名字')
  })
})
