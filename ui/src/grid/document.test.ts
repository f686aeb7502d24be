import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import savedDocument from './fixtures/tasks.json'
import { loadTasksDocument, normalizeTasks, saveTasks, serializeTasks } from './document'
import { createGroup, createRow } from './model'
import { CommandFailure, FakeShell, GPT_TEXT, buildRow, image, makeCatalog, withDocuments } from './testkit'
import type { GridState } from './types'

const catalog = makeCatalog()

function v3Row(extra: Record<string, unknown>): Record<string, unknown> {
  return { id: 'row-1', name: '海报', groupId: 'g1', shared: false, imageHistory: [], ...extra }
}

function cellsOf(value: unknown) {
  return normalizeTasks(value, catalog).rows[0]!.cells
}

describe('normalizeTasks', () => {
  it.each([
    ['null', null],
    ['an array', [1, 2]],
    ['a number', 7],
    ['an empty object', {}],
    ['empty lists', { version: 3, groups: [], rows: [] }],
    ['lists of junk', { groups: [1, 'x', null], rows: [null, 'row', 3] }],
  ])('gives one default group with one empty row for %s', (_, value) => {
    const state = normalizeTasks(value, catalog)
    expect(state.groups).toHaveLength(1)
    expect(state.groups[0]).toMatchObject({ name: '默认分组', shared: false, collapsed: false })
    expect(state.rows).toHaveLength(1)
    expect(state.rows[0]!.groupId).toBe(state.groups[0]!.id)
    expect(state.rows[0]!.cells.every((c) => c.moduleKey === '')).toBe(true)
  })

  it('reads an older single-step text row as text input, text generation and output', () => {
    const state = normalizeTasks(
      { version: 1, rows: [{ id: 'old-1', name: '文案', prompt: '写一首诗', mode: 'text', vendor: 'deepseek', model: 'deepseek-v4-pro' }] },
      catalog,
    )
    const [row] = state.rows
    expect(row).toMatchObject({ id: 'old-1', name: '文案', status: 'idle', imageHistory: [] })
    expect(row!.cells.slice(0, 3).map((c) => c.moduleKey)).toEqual(['text-input-single', 'ai-text-generation', 'output-text'])
    expect(row!.cells[0]!.inputData).toEqual(['写一首诗'])
    expect(row!.cells[1]).toMatchObject({ vendor: 'deepseek', model: 'deepseek-v4-pro', inputSources: [1] })
    expect(row!.groupId).toBe(state.groups[0]!.id)
    expect(state.groups[0]!.name).toBe('默认分组')
  })

  it('reads an older image row, keeping its settings and replacing a model the catalog lacks', () => {
    const [row] = normalizeTasks(
      { rows: [{ prompt: '', vendor: 'gone', model: 'x', aspectRatio: '16:9', imageResolution: '4K', cells: [] }] },
      catalog,
    ).rows
    expect(row!.name).toBe('未命名')
    expect(row!.cells.slice(0, 3).map((c) => c.moduleKey)).toEqual(['text-input-single', 'ai-image-generation', 'output-image'])
    expect(row!.cells[0]!.inputData).toEqual([''])
    expect(row!.cells[1]).toMatchObject({ vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '16:9', imageResolution: '4K' })
  })

  it('chooses cells by their index: the later of two wins, out-of-range ones go, gaps are filled', () => {
    const cells = cellsOf({
      rows: [
        v3Row({
          cells: [
            { id: 'a', cellIndex: 2, moduleKey: 'text-input-single', inputData: ['first'] },
            { id: 'b', cellIndex: 2, moduleKey: 'text-input-single', inputData: ['second'] },
            { id: 'c', cellIndex: 15, moduleKey: 'text-input-single' },
          ],
        }),
      ],
    })
    expect(cells).toHaveLength(12)
    expect(cells[1]).toMatchObject({ id: 'b', cellIndex: 2, inputData: ['second'] })
    expect(cells.filter((c) => c.moduleKey !== '')).toHaveLength(1)
    expect(cells.map((c) => c.cellIndex)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12])
    expect(cells[0]!.moduleName).toBe('模块1')
  })

  it('repairs the fields of a stored cell', () => {
    const [cell] = cellsOf({
      rows: [
        v3Row({
          cells: [
            {
              moduleKey: 'gone-module',
              moduleType: 'ai',
              inputSources: [3, '3', 0, -1, 2.5, 4, 3],
              inputData: [null, 5, 'x'],
              outputMode: 'SINGLE',
              aspectRatio: '',
              mediaFiles: [
                { text: 'dropped text' },
                { name: 'a.png', dataUrl: '', path: '/d/grid-files/a.png', mimeType: 'image/png' },
                { name: 'nothing' },
                'junk',
              ],
            },
          ],
        }),
      ],
    })
    expect(cell).toMatchObject({
      cellIndex: 1,
      moduleKey: '',
      moduleType: 'empty',
      moduleName: '模块1',
      inputSources: [3, 4],
      inputData: ['', '5', 'x'],
      outputMode: 'multiple',
      aspectRatio: '1:1',
      imageResolution: '2K',
      vendor: '',
      styleId: '',
    })
    expect(cell!.id).toMatch(/^cell-/)
    expect(cell!.mediaFiles).toEqual([
      { name: 'image', dataUrl: '', text: 'dropped text' },
      { name: 'a.png', dataUrl: '', path: '/d/grid-files/a.png', mimeType: 'image/png' },
    ])
  })

  it('gives a row whose cells are all unreadable the cells of the image preset', () => {
    const cells = cellsOf({ rows: [v3Row({ cells: [1, null] })] })
    expect(cells.slice(0, 3).map((c) => c.moduleKey)).toEqual(['text-input-single', 'ai-image-generation', 'output-image'])
  })

  it('names nameless groups and rows by position and keeps rows in existing groups', () => {
    const state = normalizeTasks(
      {
        groups: [{ id: 'g1', name: 'A', shared: 'yes' }, 'junk', { id: '', name: '' }],
        rows: [
          v3Row({ id: '', name: '', groupId: 'g1', cells: [{ moduleKey: 'text-input-single' }] }),
          v3Row({ id: 'r2', groupId: 'missing', shared: 1, cells: [{ moduleKey: 'text-input-single' }] }),
        ],
      },
      catalog,
    )
    expect(state.groups.map((g) => g.name)).toEqual(['A', '分组 3'])
    expect(state.groups[0]!.shared).toBe(false)
    expect(state.groups[1]!.id).toMatch(/^group-/)
    expect(state.rows[0]!.name).toBe('任务 1')
    expect(state.rows[0]!.id).toMatch(/^row-/)
    expect(state.rows[1]).toMatchObject({ groupId: 'g1', shared: false })
  })

  it('creates a default group for rows when no group survived', () => {
    const state = normalizeTasks({ rows: [v3Row({ groupId: 'g9', cells: [{ moduleKey: 'output-text' }] })] }, catalog)
    expect(state.groups.map((g) => g.name)).toEqual(['默认分组'])
    expect(state.rows[0]!.groupId).toBe(state.groups[0]!.id)
  })

  it('keeps at most 40 image history entries with a path', () => {
    const history = [
      { path: '  /d/outputs/a.png  ', createdAt: 5, name: 'a.png' },
      { path: '   ' },
      'junk',
      { path: '/d/outputs/b.png', createdAt: 'x' },
      ...Array.from({ length: 50 }, (_, i) => ({ path: `/d/outputs/${i}.png`, createdAt: i })),
    ]
    const [row] = normalizeTasks({ rows: [v3Row({ imageHistory: history, cells: [{ moduleKey: '' }] })] }, catalog).rows
    expect(row!.imageHistory).toHaveLength(40)
    expect(row!.imageHistory[0]).toEqual({ path: '/d/outputs/a.png', createdAt: 5, name: 'a.png' })
    expect(row!.imageHistory[1]).toEqual({ path: '/d/outputs/b.png', createdAt: 0 })
  })
})

