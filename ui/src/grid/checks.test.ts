import { afterEach, describe, expect, it } from 'vitest'
import { cellLamp, checkCell, checkRow, type LampContext } from './checks'
import { checkMissingFiles, missingFileRegistry } from './media'
import { clearFailureOnEdit, followTask, markCheckFailure, prepareRowRun } from './rowRun'
import { FakeShell, STYLES, buildCells, buildRow, image, makeCatalog, type CellSpec } from './testkit'
import type { ModelEntry } from './deps'
import type { GridRow } from './types'

/** A text-mode entry served by an image-only protocol, and the reverse. */
const TEXT_ON_IMAGE_PROTOCOL: ModelEntry = { id: 'odd-text', vendor: 'custom', mode: 'text', providerKind: 'openai-image' }
const IMAGE_ON_CHAT_PROTOCOL: ModelEntry = { id: 'odd-image', vendor: 'custom', mode: 'image', providerKind: 'openai-chat' }
const catalog = makeCatalog([...makeCatalog().models, TEXT_ON_IMAGE_PROTOCOL, IMAGE_ON_CHAT_PROTOCOL])

const textStep = (over: Partial<CellSpec> = {}): CellSpec => ({ key: 'ai-text-generation', sources: [1], ...over })
const imageStep = (over: Partial<CellSpec> = {}): CellSpec => ({ key: 'ai-image-generation', sources: [1], ...over })
const noRefsModel = { vendor: 'custom', model: 'plain-image' }

function messages(specs: CellSpec[], styles = STYLES): string[] {
  const cells = buildCells(specs, catalog)
  return cells.map((c) => checkCell(c, cells, catalog, styles))
}

