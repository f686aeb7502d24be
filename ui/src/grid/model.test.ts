import { describe, expect, it } from 'vitest'
import {
  clearCell,
  configureCell,
  copyRow,
  createCell,
  createRow,
  defaultCellModel,
  eligibleSources,
  gridId,
  refreshRowModels,
  renumberCells,
  reorderGroupRows,
  sharedLabel,
} from './model'
import { CELL_MODULES, canFeed, followerKey, generationKind } from './modules'
import { BLIND_TEXT, GPT_IMAGE, GPT_TEXT, NO_REFS, buildCells, buildRow, image, makeCatalog } from './testkit'
import type { GridRow } from './types'

const catalog = makeCatalog()

describe('module table', () => {
  // key, label, type, feeds image generation, feeds text generation
  const table: [string, string, string, boolean, boolean][] = [
    ['text-input-single', '单条文本', 'input', true, true],
    ['text-input-multi', '多条文本', 'input', true, true],
    ['image-upload-single', '单张图片', 'input', true, true],
    ['image-upload-multi', '多张图片', 'input', true, true],
    ['file-upload-single', '单份文件', 'input', true, true],
    ['file-upload-multi', '多份文件', 'input', true, true],
    ['video-upload-single', '单个视频', 'input', false, false],
    ['video-upload-multi', '多个视频', 'input', false, false],
    ['style-select', '画面风格', 'input', true, false],
    ['ai-image-generation', '生成图片', 'ai', false, false],
    ['output-image', '输出图片', 'output', true, true],
    ['ai-text-generation', '生成文本', 'ai', false, false],
    ['output-text', '输出文本', 'output', true, true],
  ]

  it('lists every module in picker order with its label, type and source rules', () => {
    expect(CELL_MODULES.map((m) => [m.key, m.label, m.type])).toEqual(table.map(([k, l, t]) => [k, l, t]))
    for (const [key, , , image, text] of table) {
      expect([key, canFeed(key as never, 'ai-image-generation'), canFeed(key as never, 'ai-text-generation')]).toEqual([
        key,
        image,
        text,
      ])
    }
  })

  it('names the follower and the catalog kind of each generation key', () => {
    expect(followerKey('ai-image-generation')).toBe('output-image')
    expect(followerKey('ai-text-generation')).toBe('output-text')
    expect(followerKey('text-input-single')).toBe('')
    expect(generationKind('ai-text-generation')).toBe('text')
    expect(generationKind('ai-image-generation')).toBe('image')
  })
})