describe('serializeTasks', () => {
  it('writes persisted fields only, files on disk without their data URL', () => {
    const row = buildRow([
      { key: 'image-upload-single', files: [{ name: 'a.png', dataUrl: 'data:image/png;base64,AAAA', path: '/d/grid-files/a.png' }] },
      { key: 'file-upload-multi', files: [{ name: '文本', dataUrl: '', mimeType: 'text/plain', text: 'hello' }] },
    ])
    row.status = 'failed'
    row.error = 'x'
    row.failedAiIndex = 2
    row.imageHistory = [{ path: '', createdAt: 1 }, { path: '/d/outputs/o.png', createdAt: 2 }]
    const file = serializeTasks({ groups: [{ id: 'group-1', name: 'G', shared: false, collapsed: true }], rows: [row] })
    expect(file.version).toBe(3)
    expect(Object.keys(file.rows[0]!)).toEqual(['id', 'name', 'groupId', 'shared', 'imageHistory', 'cells'])
    expect(file.rows[0]!.imageHistory).toEqual([{ path: '/d/outputs/o.png', createdAt: 2 }])
    expect(file.rows[0]!.cells[0]!.mediaFiles).toEqual([{ name: 'a.png', dataUrl: '', path: '/d/grid-files/a.png' }])
    expect(file.rows[0]!.cells[1]!.mediaFiles).toEqual([{ name: '文本', dataUrl: '', mimeType: 'text/plain', text: 'hello' }])
  })

  it('reads back what it wrote, older shapes included', () => {
    const first = normalizeTasks(
      {
        groups: [{ id: 'g1', name: 'A', shared: true, collapsed: false }],
        rows: [
          { id: 'old', name: '旧', prompt: 'p', mode: 'text', groupId: 'g1' },
          v3Row({ groupId: 'g1', cells: [{ cellIndex: 1, moduleKey: 'file-upload-single', mediaFiles: [{ text: 't' }] }] }),
        ],
      },
      catalog,
    )
    const written = serializeTasks(first)
    const again = serializeTasks(normalizeTasks(JSON.parse(JSON.stringify(written)), catalog))
    expect(again).toEqual(written)
  })

  it('reads the document of the native round-trip test back into exactly that document', () => {
    // tests/grid/tasks_document_test.cpp stores this document through the real commands.
    expect(serializeTasks(normalizeTasks(structuredClone(savedDocument), catalog))).toEqual(savedDocument)
  })

  it('gives a state without groups the default group', () => {
    const row = createRow(catalog, 'empty', 'nowhere')
    const file = serializeTasks({ groups: [], rows: [row] })
    expect(file.groups.map((g) => g.name)).toEqual(['默认分组'])
    expect(file.rows[0]!.groupId).toBe(file.groups[0]!.id)
  })
})