describe('checkCell', () => {
  it.each<[string, CellSpec[], number, string]>([
    ['an output image without its step', [{ key: 'output-image' }], 1, '输出图片前面要紧跟「生成图片」'],
    ['an output text after an image step', [{ key: 'text-input-single', texts: ['x'] }, imageStep(), { key: 'output-text' }], 3, '输出文本前面要紧跟「生成文本」'],
    ['a step without a model', [{ key: 'text-input-single', texts: ['x'] }, imageStep({ vendor: '' }), { key: 'output-image' }], 2, '生成图片还没有选模型'],
    ['a step whose model left the list', [{ key: 'text-input-single', texts: ['x'] }, imageStep({ model: 'gone' }), { key: 'output-image' }], 2, '生成图片 的模型不在清单里'],
    ['a step without its output', [{ key: 'text-input-single', texts: ['x'] }, imageStep(), { key: 'output-text' }], 2, '生成图片 后面必须紧跟对应的输出格'],
    ['a step without sources', [{ key: 'text-input-single', texts: ['x'] }, imageStep({ sources: [] }), { key: 'output-image' }], 2, '生成图片还没有输入源，请点「+ 添加」'],
    ['a source that is gone', [{ key: 'text-input-single', texts: ['x'] }, imageStep({ sources: [1, 15] }), { key: 'output-image' }], 2, '生成图片 的输入源模块15已经不在了'],
    [
      'a text step on a model that cannot write',
      [{ key: 'text-input-single', texts: ['x'] }, textStep({ vendor: 'custom', model: 'odd-text' }), { key: 'output-text' }],
      2,
      '生成文本 的模型不能生文',
    ],
    [
      'images for a model that cannot see',
      [{ key: 'image-upload-single', files: [image('a.png')] }, textStep({ vendor: 'deepseek', model: 'deepseek-v4-pro' }), { key: 'output-text' }],
      2,
      '生成文本 的模型不能看图，换一个识图型号',
    ],
    ['a text step with only blanks', [{ key: 'text-input-single', texts: ['  '] }, textStep(), { key: 'output-text' }], 2, '生成文本 缺少文本输入'],
    [
      'an image step on a model that cannot draw',
      [{ key: 'text-input-single', texts: ['x'] }, imageStep({ vendor: 'custom', model: 'odd-image' }), { key: 'output-image' }],
      2,
      '生成图片 的模型不能出图',
    ],
    [
      'an image source for a model that takes no reference',
      [{ key: 'image-upload-single' }, imageStep(noRefsModel), { key: 'output-image' }],
      2,
      '当前模型不支持参考图，请去掉参考图或换一个支持的模型',
    ],
    [
      'an unlinked earlier output for a model that takes no reference',
      [
        { key: 'text-input-single', texts: ['x'] },
        imageStep(),
        { key: 'output-image' },
        imageStep(noRefsModel),
        { key: 'output-image' },
      ],
      4,
      '前面的输出图会当作参考图，当前模型不支持参考图，请换模型或去掉前面的出图',
    ],
    [
      'more references than the model takes',
      [{ key: 'image-upload-single', files: [image('a'), image('b'), image('c')] }, imageStep({ vendor: 'custom', model: 'two-refs' }), { key: 'output-image' }],
      2,
      '当前模型最多 2 张参考图',
    ],
    [
      'no reference for a model that needs one',
      [{ key: 'text-input-single', texts: ['x'] }, imageStep({ vendor: 'custom', model: 'edit-image' }), { key: 'output-image' }],
      2,
      '当前模型需要参考图',
    ],
    ['an image step with only blanks', [{ key: 'text-input-single', texts: [''] }, imageStep(), { key: 'output-image' }], 2, '生成图片 缺少输入'],
    ['a deleted style, even unused', [{ key: 'style-select', styleId: 'gone' }], 1, '该风格已删除，请重新选择'],
    ['an empty file cell in use', [{ key: 'file-upload-multi' }, imageStep(), { key: 'output-image' }], 1, '还没上传文件'],
    [
      'a file cell of unusable files',
      [{ key: 'file-upload-single', files: [{ name: 'a.zip', dataUrl: '', path: '/d/grid-files/a.zip' }, { name: 't', dataUrl: '', text: ' ' }] }, imageStep(), { key: 'output-image' }],
      1,
      '这些文件不能当提示词或参考图',
    ],
    ['a video cell in use', [{ key: 'video-upload-single' }, imageStep(), { key: 'output-image' }], 1, '当前模型不能把视频当输入，先不要挂到生成格'],
  ])('reports %s', (_, specs, index, message) => {
    expect(messages(specs)[index - 1]).toBe(message)
  })

  it('names an unnamed cell by its position', () => {
    const cells = buildCells([{ key: 'text-input-single', texts: ['x'] }, imageStep({ vendor: '' }), { key: 'output-image' }], catalog)
    cells[1]!.moduleName = ''
    expect(checkCell(cells[1]!, cells, catalog, STYLES)).toBe('模块2还没有选模型')
  })

  it('flags blanks on both the text step and its text cell', () => {
    const row = buildRow([{ key: 'text-input-single', texts: ['  '] }, textStep(), { key: 'output-text' }], catalog)
    expect(messages([{ key: 'text-input-single', texts: ['  '] }, textStep(), { key: 'output-text' }]).slice(0, 3)).toEqual([
      '还没填写文本',
      '生成文本 缺少文本输入',
      '',
    ])
    expect(checkRow(row, catalog, STYLES)).toBe('还没填写文本')
  })

  it('lets an empty image cell pass when a filled text gives the step its input', () => {
    const specs: CellSpec[] = [{ key: 'image-upload-single' }, { key: 'text-input-single', texts: ['海边'] }, imageStep({ sources: [1, 2] }), { key: 'output-image' }]
    expect(messages(specs).slice(0, 4)).toEqual(['', '', '', ''])
  })

  it('asks for the picture when an empty image cell is the only input', () => {
    expect(messages([{ key: 'image-upload-single' }, imageStep(), { key: 'output-image' }]).slice(0, 2)).toEqual(['还没上传图片', ''])
  })

  it('asks for text only where the text is needed', () => {
    const specs: CellSpec[] = [
      { key: 'text-input-single', texts: [''] },
      { key: 'image-upload-single', files: [image('a.png')] },
      imageStep({ sources: [1, 2] }),
      { key: 'output-image' },
    ]
    expect(messages(specs)[0]).toBe('')
    expect(messages([{ key: 'text-input-multi', texts: ['', ' '] }])[0]).toBe('')
  })

  it('does not check a style against an empty style list', () => {
    expect(messages([{ key: 'style-select', styleId: 'gone' }], [])[0]).toBe('')
    expect(messages([{ key: 'style-select', styleId: 'ink-wash' }])[0]).toBe('')
  })

  describe('missing files', () => {
    let shell: FakeShell
    afterEach(() => {
      shell.dispose()
      missingFileRegistry.clear()
    })

    it('reports a file that vanished from the disk while a step uses its cell', async () => {
      shell = new FakeShell().on('app_data_files_exist', (args) => (args.paths as string[]).map(() => false))
      await checkMissingFiles(['/data/grid-files/a.png', '/data/grid-files/b.png'])
      const named = messages([{ key: 'image-upload-single', files: [image('a.png')] }, imageStep(), { key: 'output-image' }])
      expect(named[0]).toBe('「a.png」在本机找不到了，请重新上传')
      const nameless = messages([{ key: 'file-upload-single', files: [{ ...image('b.png'), name: '' }] }, imageStep(), { key: 'output-image' }])
      expect(nameless[0]).toBe('「文件」在本机找不到了，请重新上传')
      expect(messages([{ key: 'image-upload-single', files: [image('a.png')] }])[0]).toBe('')
    })
  })
})

