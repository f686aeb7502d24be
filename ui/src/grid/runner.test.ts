import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { RowRunError, buildCellRequests, cloneRow, expandCellInputs, runGridRow, type RowRunProgress } from './runner'
import { CommandFailure, FakeShell, PNG_B64, STYLES, buildCells, buildRow, image, makeCatalog, type CellSpec } from './testkit'
import type { GridCell, GridMediaFile } from './types'

const catalog = makeCatalog()

function summary(cell: GridCell, cells: GridCell[]) {
  return expandCellInputs(cell, cells).map((r) => [r.prompt, r.refs.map((f) => f.name)])
}

describe('batch expansion', () => {
  it('expands fixed texts, batch texts and batch images into one request per pair', () => {
    const cells = buildCells([
      { key: 'text-input-single', texts: ['T'] },
      { key: 'text-input-multi', texts: ['U', ' ', 'V'] },
      { key: 'image-upload-multi', files: [image('A'), image('B')] },
      { key: 'ai-image-generation', sources: [1, 2, 3] },
      { key: 'output-image' },
    ])
    expect(summary(cells[3]!, cells)).toEqual([
      ['T\nU', ['A']],
      ['T\nU', ['B']],
      ['T\nV', ['A']],
      ['T\nV', ['B']],
    ])
  })

  it('sends one request per entry in mode "multiple" and one with every line in mode "single"', () => {
    const specs = (mode: 'single' | 'multiple'): CellSpec[] => [
      { key: 'text-input-multi', texts: ['a', 'b', 'c'] },
      { key: 'ai-image-generation', sources: [1], mode },
      { key: 'output-image' },
    ]
    const multiple = buildCells(specs('multiple'))
    expect(summary(multiple[1]!, multiple)).toEqual([['a', []], ['b', []], ['c', []]])
    const single = buildCells(specs('single'))
    expect(summary(single[1]!, single)).toEqual([['a\nb\nc', []]])
  })

  it('takes one image of a multiple image cell as a plain reference of every request', () => {
    const cells = buildCells([
      { key: 'image-upload-multi', files: [image('A')] },
      { key: 'text-input-multi', texts: ['x', 'y'] },
      { key: 'ai-image-generation', sources: [1, 2] },
      { key: 'output-image' },
    ])
    expect(summary(cells[2]!, cells)).toEqual([['x', ['A']], ['y', ['A']]])
  })

  it('keeps a batch image at its own place among the plain references', () => {
    const cells = buildCells([
      { key: 'image-upload-single', files: [image('P')] },
      { key: 'image-upload-multi', files: [image('A'), image('B')] },
      { key: 'file-upload-single', files: [image('Q'), { name: 't.txt', dataUrl: '', text: ' fixed ' }] },
      { key: 'ai-image-generation', sources: [1, 2, 3] },
      { key: 'output-image' },
    ])
    expect(summary(cells[3]!, cells)).toEqual([
      ['fixed', ['P', 'A', 'Q']],
      ['fixed', ['P', 'B', 'Q']],
    ])
  })

  it('reads file cells: several texts are a batch, several images too', () => {
    const files: GridMediaFile[] = [
      { name: 'a.txt', dataUrl: '', text: 'one' },
      { name: 'b.txt', dataUrl: '', text: 'two' },
      image('I'),
      image('J'),
      { name: 'c.txt', dataUrl: '', text: '   ' },
    ]
    const cells = buildCells([{ key: 'file-upload-multi', files }, { key: 'ai-image-generation', sources: [1] }, { key: 'output-image' }])
    expect(summary(cells[1]!, cells)).toEqual([
      ['one', ['I']],
      ['one', ['J']],
      ['two', ['I']],
      ['two', ['J']],
    ])
    const text = buildCells([{ key: 'file-upload-multi', files }, { key: 'ai-text-generation', sources: [1] }, { key: 'output-text' }])
    expect(summary(text[1]!, text)).toEqual([['one\ntwo', ['I', 'J']]])
  })

  it('feeds every earlier result to later generation cells, linked or not', () => {
    const cells = buildCells([
      { key: 'text-input-single', texts: ['题目'] },
      { key: 'ai-image-generation', sources: [1] },
      { key: 'output-image', files: [image('out1')] },
      { key: 'ai-text-generation', sources: [1] },
      { key: 'output-text', texts: ['描述'] },
      { key: 'ai-image-generation', sources: [5] },
      { key: 'output-image' },
    ])
    expect(summary(cells[3]!, cells)).toEqual([['题目', ['out1']]])
    expect(summary(cells[5]!, cells)).toEqual([['描述', ['out1']]])
  })

  it('asks for a picture from references alone and wraps the prompt in each style in turn', () => {
    const cells = buildCells([
      { key: 'image-upload-single', files: [image('A')] },
      { key: 'style-select', styleId: 'noir-photo' },
      { key: 'style-select', styleId: 'ink-wash' },
      { key: 'style-select', styleId: 'deleted-style' },
      { key: 'ai-image-generation', sources: [1, 2, 3, 4] },
      { key: 'output-image' },
    ])
    const [request] = buildCellRequests(cells[4]!, cells, STYLES)
    expect(request!.prompt).toBe('ink, 根据参考图生成, black and white documentary photography, Chinese ink wash painting')
    cells[4]!.inputSources = [3]
    expect(buildCellRequests(cells[4]!, cells, STYLES)[0]!.prompt).toBe('ink, Chinese ink wash painting')
  })
})

