import { afterEach, describe, expect, it } from 'vitest'
import { FakeShell, withDocuments } from '../test-support/fakeShell'
import { NEEDS_REFS, buildRow, image, makeCatalog, PNG_B64, STYLES, type CellSpec } from '../grid/testkit'
import { setWatermarkEnabled } from '../watermark'
import { chatImageSaver } from './invoke'
import {
  buildToolList,
  checkRecord,
  checkRowCall,
  parseToolCall,
  rowSource,
  toolParameters,
  type InvokeSource,
} from './tools'
import type { InvokeInput, InvokeRecord } from './types'

const catalog = makeCatalog()

function row(specs: CellSpec[], name = '主图') {
  return { ...buildRow(specs, catalog), name }
}

const TEXT_TO_IMAGE: CellSpec[] = [
  { key: 'text-input-single', texts: [''] },
  { key: 'ai-image-generation', sources: [1] },
  { key: 'output-image' },
]

describe('row sources', () => {
  it('offers one field per input cell, none for a video upload, and required flags from the checks', () => {
    const source = rowSource(
      row([
        { key: 'video-upload-single' },
        { key: 'text-input-multi', texts: ['a', 'b'] },
        { key: 'image-upload-multi', files: [image('p.png'), { name: 'x', dataUrl: 'data:' }] },
        { key: 'style-select', styleId: 'ink-wash' },
        { key: 'ai-image-generation', sources: [2, 3, 4] },
        { key: 'output-image' },
      ]),
      '',
      catalog,
      STYLES,
    )
    expect(source.groupName).toBe('未分组')
    expect(source.fields.map((f) => [f.key, f.kind, f.maxImages, f.required])).toEqual([
      ['cell-2', 'multiline', 0, false],
      ['cell-3', 'image', 16, false],
      ['cell-4', 'style', 0, false],
    ])
    expect(source.fields[0]!.text).toBe('a\nb')
    expect(source.fields[1]!.images).toEqual([{ path: '/data/grid-files/p.png', name: 'p.png', mimeType: 'image/png' }])
    expect(source.fields[2]!.styleName).toBe('中国水墨')
    expect(source.hard).toBeUndefined()
  })

  it('a row without a generation cell is disabled; an empty required text is a hint, not a hard reason', () => {
    expect(rowSource(row([{ key: 'text-input-single' }]), 'g', catalog, STYLES).disabled).toBe('这一行还没有生成格')
    const source = rowSource(row(TEXT_TO_IMAGE), 'g', catalog, STYLES)
    expect(source.fields[0]).toMatchObject({ key: 'cell-1', required: true, hint: '还没填写文本' })
    expect(source.missing).toBe(true)
    expect(source.hard).toBeUndefined()
  })
})

describe('classification of the row checks', () => {
  it.each([
    ['an empty text cell is soft on itself', TEXT_TO_IMAGE, [], [['soft', 'cell-1', '还没填写文本'], ['soft', 'cell-1', '生成图片 缺少输入']]],
    ['the text given by the call clears it', TEXT_TO_IMAGE, [{ key: 'cell-1', label: '', text: '猫' }], []],
    [
      'a model that needs a reference and has no image cell is hard',
      [{ key: 'text-input-single', texts: ['猫'] }, { key: 'ai-image-generation', sources: [1], vendor: 'custom', model: NEEDS_REFS.id }, { key: 'output-image' }],
      [],
      [['hard', '*', '当前模型需要参考图']],
    ],
    [
      'a generation cell without a model is hard on the whole call',
      [{ key: 'text-input-single', texts: ['猫'] }, { key: 'ai-image-generation', sources: [1], vendor: '', model: '' }, { key: 'output-image' }],
      [],
      [['hard', '*', '生成图片还没有选模型']],
    ],
    ['no generation cell', [{ key: 'text-input-single', texts: ['x'] }], [], [['hard', '*', '先配置一个生成格，后面紧跟输出格']]],
  ] as const)('%s', (_, specs, inputs, expected) => {
    const issues = checkRowCall(row(specs as unknown as CellSpec[]), inputs as never, catalog, STYLES)
    expect(issues.map((i) => [i.level, i.key, i.reason])).toEqual(expected)
  })

  it('a record adds its own invalid entries: bad JSON is hard, others soft unless their key has an issue', () => {
    const source = rowSource(row(TEXT_TO_IMAGE), 'g', catalog, STYLES)
    const record: InvokeRecord = {
      kind: 'task-row',
      sourceId: source.id,
      sourceName: 'x',
      inputs: [{ key: 'cell-1', label: '', text: '猫' }],
      status: 'pending',
      origin: 'model',
      startedAt: 0,
      invalid: [
        { key: '*', reason: '参数不是合法 JSON' },
        { key: 'cell-9', reason: 'cell-9 不能为空' },
      ],
    }
    const check = (s: InvokeSource, inputs: InvokeInput[]) => checkRowCall(s.row!, inputs, catalog, STYLES)
    expect(checkRecord(record, source, check).map((i) => [i.level, i.key])).toEqual([
      ['hard', '*'],
      ['soft', 'cell-9'],
    ])
    expect(checkRecord(record, undefined, check)[0]).toEqual({ level: 'hard', key: '*', reason: '来源已删除' })
  })
})