describe('checkRow', () => {
  it('asks for a generation cell first, then answers the first problem in cell order', () => {
    expect(checkRow(buildRow([{ key: 'text-input-single', texts: ['x'] }]), catalog, STYLES)).toBe('先配置一个生成格，后面紧跟输出格')
    const row = buildRow([{ key: 'output-image' }, { key: 'text-input-single', texts: ['x'] }, imageStep({ sources: [2] }), { key: 'output-image' }])
    expect(checkRow(row, catalog, STYLES)).toBe('输出图片前面要紧跟「生成图片」')
    expect(checkRow(buildRow([{ key: 'text-input-single', texts: ['x'] }, imageStep(), { key: 'output-image' }]), catalog, STYLES)).toBe('')
  })
})

describe('lamps and run status', () => {
  const specs: CellSpec[] = [
    { key: 'text-input-single', texts: ['x'] },
    imageStep(),
    { key: 'output-image' },
    textStep(),
    { key: 'output-text' },
  ]
  const context = (row: GridRow): LampContext => ({
    cells: row.cells,
    status: row.status,
    error: row.error,
    activeAiIndex: row.activeAiIndex,
    completedAiIndexes: row.completedAiIndexes,
    failedAiIndex: row.failedAiIndex,
    styles: STYLES,
  })
  const lamps = (row: GridRow) => row.cells.slice(0, 6).map((c) => cellLamp(c, context(row), catalog))

  it('shows the step being run, the steps done and the ones waiting', () => {
    const row = buildRow(specs, catalog)
    row.status = 'running'
    row.activeAiIndex = 4
    row.completedAiIndexes = [2]
    expect(lamps(row)).toEqual([
      { tone: 'ready', message: '输入已就绪' },
      { tone: 'ready', message: '这一步已完成' },
      { tone: 'ready', message: '这一步已完成' },
      { tone: 'running', message: '正在生成' },
      { tone: 'running', message: '正在生成' },
      { tone: 'idle', message: '' },
    ])
    row.status = 'queued'
    row.activeAiIndex = null
    row.completedAiIndexes = []
    expect(lamps(row)[2]).toEqual({ tone: 'waiting', message: '等待生成' })
  })

  it('puts a check message before everything else', () => {
    const row = buildRow(specs, catalog)
    row.status = 'running'
    row.cells[0]!.inputData = ['']
    expect(lamps(row)[0]).toEqual({ tone: 'invalid', message: '还没填写文本' })
  })

  it('keeps the failed step red after a failed run until an edit clears it', () => {
    const row = buildRow(specs, catalog)
    const snapshot = prepareRowRun(row)
    expect(snapshot.cells).not.toBe(row.cells)
    expect(row).toMatchObject({ status: 'queued', activeAiIndex: null, completedAiIndexes: [], failedAiIndex: undefined })
    row.completedAiIndexes = [2]
    row.failedAiIndex = 4
    followTask(row, { status: 'failed', error: '上游出错' })
    expect(lamps(row).map((l) => l.tone)).toEqual(['idle', 'idle', 'idle', 'failed', 'failed', 'idle'])
    expect(lamps(row)[3]!.message).toBe('上游出错')
    row.error = ''
    expect(lamps(row)[4]!.message).toBe('生成失败')
    row.error = '上游出错'

    row.cells[0]!.inputData = ['y']
    clearFailureOnEdit(row)
    expect(row).toMatchObject({ status: 'failed', error: undefined, failedAiIndex: undefined })
    expect(lamps(row).every((l) => l.tone === 'idle')).toBe(true)
  })

  it('clears the step marks when the task succeeds or is cancelled, and keeps errors of other states on edit', () => {
    const row = buildRow(specs, catalog)
    prepareRowRun(row)
    followTask(row, { status: 'running' })
    row.activeAiIndex = 2
    row.completedAiIndexes = [2]
    followTask(row, { status: 'cancelled', error: '已取消' })
    expect(row).toMatchObject({ status: 'cancelled', error: '已取消', activeAiIndex: null, completedAiIndexes: [], failedAiIndex: undefined })
    clearFailureOnEdit(row)
    expect(row.error).toBe('已取消')
    followTask(row, { status: 'succeeded' })
    expect(row.error).toBeUndefined()
  })

  it('stores a check message as the error without touching the status, and clears it on edit', () => {
    const row = buildRow(specs, catalog)
    row.failedAiIndex = 2
    markCheckFailure(row, '还没填写文本')
    expect(row).toMatchObject({ status: 'idle', error: '还没填写文本', failedAiIndex: undefined })
    clearFailureOnEdit(row)
    expect(row.error).toBeUndefined()
  })

  it('leaves a queued or running row alone when its cells change', () => {
    const row = buildRow(specs, catalog)
    row.status = 'running'
    row.failedAiIndex = 2
    row.error = 'x'
    clearFailureOnEdit(row)
    expect([row.failedAiIndex, row.error]).toEqual([2, 'x'])
  })
})