describe('runGridRow', () => {
  let shell: FakeShell
  let requests: { path: string; body: Record<string, unknown> }[]
  let answer: (path: string, n: number) => unknown
  let logs: string[]
  let saved: unknown[]

  const saveImage = async (result: unknown) => {
    saved.push(result)
    return { path: `/data/outputs/gen-${saved.length}.png`, mimeType: 'image/png' }
  }

  beforeEach(() => {
    shell = new FakeShell()
    requests = []
    logs = []
    saved = []
    answer = (path) =>
      path.includes('chat')
        ? { status: 200, bodyText: JSON.stringify({ choices: [{ message: { content: ` 回答${requests.length} ` } }] }) }
        : { status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG_B64 }] }) }
    shell.on('relay_fetch', async (args) => {
      requests.push({ path: String(args.path), body: (args.body ?? {}) as Record<string, unknown> })
      return answer(String(args.path), requests.length)
    })
    shell.on('append_log', (args) => {
      logs.push(`[${String(args.level)}] ${String(args.message)}`)
      return null
    })
    shell.on('read_app_data_file', () => PNG_B64)
  })
  afterEach(() => shell.dispose())

  it('fills each output cell and reports progress step by step', async () => {
    const row = buildRow([
      { key: 'text-input-multi', texts: ['猫', '狗'] },
      { key: 'image-upload-single', files: [image('ref.png')] },
      { key: 'ai-image-generation', sources: [1, 2] },
      { key: 'output-image', files: [image('stale.png', '/data/outputs/stale.png')] },
      { key: 'ai-text-generation', sources: [1] },
      { key: 'output-text', texts: ['旧的'] },
    ])
    const before = cloneRow(row)
    const progress: RowRunProgress[] = []
    const result = await runGridRow(row, catalog, saveImage, { onProgress: (p) => progress.push(p) })

    expect(row).toEqual(before)
    expect(result.cells[3]!.mediaFiles).toEqual([
      { name: expect.stringMatching(/^out-\d+\.png$/), dataUrl: '', path: '/data/outputs/gen-1.png', mimeType: 'image/png' },
      { name: expect.stringMatching(/^out-\d+\.png$/), dataUrl: '', path: '/data/outputs/gen-2.png', mimeType: 'image/png' },
    ])
    expect(result.cells[5]!.inputData).toEqual(['回答3'])
    expect(result.history).toEqual([
      { kind: 'image', path: '/data/outputs/gen-1.png' },
      { kind: 'image', path: '/data/outputs/gen-2.png' },
      { kind: 'text', text: '回答3' },
    ])
    expect(progress.map((p) => [p.activeAiIndex, p.completedAiIndexes, p.cells !== undefined, p.failedAiIndex])).toEqual([
      [3, [], false, undefined],
      [3, [], true, undefined],
      [3, [], true, undefined],
      [3, [3], true, undefined],
      [5, [3], false, undefined],
      [5, [3], true, undefined],
      [5, [3, 5], true, undefined],
      [null, [3, 5], false, undefined],
    ])
    // The text step sees the images of the step before it.
    const [out1, out2] = result.cells[3]!.mediaFiles.map((f) => f.name)
    expect(logs).toContain(`[info] grid text model=gpt-5.5 kind=openai-chat vision=true order=模块4:输出图片/${out1} | 模块4:输出图片/${out2} prompt=猫 狗`)
    expect(logs[0]).toBe('[info] grid refs model=gpt-image-2 kind=openai-image order=模块2:单张图片/ref.png prompt=猫')
  })

  it('logs a request without references and cuts long prompts', async () => {
    const long = 'a  \n b '.repeat(100)
    const row = buildRow([
      { key: 'text-input-single', texts: [long] },
      { key: 'ai-image-generation', sources: [1] },
      { key: 'output-image' },
    ])
    await runGridRow(row, catalog, saveImage)
    const line = logs.find((l) => l.includes('grid refs'))!
    expect(line).toContain('order=none prompt=a b a b')
    expect(line.split('prompt=')[1]).toHaveLength(240)
  })

  it('keeps two saved images and marks the run unrepeatable when the third request fails', async () => {
    answer = (_, n) =>
      n === 3 ? { status: 500, bodyText: '{"error":{"message":"上游出错"}}' } : { status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG_B64 }] }) }
    const row = buildRow([
      { key: 'text-input-multi', texts: ['a', 'b', 'c'] },
      { key: 'ai-image-generation', sources: [1] },
      { key: 'output-image' },
    ])
    const progress: RowRunProgress[] = []
    const error = (await runGridRow(row, catalog, saveImage, { onProgress: (p) => progress.push(p) }).catch((e) => e)) as RowRunError
    expect(error).toBeInstanceOf(RowRunError)
    expect(error.message).toMatch(/（已完成 2 张）$/)
    expect(error.noRetry).toBe(true)
    expect(error.cells![2]!.mediaFiles.map((f) => f.path)).toEqual(['/data/outputs/gen-1.png', '/data/outputs/gen-2.png'])
    expect(error.history).toEqual([
      { kind: 'image', path: '/data/outputs/gen-1.png' },
      { kind: 'image', path: '/data/outputs/gen-2.png' },
    ])
    expect(progress.at(-1)).toMatchObject({ activeAiIndex: null, completedAiIndexes: [], failedAiIndex: 2 })
    expect(progress.at(-1)!.cells![2]!.mediaFiles).toHaveLength(2)
  })

  it('counts produced texts in the message of a failed text step', async () => {
    answer = () => ({ status: 400, bodyText: '{"error":{"message":"bad"}}' })
    const row = buildRow([{ key: 'text-input-single', texts: ['x'] }, { key: 'ai-text-generation', sources: [1] }, { key: 'output-text' }])
    const error = (await runGridRow(row, catalog, saveImage).catch((e) => e)) as RowRunError
    expect(error.message).not.toContain('已完成')
    expect(error.noRetry).toBe(false)
    expect(error.status).toBe(400)
  })

  it('never repeats a row whose earlier step finished, and logs the skipped retry', async () => {
    answer = (path) =>
      path.includes('chat')
        ? { status: 429, bodyText: 'rate limited' }
        : { status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG_B64 }] }) }
    const row = buildRow([
      { key: 'text-input-single', texts: ['x'] },
      { key: 'ai-image-generation', sources: [1] },
      { key: 'output-image' },
      { key: 'ai-text-generation', sources: [1] },
      { key: 'output-text' },
    ])
    const error = (await runGridRow(row, catalog, saveImage).catch((e) => e)) as RowRunError
    expect(error.noRetry).toBe(true)
    expect(error.status).toBe(429)
    expect(error.message).not.toContain('已完成')
    expect(error.history).toEqual([{ kind: 'image', path: '/data/outputs/gen-1.png' }])
    expect(logs).toContain('[warn] row retry skipped row=row-test-1 failedCell=4 status=429 done=1 produced=1')
  })

  it('lets the queue retry a rate-limited first step that produced nothing', async () => {
    answer = () => ({ status: 429, bodyText: 'rate limited' })
    const row = buildRow([{ key: 'text-input-single', texts: ['x'] }, { key: 'ai-image-generation', sources: [1] }, { key: 'output-image' }])
    const error = (await runGridRow(row, catalog, saveImage).catch((e) => e)) as RowRunError
    expect([error.noRetry, error.status, error.history]).toEqual([false, 429, []])
    expect(logs.some((l) => l.includes('retry skipped'))).toBe(false)
  })

  it('ends with "已取消" when cancelled during an image request', async () => {
    const controller = new AbortController()
    let release!: () => void
    shell.on('relay_fetch', async () => {
      requests.push({ path: '', body: {} })
      await new Promise<void>((r) => (release = r))
      return { status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG_B64 }] }) }
    })
    const row = buildRow([{ key: 'text-input-multi', texts: ['a', 'b'] }, { key: 'ai-image-generation', sources: [1] }, { key: 'output-image' }])
    const run = runGridRow(row, catalog, saveImage, { signal: controller.signal }).catch((e) => e)
    while (requests.length === 0) await new Promise((r) => setTimeout(r, 0))
    controller.abort()
    release()
    const error = (await run) as RowRunError
    expect([error.name, error.message]).toEqual(['AbortError', '已取消'])
    expect(error.history).toEqual([{ kind: 'image', path: '/data/outputs/gen-1.png' }])
    expect(requests).toHaveLength(1)
  })

  it('cancelled between two cells, carries what the earlier cells made', async () => {
    const controller = new AbortController()
    const row = buildRow([
      { key: 'text-input-single', texts: ['a'] },
      { key: 'ai-image-generation', sources: [1] },
      { key: 'output-image' },
      { key: 'ai-image-generation', sources: [1] },
      { key: 'output-image' },
    ])
    const onProgress = (p: RowRunProgress) => {
      if (p.completedAiIndexes.includes(2)) controller.abort()
    }
    const error = (await runGridRow(row, catalog, saveImage, { signal: controller.signal, onProgress }).catch((e) => e)) as RowRunError
    expect([error.name, error.message]).toEqual(['AbortError', '已取消'])
    expect(error.history).toEqual([{ kind: 'image', path: '/data/outputs/gen-1.png' }])
    expect(error.cells![2]!.mediaFiles.map((f) => f.path)).toEqual(['/data/outputs/gen-1.png'])
    expect(requests).toHaveLength(1)
  })

  it('ends at once, carrying nothing, when cancelled before it starts', async () => {
    const controller = new AbortController()
    controller.abort()
    const row = buildRow([{ key: 'text-input-single', texts: ['a'] }, { key: 'ai-image-generation', sources: [1] }, { key: 'output-image' }])
    const error = (await runGridRow(row, catalog, saveImage, { signal: controller.signal }).catch((e) => e)) as RowRunError
    expect([error.name, error.message, error.cells, error.history]).toEqual(['AbortError', '已取消', undefined, undefined])
    expect(requests).toEqual([])
  })

  it.each<[string, CellSpec[], string]>([
    ['no generation cell', [{ key: 'text-input-single' }], '这一行还没有「生成」单元格'],
    [
      'an image step whose sources are all empty',
      [{ key: 'text-input-single', texts: ['  '] }, { key: 'image-upload-multi' }, { key: 'ai-image-generation', sources: [1, 2] }, { key: 'output-image' }],
      '生成图片缺少输入',
    ],
    [
      'a text step whose sources are all empty',
      [{ key: 'text-input-single', texts: [''] }, { key: 'ai-text-generation', sources: [1] }, { key: 'output-text' }],
      '生成文本缺少文本输入',
    ],
    ['a step without output', [{ key: 'text-input-single', texts: ['x'] }, { key: 'ai-image-generation', sources: [1] }], '生成图片 后面必须紧跟对应的输出格'],
    [
      'a step without sources',
      [{ key: 'text-input-single', texts: ['x'] }, { key: 'ai-image-generation', sources: [] }, { key: 'output-image' }],
      '生成图片还没有输入源，请点「+ 添加」',
    ],
    [
      'a model not in the list',
      [{ key: 'text-input-single', texts: ['x'] }, { key: 'ai-image-generation', sources: [1], model: 'gone' }, { key: 'output-image' }],
      '生成图片 的模型不在清单里',
    ],
    [
      'images for a model that cannot see',
      [
        { key: 'image-upload-single', files: [image('a.png')] },
        { key: 'ai-text-generation', sources: [1], vendor: 'deepseek', model: 'deepseek-v4-pro' },
        { key: 'output-text' },
      ],
      '生成文本 的模型不能看图，换一个识图型号',
    ],
    [
      'more references than the model takes',
      [
        { key: 'image-upload-multi', files: [image('a'), image('b'), image('c')] },
        { key: 'ai-image-generation', sources: [1], vendor: 'custom', model: 'two-refs', mode: 'single' },
        { key: 'output-image' },
      ],
      '当前模型最多 2 张参考图',
    ],
  ])('fails before any request for %s', async (_, specs, message) => {
    const error = (await runGridRow(buildRow(specs), catalog, saveImage).catch((e) => e)) as RowRunError
    expect(error.message).toBe(message)
    expect(requests).toEqual([])
  })

  it('passes a failed reference read on as the run failure', async () => {
    shell.on('read_app_data_file', () => {
      throw new CommandFailure('文件不存在')
    })
    const row = buildRow([{ key: 'image-upload-single', files: [image('a.png')] }, { key: 'ai-image-generation', sources: [1] }, { key: 'output-image' }])
    await expect(runGridRow(row, catalog, saveImage)).rejects.toThrow('文件不存在')
  })
})