function fakeSource(i: number, kind: 'task-row' | 'graph', score: number): InvokeSource {
  return { kind, id: `${kind}-${i}`, name: `${kind}${i}`, groupName: 'g', fields: [], missing: false, score }
}

describe('tool list', () => {
  it('keeps the 40 most recent of 45 callable sources, rows first, numbered per kind', () => {
    const rows = Array.from({ length: 30 }, (_, i) => fakeSource(i, 'task-row', i))
    const graphs = Array.from({ length: 15 }, (_, i) => fakeSource(i, 'graph', 100 + i))
    rows.push({ ...fakeSource(99, 'task-row', 1000), disabled: '这一行还没有生成格' })
    const list = buildToolList(rows, graphs)
    expect(list.cut).toBe(true)
    expect(list.tools).toHaveLength(40)
    expect(list.tools[0]).toMatchObject({ name: 'task_1', source: { id: 'task-row-5' } })
    expect(list.tools[24]).toMatchObject({ name: 'task_25', source: { id: 'task-row-29' } })
    expect(list.tools[25]).toMatchObject({ name: 'graph_1', source: { id: 'graph-0' } })
    expect(list.tools[0]!.description).toBe('多维表任务「task-row5」（g）。无输入字段')
  })

  it('describes fields and builds the parameter schema', () => {
    const source = rowSource(
      row([
        { key: 'text-input-single', texts: ['猫'] },
        { key: 'image-upload-single' },
        { key: 'style-select' },
        { key: 'ai-image-generation', sources: [1, 2, 3] },
        { key: 'output-image' },
      ]),
      '电商',
      catalog,
      STYLES,
    )
    const list = buildToolList([source], [])
    expect(list.tools[0]!.description).toBe('多维表任务「主图」（电商）。输入：单条文本（文本，必填）、单张图片（图片，最多 1 张）、风格：未选风格（只读）')
    expect(toolParameters(source)).toEqual({
      type: 'object',
      properties: {
        'cell-1': { type: 'string', description: '单条文本' },
        'cell-2': { type: 'array', items: { type: 'string' }, description: '单张图片：填对话里出现过的图片编号，如 ["img-3"]，最多 1 张' },
      },
      required: ['cell-1'],
    })
  })
})