describe('factories', () => {
  it('makes ids of prefix, base-36 time and five random characters', () => {
    expect(gridId('row')).toMatch(/^row-[0-9a-z]+-[0-9a-z]{5}$/)
  })

  it('picks the default model by the preferred vendors, then by vendor order', () => {
    expect(defaultCellModel(catalog, 'image')).toEqual({ vendor: 'gpt', model: 'gpt-image-2' })
    expect(defaultCellModel(catalog, 'text')).toEqual({ vendor: 'gpt', model: 'gpt-5.5' })
    expect(defaultCellModel(makeCatalog([BLIND_TEXT, NO_REFS]), 'image')).toEqual({ vendor: 'custom', model: 'plain-image' })
    expect(defaultCellModel(makeCatalog([BLIND_TEXT]), 'image')).toEqual({ vendor: '', model: '' })
    const google = { ...GPT_IMAGE, id: 'g-img', vendor: 'google', providerKind: 'gemini' as const }
    expect(defaultCellModel(makeCatalog([GPT_IMAGE, google]), 'image')).toEqual({ vendor: 'google', model: 'g-img' })
  })

  it('gives a new image generation cell the image defaults of its model', () => {
    const cell = createCell(2, 'ai-image-generation', catalog)
    expect(cell).toMatchObject({
      moduleName: '生成图片',
      moduleType: 'ai',
      vendor: 'gpt',
      model: 'gpt-image-2',
      aspectRatio: '1:1',
      imageResolution: '2K',
      imageQuality: 'auto',
      inputData: [''],
    })
    expect(createCell(3, '', catalog)).toMatchObject({ moduleName: '模块3', moduleType: 'empty', moduleKey: '' })
  })

  it('builds preset rows whose generation cell takes every eligible earlier cell', () => {
    const row = createRow(catalog, 'text', 'g1')
    expect(row.cells.map((c) => c.moduleKey).slice(0, 4)).toEqual(['text-input-single', 'ai-text-generation', 'output-text', ''])
    expect(row.cells[1]!.inputSources).toEqual([1])
    expect(row).toMatchObject({ name: '未命名', groupId: 'g1', shared: false, status: 'idle', imageHistory: [] })
    expect(createRow(catalog, 'empty', 'g1').cells.every((c) => c.moduleKey === '')).toBe(true)
  })

  it('copies a row with new ids, a copy name and empty outputs that share the input files', () => {
    const row: GridRow = {
      ...buildRow([
        { key: 'image-upload-single', files: [image('a.png')] },
        { key: 'ai-image-generation', sources: [1] },
        { key: 'output-image', files: [image('out.png', '/data/outputs/out.png')] },
      ]),
      name: '',
      shared: true,
      imageHistory: [{ path: '/data/outputs/out.png', createdAt: 1 }],
      status: 'failed',
    }
    const copy = copyRow(row)
    expect(copy.name).toBe('任务 副本')
    expect(copyRow({ ...row, name: '海报' }).name).toBe('海报 副本')
    expect(copy).toMatchObject({ groupId: row.groupId, shared: false, imageHistory: [], status: 'idle' })
    expect(copy.id).not.toBe(row.id)
    copy.cells.forEach((c, i) => expect(c.id).not.toBe(row.cells[i]!.id))
    expect(copy.cells[0]!.mediaFiles).toEqual(row.cells[0]!.mediaFiles)
    expect(copy.cells[0]!.mediaFiles[0]).not.toBe(row.cells[0]!.mediaFiles[0])
    expect(copy.cells[2]!.mediaFiles).toEqual([])
    expect(copy.cells[2]!.inputData).toEqual([])
    expect(sharedLabel(true)).toBe('已对邻座公开 · 同事拷走的是副本')
    expect(sharedLabel(false)).toBe('未公开 · 打开后，邻座里的同事刷新能看见')
  })
})

describe('editing operations', () => {
  it('configures a generation cell with its eligible sources and a follower output', () => {
    const cells = buildCells([{ key: 'text-input-single' }, { key: 'style-select' }, { key: 'video-upload-single' }])
    const before = cells[3]!.id
    const next = configureCell(cells, 4, 'ai-image-generation', catalog)
    expect(next[3]!.id).toBe(before)
    expect(next[3]!.inputSources).toEqual([1, 2])
    expect(next[4]!.moduleKey).toBe('output-image')
    expect(next[4]!.id).not.toBe(cells[4]!.id)
    expect(cells[3]!.moduleKey).toBe('')
  })

  it('does not overwrite a configured cell after a new generation cell', () => {
    const cells = buildCells([{ key: 'text-input-single' }, { key: '' }, { key: 'text-input-multi' }])
    const next = configureCell(cells, 2, 'ai-text-generation', catalog)
    expect(next[2]!.moduleKey).toBe('text-input-multi')
  })

  it('appends a new input to later generation cells that may take it', () => {
    const cells = buildCells([
      { key: '' },
      { key: 'text-input-single' },
      { key: 'ai-text-generation', sources: [2] },
      { key: 'output-text' },
      { key: 'ai-image-generation', sources: [2] },
      { key: 'output-image' },
    ])
    let next = configureCell(cells, 1, 'text-input-single', catalog)
    expect(next[2]!.inputSources).toEqual([2, 1])
    expect(next[4]!.inputSources).toEqual([2, 1])
    // A style feeds image cells only.
    next = configureCell(next, 1, 'style-select', catalog)
    expect(next[2]!.inputSources).toEqual([2])
    expect(next[4]!.inputSources).toEqual([2, 1])
    // Reconfiguring as a generation cell drops it from every source list.
    next = configureCell(next, 1, 'ai-text-generation', catalog)
    expect(next[4]!.inputSources).toEqual([2])
  })

  it('clears a cell, keeping its id, and drops it from every source list', () => {
    const cells = buildCells([{ key: 'text-input-single', texts: ['x'] }, { key: 'ai-text-generation', sources: [1] }, { key: 'output-text' }])
    const next = clearCell(cells, 1)
    expect(next[0]).toMatchObject({ id: cells[0]!.id, moduleKey: '', moduleName: '模块1', inputData: [''] })
    expect(next[1]!.inputSources).toEqual([])
  })

  it('renumbers dragged cells and keeps only sources now before their cell', () => {
    const cells = buildCells([
      { key: 'text-input-single' },
      { key: '' },
      { key: 'image-upload-single' },
      { key: '' },
      { key: 'ai-image-generation', sources: [1, 3] },
      { key: 'output-image' },
    ])
    // Drag cell 5 to position 2.
    const order = [cells[0]!, cells[4]!, cells[1]!, cells[2]!, cells[3]!, ...cells.slice(5)]
    const next = renumberCells(order)
    expect(next.map((c) => c.cellIndex)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12])
    expect(next[1]!.moduleKey).toBe('ai-image-generation')
    expect(next[1]!.inputSources).toEqual([1])
    expect(next[2]!.moduleName).toBe('模块3')
    expect(next[4]!.moduleName).toBe('模块5')
  })

  it('keeps sources that stay before their cell, mapped to the new numbers', () => {
    const cells = buildCells([{ key: 'text-input-single' }, { key: 'image-upload-single' }, { key: 'ai-image-generation', sources: [2, 1] }])
    const next = renumberCells([cells[1]!, cells[0]!, ...cells.slice(2)])
    expect(next[2]!.inputSources).toEqual([1, 2])
  })

  it('finds eligible sources in cell order', () => {
    const cells = buildCells([{ key: 'style-select' }, { key: 'video-upload-multi' }, { key: 'text-input-multi' }])
    expect(eligibleSources(cells, 4, 'ai-image-generation')).toEqual([1, 3])
    expect(eligibleSources(cells, 4, 'ai-text-generation')).toEqual([3])
    expect(eligibleSources(cells, 3, 'ai-text-generation')).toEqual([])
  })
})