describe('loading and saving tasks.json', () => {
  let shell: FakeShell
  let docs: Map<string, unknown>

  const withRows = (name: string) => ({ version: 3, groups: [{ id: 'g', name: 'G' }], rows: [v3Row({ name, cells: [{}] })] })

  beforeEach(() => {
    shell = new FakeShell()
    docs = withDocuments(shell)
  })
  afterEach(() => shell.dispose())

  function state(): GridState {
    const group = createGroup('分组')
    return { groups: [group], rows: [{ ...createRow(makeCatalog([GPT_TEXT]), 'text', group.id), name: '新' }] }
  }

  it.each([
    ['a document with rows', withRows('当前'), withRows('备份'), '当前'],
    ['no document', undefined, withRows('备份'), '备份'],
    ['an unreadable document', new CommandFailure('JSON 无法解析: x'), withRows('备份'), '备份'],
    ['a blank document', { version: 3, groups: [], rows: [] }, withRows('备份'), '备份'],
    ['a document without a row list', { version: 3 }, withRows('备份'), '备份'],
  ])('with %s in tasks.json loads the right generation', async (_, current, backup, expected) => {
    if (current !== undefined) docs.set('tasks.json', current)
    docs.set('tasks.bak.json', backup)
    const value = (await loadTasksDocument()) as { rows: { name: string }[] }
    expect(value.rows[0]!.name).toBe(expected)
  })

  it('keeps an emptied grid empty: deleted rows do not come back from the backup', async () => {
    docs.set('tasks.json', withRows('旧'))
    const group = createGroup('保留的分组')
    await saveTasks({ groups: [group], rows: [] })
    expect((docs.get('tasks.bak.json') as { rows: { name: string }[] }).rows[0]!.name).toBe('旧')
    const loaded = normalizeTasks(await loadTasksDocument(), catalog)
    expect(loaded.rows).toEqual([])
    expect(loaded.groups.map((g) => g.name)).toEqual(['保留的分组'])
  })

  it('answers tasks.json as it stands when neither file holds rows', async () => {
    docs.set('tasks.bak.json', { rows: [] })
    expect(await loadTasksDocument()).toBeNull()
    docs.set('tasks.json', { version: 3 })
    expect(await loadTasksDocument()).toEqual({ version: 3 })
  })

  it('backs up the document it replaces when that holds rows', async () => {
    const previous = withRows('上一代')
    docs.set('tasks.json', previous)
    const next = state()
    await saveTasks(next)
    expect(docs.get('tasks.bak.json')).toEqual(previous)
    expect(docs.get('tasks.json')).toEqual(serializeTasks(next))
    expect(shell.calls.map((c) => c.name)).toEqual(['read_data_json', 'write_data_json', 'write_data_json'])
  })

  it('leaves the backup alone when the replaced document holds no rows', async () => {
    const backup = withRows('备份')
    docs.set('tasks.bak.json', backup)
    docs.set('tasks.json', { version: 3, groups: [{ id: 'g', name: 'G' }], rows: [] })
    await saveTasks(state())
    expect(docs.get('tasks.bak.json')).toEqual(backup)
    await saveTasks(state())
    expect(docs.get('tasks.bak.json')).not.toEqual(backup)
  })

  it('keeps an unreadable tasks.json aside and still saves', async () => {
    const broken = new CommandFailure('JSON 无法解析: expected value at line 1 column 1')
    docs.set('tasks.json', broken)
    const next = state()
    await saveTasks(next)
    expect(shell.argsOf('backup_data_file')).toEqual([{ fileName: 'tasks.json' }])
    expect(docs.get('tasks.broken-20260101-000000.json')).toBe(broken)
    expect(docs.get('tasks.json')).toEqual(serializeTasks(next))
    expect(docs.has('tasks.bak.json')).toBe(false)
  })

  it('does not overwrite an unreadable tasks.json that cannot be kept aside', async () => {
    shell.on('read_data_json', () => {
      throw new CommandFailure('Permission denied (os error 13)')
    })
    shell.on('backup_data_file', () => {
      throw new CommandFailure('备份失败: Permission denied (os error 13)')
    })
    await expect(saveTasks(state())).rejects.toThrow('Permission denied (os error 13)；备份失败')
    expect(shell.argsOf('write_data_json')).toEqual([])
  })

  it('passes a failed write on to the caller', async () => {
    shell.on('write_data_json', () => {
      throw new CommandFailure('替换数据文件失败: disk full')
    })
    await expect(saveTasks(state())).rejects.toBe('替换数据文件失败: disk full')
  })

  it('reads a saved document back unchanged, a text-only file included', async () => {
    const first = state()
    first.rows[0]!.cells[0] = { ...first.rows[0]!.cells[0]!, moduleKey: 'file-upload-single', moduleName: '单份文件', moduleType: 'input' }
    first.rows[0]!.cells[0]!.mediaFiles = [{ name: '文本', dataUrl: '', mimeType: 'text/plain', text: '纯文本' }, image('a.png')]
    await saveTasks(first)
    const loaded = normalizeTasks(await loadTasksDocument(), makeCatalog([GPT_TEXT]))
    expect(serializeTasks(loaded)).toEqual(serializeTasks(first))
  })
})