describe('parsing a tool call', () => {
  const source: InvokeSource = {
    kind: 'task-row',
    id: 'r',
    name: 'R',
    groupName: 'g',
    missing: false,
    score: 0,
    fields: [
      { key: 'cell-1', label: '文案', kind: 'text', text: '默认', images: [], maxImages: 0, required: true },
      { key: 'cell-2', label: '图', kind: 'image', text: '', images: [], maxImages: 8, required: true },
      { key: 'cell-3', label: '风格', kind: 'style', text: '', images: [], maxImages: 0, required: false },
    ],
  }
  const tools = [{ name: 'task_1', description: '', parameters: {}, source }]
  const refs = Array.from({ length: 9 }, (_, i) => ({ ref: `img-${i + 1}`, path: `/p/${i + 1}.png`, name: `${i + 1}.png`, mimeType: 'image/png' }))
  const six = refs.slice(0, 6)

  it.each([
    ['not JSON', 'task_1', '{oops', six, [], ['*: 参数不是合法 JSON']],
    ['a JSON list', 'task_1', '[1]', six, [], ['*: 参数不是合法 JSON']],
    ['an unknown tool', 'task_7', '{}', six, [], ['*: 工具不存在：task_7']],
    ['img-9 of six', 'task_1', '{"cell-1":"猫","cell-2":["img-2","img-9"]}', six, ['cell-1=猫', 'cell-2=/p/2.png'], ['cell-2: cell-2 引用的 img-9 不存在']],
    ['nine refs for a field of eight', 'task_1', JSON.stringify({ 'cell-2': refs.map((r) => r.ref) }), refs, ['cell-1=默认', `cell-2=${refs.slice(0, 8).map((r) => r.path).join(',')}`], ['cell-2: cell-2 超过上限 8 张']],
    ['a blank required text', 'task_1', '{"cell-1":"   ","cell-2":"img-1"}', six, ['cell-1=   ', 'cell-2=/p/1.png'], ['cell-1: cell-1 不能为空']],
    ['empty arguments fall back to present values', 'task_1', '', six, ['cell-1=默认', 'cell-2='], ['cell-2: cell-2 不能为空']],
  ] as const)('%s', (_, name, args, imageRefs, inputs, invalid) => {
    const parsed = parseToolCall(name, args, tools, [...imageRefs])
    expect(parsed.inputs.map((i) => `${i.key}=${i.text ?? (i.images ?? []).map((im) => im.path).join(',')}`)).toEqual(inputs)
    expect(parsed.invalid.map((i) => `${i.key}: ${i.reason}`)).toEqual(invalid)
  })
})

describe('storing a generated image for chat', () => {
  let shell: FakeShell
  afterEach(() => shell.dispose())

  it('stores base64 and addresses under chat-files with distinct names, and enters the history', async () => {
    shell = new FakeShell()
    withDocuments(shell)
    setWatermarkEnabled(false)
    const saved: string[] = []
    shell.on('save_local_file', (a) => {
      saved.push(String(a.suggestedName))
      expect(a.subdirectory).toBe('chat-files')
      return `/d/chat-files/${String(a.suggestedName)}`
    })
    shell.on('download_to_local', (a) => `/d/downloads/${String(a.suggestedName)}`)
    shell.on('copy_into_app_data', (a) => ({ path: `/d/${String(a.subdirectory)}/copied.jpg`, size: 3, name: 'copied.jpg' }))
    shell.on('delete_app_data_file', () => null)
    shell.on('append_history', () => null)
    const save = chatImageSaver('主图')
    const now = Date.now
    Date.now = () => 1_700_000_000_000
    try {
      const a = await save({ b64: PNG_B64 })
      const b = await save({ b64: PNG_B64, mimeType: 'image/png' })
      const c = await save({ url: 'https://x/y.jpg', mimeType: 'image/jpeg' })
      expect(a).toMatchObject({ path: expect.stringMatching(/^\/d\/chat-files\/chat-1700000000000-\d+\.png$/), mimeType: 'image/png' })
      expect(a.preview.startsWith('data:image/png;base64,')).toBe(true)
      expect(b.path).not.toBe(a.path)
      expect(new Set(saved).size).toBe(2)
      expect(c).toEqual({ preview: '/d/chat-files/copied.jpg', path: '/d/chat-files/copied.jpg', mimeType: 'image/jpeg' })
      expect(shell.argsOf('copy_into_app_data')[0]).not.toHaveProperty('maxBytes')
      expect(shell.argsOf('delete_app_data_file')[0]!.path).toMatch(/^\/d\/downloads\/chat-1700000000000-\d+\.jpg$/)
      expect(shell.argsOf('append_history').map((x) => (x.entry as { title: string; source: string }).title)).toEqual(['主图', '主图', '主图'])
      await expect(save({} as never)).rejects.toThrow('出图结果既没有 base64 也没有 URL')
    } finally {
      Date.now = now
    }
  })
})