describe('reorderGroupRows', () => {
  const row = (id: string, groupId: string) => ({ ...buildRow([]), id, groupId })
  const rows = [row('a1', 'A'), row('b1', 'B'), row('a2', 'A'), row('b2', 'B'), row('a3', 'A')]
  const ids = (list: GridRow[]) => list.map((r) => r.id)

  it.each([
    [['a3', 'a1', 'a2'], ['a3', 'a1', 'a2', 'b1', 'b2']],
    [['a2', 'zz', 'a2'], ['a2', 'a1', 'a3', 'b1', 'b2']],
  ])('orders the group as %j and places the block at its first row', (order, expected) => {
    expect(ids(reorderGroupRows(rows, 'A', order))).toEqual(expected)
  })

  it('gathers the group into one block and keeps the other rows in their order', () => {
    expect(ids(reorderGroupRows(rows, 'B', ['b2', 'b1']))).toEqual(['a1', 'b2', 'b1', 'a2', 'a3'])
    expect(reorderGroupRows(rows, 'C', ['a1'])).toBe(rows)
  })
})

describe('refreshRowModels', () => {
  it('replaces a model the catalog lacks with the default and fits the image choice', () => {
    const row = buildRow([
      { key: 'text-input-single' },
      { key: 'ai-image-generation', sources: [1], vendor: 'gone', model: 'old' },
      { key: 'output-image' },
    ])
    row.cells[1]!.aspectRatio = '7:1'
    row.cells[1]!.imageQuality = 'xhigh'
    const next = refreshRowModels(row, catalog)
    expect(next.cells[1]).toMatchObject({ vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '1:1', imageQuality: 'auto' })
  })

  it('keeps a stored model when the catalog offers no model of that kind at all', () => {
    const row = buildRow([{ key: 'text-input-single' }, { key: 'ai-text-generation', sources: [1], vendor: 'gpt', model: 'gpt-5.5' }, { key: 'output-text' }])
    const next = refreshRowModels(row, makeCatalog([GPT_IMAGE]))
    expect(next.cells[1]).toMatchObject({ vendor: 'gpt', model: 'gpt-5.5' })
    expect(refreshRowModels(row, makeCatalog([GPT_TEXT]))).toBe(row)
  })
})
