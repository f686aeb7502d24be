import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { edge, graphOf, node, testContext } from '../canvas/testkit'
import { buildRow, makeCatalog } from '../grid/testkit'
import { FakeShell } from '../test-support/fakeShell'
import type { StudioDraft } from '../studio/draft'
import {
  TemplatePackError,
  buildCanvasPack,
  buildGridPack,
  buildStudioPack,
  checkCanvasForm,
  collectCanvasCandidates,
  collectGridCandidates,
  collectStudioCandidates,
  defaultChoices,
  type SlotChoice,
} from './build'
import { isTemplateFilePath } from './store'
import type { TemplatePack } from './types'

let shell: FakeShell
let n = 0
beforeEach(() => {
  shell = new FakeShell()
  n = 0
  shell.on('copy_into_app_data', (args) => {
    n += 1
    const base = String(args.src).split('/').pop()
    return { path: `/data/template-files/${n}-${base}`, name: `${n}-${base}`, size: 1 }
  })
  shell.on('save_local_file', (args) => `/data/${String(args.subdirectory)}/${String(args.suggestedName)}`)
})
afterEach(() => shell.dispose())

const PNG = 'data:image/png;base64,iVBORw0KGgo='

function draft(patch: Partial<StudioDraft> = {}): StudioDraft {
  return { mode: 'text', prompt: '一只猫', styleId: '', vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '1:1', imageResolution: '1K', imageQuality: 'auto', refs: [], count: 1, ...patch }
}

/** Every path-valued string of the pack that names a file. */
function filePaths(pack: TemplatePack): string[] {
  const out: string[] = []
  const walk = (v: unknown, key = '') => {
    if (typeof v === 'string') {
      if ((key === 'path' || key === 'cover' || key === 'example') && v !== '') out.push(v)
    } else if (Array.isArray(v)) v.forEach((x) => walk(x, key))
    else if (v && typeof v === 'object') for (const [k, x] of Object.entries(v)) walk(x, k)
  }
  walk(pack)
  return out
}

const form = (choices: SlotChoice[], name = '主图', summary = '换商品名') => ({ name, summary, choices })

describe('input candidates', () => {
  it('a canvas text node without an outgoing edge is offered unselected; left empty it blocks the save', () => {
    const graph = graphOf([node('t', 'input.text', { value: ' ' })])
    const [c] = collectCanvasCandidates(graph, { rows: [] })
    expect(c).toMatchObject({ key: 'node:t', source: '文本', defaultSelected: false, empty: true, preview: '（空）' })
    expect(checkCanvasForm(graph, { rows: [] }, form(defaultChoices([c!])))).toEqual([
      '「文本」还是空的：选「别人填」，或先填好内容',
      '至少选一项「别人填」',
    ])
  })

  it('two grid-row nodes naming one row give its cells once; empty cells behind an edge are selected', () => {
    const row = buildRow([{ key: 'text-input-single' }, { key: 'image-upload-multi', files: [{ name: 'a.png', dataUrl: '', path: '/x/a.png' }] }, { key: 'ai-image-generation', sources: [1, 2] }], makeCatalog())
    const graph = graphOf(
      [node('r1', 'composite.row', { rowId: row.id }), node('r2', 'composite.row', { rowId: row.id }), node('p', 'output.preview')],
      [edge('r1', 'out', 'p', 'value')],
    )
    const cands = collectCanvasCandidates(graph, { rows: [row] })
    expect(cands.map((c) => [c.key, c.type, c.list, c.defaultSelected, c.source])).toEqual([
      [`row:${row.id}:1`, 'text', false, true, `测试任务 · ${row.cells[0]!.moduleName}`],
      [`row:${row.id}:2`, 'image', true, false, `测试任务 · ${row.cells[1]!.moduleName}`],
    ])
    expect(collectGridCandidates(row).map((c) => c.defaultSelected)).toEqual([true, false])
  })

  it.each([
    ['text mode: the prompt only', draft(), [['studio:prompt', true]]],
    ['reference mode, prompt and one reference (R): the references', draft({ mode: 'reference', refs: [{ name: 'r.png', dataUrl: '', path: '/o/r.png' }] }), [['studio:prompt', false], ['studio:refs', true]]],
    ['reference mode with two references: the prompt', draft({ mode: 'reference', refs: [{ name: 'a', dataUrl: '', path: '/a' }, { name: 'b', dataUrl: '', path: '/b' }] }), [['studio:prompt', true], ['studio:refs', false]]],
    ['reference mode without references: both', draft({ mode: 'reference', prompt: '' }), [['studio:prompt', true], ['studio:refs', true]]],
  ])('studio: %s', (_name, d, expected) => {
    expect(collectStudioCandidates(d).map((c) => [c.key, c.defaultSelected])).toEqual(expected)
  })
})

describe('building packs', () => {
  it('a canvas pack: save node bypassed with no folder, a chosen picture input passes validation and is stored empty, assets in order', async () => {
    const ctx = testContext()
    const graph = graphOf(
      [
        node('t', 'input.text', { value: '红色运动鞋' }),
        node('i', 'input.image', { files: [] }, { title: '商品图' }),
        node('k', 'input.image', { files: [{ name: 'logo.png', path: '/home/u/logo.png', mimeType: 'image/png' }] }),
        node('g', 'ai.image', { vendor: 'gpt', model: 'gpt-image-2' }),
        node('s', 'output.save', { dir: '/home/u/出图' }),
      ],
      [edge('t', 'text', 'g', 'prompt'), edge('i', 'images', 'g', 'refs'), edge('g', 'image', 's', 'value')],
    )
    const choices = defaultChoices(collectCanvasCandidates(graph, ctx))
    expect(choices.map((c) => [c.key, c.selected])).toEqual([['node:t', true], ['node:i', true], ['node:k', false]])
    choices[1]!.example = '/home/u/example.jpg'
    const pack = await buildCanvasPack(graph, ctx, form(choices), { kind: 'image', path: '/data/outputs/cover.png', mimeType: 'image/png' } as never)
    const nodes = Object.fromEntries(pack.workflow.kind === 'canvas' ? pack.workflow.doc.nodes.map((x) => [x.id, x]) : [])
    expect(nodes.s).toMatchObject({ bypass: true, config: { dir: '' } })
    expect(nodes.t!.config.value).toBe('')
    expect(nodes.i!.config.files).toEqual([])
    expect(pack.assets.map((a) => a.path)).toEqual(['/data/template-files/1-example.jpg', '/data/template-files/2-logo.png', '/data/template-files/3-cover.png'])
    expect(pack.inputs.map((i) => [i.label, i.type, i.example])).toEqual([['文本', 'text', undefined], ['商品图', 'image', '/data/template-files/1-example.jpg']])
    expect(pack.cover).toBe('/data/template-files/3-cover.png')
    expect(pack.engine).toEqual({ nodeTypes: ['input.text', 'input.image', 'ai.image', 'output.save'], minApp: '0.1.3' })
    expect(filePaths(pack).every(isTemplateFilePath)).toBe(true)
    expect(graph.nodes[4]!.config.dir).toBe('/home/u/出图')
  })

  it('a canvas that does not validate, or runs another canvas, stops with a TemplatePackError', async () => {
    const ctx = testContext()
    const bad = graphOf([node('t', 'input.text', { value: '' }), node('g', 'ai.image', { vendor: 'gpt', model: 'gpt-image-2' })], [edge('t', 'text', 'g', 'prompt')])
    const choices = defaultChoices(collectCanvasCandidates(bad, ctx))
    await buildCanvasPack(graphOf([node('t', 'input.text', { value: 'x' }), node('g', 'ai.image', {})], [edge('t', 'text', 'g', 'prompt')]), ctx, form(choices), null).then(
      () => expect.unreachable(),
      (e) => expect(e).toBeInstanceOf(TemplatePackError),
    )
    const nested = graphOf([...bad.nodes, node('c', 'composite.graph', { graphId: 'x' })], bad.edges)
    const error = await buildCanvasPack(nested, ctx, form(choices), null).catch((e: unknown) => e)
    expect((error as TemplatePackError).errors).toContain('含「引用画布」节点的画布暂不能存为模板，把子画布里的节点直接放进来再存')
    expect(shell.argsOf('copy_into_app_data')).toEqual([])
  })

  it.each([
    ['one option blocks', ['红'], ['「颜色」的选项要 2–8 个']],
    ['two options equal after trimming count as one', ['红', ' 红 '], ['「颜色」的选项要 2–8 个']],
    ['nine options block', ['1', '2', '3', '4', '5', '6', '7', '8', '9'], ['「颜色」的选项要 2–8 个']],
    ['two options pass', ['红', '蓝 '], []],
  ])('options: %s', async (_name, options, errors) => {
    const row = buildRow([{ key: 'text-input-single' }, { key: 'ai-image-generation', sources: [1] }], makeCatalog())
    const choices = defaultChoices(collectGridCandidates(row))
    choices[0] = { ...choices[0]!, label: '颜色', options }
    const result = await buildGridPack(row, [], form(choices), null).catch((e: TemplatePackError) => e)
    if (errors.length > 0) expect((result as TemplatePackError).errors).toEqual(errors)
    else expect((result as TemplatePack).inputs[0]!.options).toEqual(['红', '蓝'])
  })

  it('a grid pack: cleaned row, chosen cells emptied, other files copied, data URLs written under unique names, assets cells → cover → examples', async () => {
    const row = buildRow(
      [
        { key: 'text-input-single', texts: ['鞋'] },
        { key: 'image-upload-multi', files: [{ name: 'image.png', dataUrl: PNG }, { name: 'image.png', dataUrl: PNG }, { name: 'b.jpg', dataUrl: '', path: '/u/b.jpg' }] },
        { key: 'ai-image-generation', sources: [1, 2] },
        { key: 'output-image', files: [{ name: 'o.png', dataUrl: '', path: '/data/outputs/o.png' }] },
      ],
      makeCatalog(),
    )
    row.status = 'succeeded' as never
    row.imageHistory = [{ path: '/data/outputs/o.png', createdAt: 1 }]
    const choices = defaultChoices(collectGridCandidates(row))
    choices[0]!.selected = true
    const pack = await buildGridPack(row, [], form(choices), { path: '/data/outputs/o.png', mimeType: 'image/png' })
    const clean = pack.workflow.kind === 'grid' ? pack.workflow.row : undefined
    expect(clean).toMatchObject({ status: 'idle', imageHistory: [] })
    expect(clean!.cells[0]!.inputData).toEqual([])
    expect(clean!.cells[3]!.mediaFiles).toEqual([])
    const written = pack.assets.slice(0, 2).map((a) => a.path)
    expect(new Set(written).size).toBe(2)
    expect(written.every((p) => p.startsWith('/data/template-files/') && p.endsWith('-image.png'))).toBe(true)
    expect(pack.assets.map((a) => a.name)).toEqual(['image.png', 'image.png', 'b.jpg', '5-o.png'].map((x, i) => (i === 3 ? 'o.png' : x)))
    expect(clean!.cells[1]!.mediaFiles.every((f) => f.dataUrl === '' && isTemplateFilePath(f.path!))).toBe(true)
    expect(pack.embeddedRows).toEqual([clean])
    expect(pack.flags).toEqual({ confirmAutoPass: false, maxDelaySec: 0, networkNodes: 1 })
    expect(filePaths(pack).every(isTemplateFilePath)).toBe(true)
  })

  it('a studio pack: chosen prompt emptied, references copied, assets refs → cover → examples', async () => {
    const d = draft({ mode: 'reference', prompt: '换背景', refs: [{ name: 'r.png', dataUrl: '', path: '/data/studio-refs/r.png', mimeType: 'image/png' }, { name: 'q.png', dataUrl: PNG }], styleId: 'ink' })
    const choices = defaultChoices(collectStudioCandidates(d))
    expect(choices.map((c) => c.selected)).toEqual([true, false])
    const pack = await buildStudioPack(d, [{ id: 'ink', name: '水墨', suffix: 'ink' }], form(choices), { path: '/data/outputs/shot.png' }, 'shot-1', '换背景')
    expect(pack.workflow).toMatchObject({ kind: 'studio', draft: { prompt: '', count: 1, mode: 'reference' } })
    expect(pack.assets.map((a) => a.name)).toEqual(['r.png', 'q.png', 'shot.png'])
    expect(pack.origin).toEqual({ kind: 'studio', sourceId: 'shot-1', sourceName: '换背景' })
    expect(pack.embeddedStyles).toEqual([{ id: 'ink', name: '水墨', suffix: 'ink' }])
    expect(filePaths(pack).every(isTemplateFilePath)).toBe(true)
  })

  it('a data URL of another form fails with the picture name', async () => {
    const d = draft({ mode: 'reference', refs: [{ name: '参考', dataUrl: 'data:image/png,abc' }, { name: 'x', dataUrl: '', path: '/x' }] })
    const choices = defaultChoices(collectStudioCandidates(d))
    await expect(buildStudioPack(d, [], form(choices), null, '', '')).rejects.toThrow('「参考」没有可用内容')
  })
})
