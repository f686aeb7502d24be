import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeShell } from '../test-support/fakeShell'
import { buildRow } from '../grid/testkit'
import { RowRunError } from '../grid/runner'
import { compositePorts, graphCacheKey, nodeDefinition, referencingGraphs, runGraph, wouldCycle, type GraphRun, type NodeContext } from '.'
import { edge, errorOf, graphOf, node, runNode, testContext } from './testkit'
import type { Graph, NodeRecord } from './types'

const runner = vi.hoisted(() => ({ runGridRow: vi.fn() }))
vi.mock('../grid/runner', async (original) => ({ ...(await original<typeof import('../grid/runner')>()), runGridRow: runner.runGridRow }))

const t = (value: string) => ({ kind: 'text' as const, value })
const ref = (id: string, graphId: string, extra: Partial<NodeRecord> = {}) => node(id, 'composite.graph', { graphId }, extra)
const g = (id: string, name: string, nodes: NodeRecord[], edges = [] as Graph['edges']) => graphOf(nodes, edges, { id, name })
const compositeGraph = nodeDefinition('composite.graph')!
const compositeRow = nodeDefinition('composite.row')!

let shell: FakeShell
beforeEach(() => {
  shell = new FakeShell()
  shell.on('append_history', () => null)
})
afterEach(() => shell.dispose())

// A child: two text entries titled 提示, an image entry, a confirmation, and a preview.
function child(extra: NodeRecord[] = []): Graph {
  return g('child', '子图', [
    node('t1', 'input.text', { value: '默认', multiline: false }, { title: '提示', position: { x: 0, y: 0 } }),
    node('t2', 'input.text', { value: '', multiline: true }, { title: '提示', position: { x: 0, y: 100 } }),
    node('img', 'input.image', { files: [] }, { position: { x: 0, y: 200 } }),
    node('j', 'process.text.join', { separator: '+' }),
    node('pv', 'output.preview', {}, { position: { x: 500, y: 0 } }),
    node('pimg', 'output.preview', {}, { position: { x: 500, y: 100 } }),
    ...extra,
  ], [edge('t1', 'text', 'j', 'a'), edge('t2', 'text', 'j', 'list'), edge('j', 'text', 'pv', 'value'), edge('img', 'first', 'pimg', 'value')])
}

describe('composite.graph', () => {
  it('offers the entries and previews as ports, repeated labels numbered', () => {
    const ports = compositePorts(child(), testContext())
    expect(ports.inputs).toEqual([
      { id: 'in-t1', label: '提示', type: 'text' },
      { id: 'in-t2', label: '提示 2', type: 'text', list: true },
      { id: 'in-img', label: '图片', type: 'image', list: true, required: true },
    ])
    expect(ports.outputs).toEqual([
      { id: 'out-pv', label: '预览', type: 'text', list: true },
      { id: 'out-pimg', label: '预览 2', type: 'image', list: true },
    ])
    const unresolved = g('u', 'U', [node('p', 'process.list.pick'), node('pv', 'output.preview')], [edge('p', 'item', 'pv', 'value')])
    expect(compositePorts(unresolved, testContext()).outputs).toEqual([])
  })

  it.each<[string, Graph[], string, string[]]>([
    ['nothing chosen', [], '', ['先选一张画布']],
    ['a deleted graph', [], 'gone', ['引用的画布已删除或不在本机']],
    ['a cycle through another graph', [g('A', 'A', [ref('r', 'B')]), g('B', 'B', [ref('r', 'A')])], 'B', ['循环引用：B → A → B']],
    [
      'more than three levels',
      [g('A', 'A', [ref('r', 'B')]), g('B', 'B', [ref('r', 'C')]), g('C', 'C', [ref('r', 'D')]), g('D', '', [node('t', 'input.text')])],
      'B',
      ['引用最多 3 层'],
    ],
    ['a child whose only error is 先加图片 can run', [child()], 'child', []],
    [
      'a child with another error cannot',
      [g('bad', '', [node('x', 'process.text.extract', { pattern: '' }), node('p', 'output.preview')], [edge('x', 'text', 'p', 'value')])],
      'bad',
      ['「未命名画布」还不能跑：先写正则'],
    ],
  ])('validation: %s', (_label, graphs, graphId, messages) => {
    expect(compositeGraph.validate!({ graphId }, testContext({ graphs }))).toEqual(messages)
  })

  it('knows cycles, references and cache keys', () => {
    const graphs = [g('A', 'A', [ref('r', 'B')]), g('B', 'B', [node('t', 'input.text', { value: 'x' })]), g('C', 'C', [])]
    expect(wouldCycle('B', 'A', graphs)).toBe(true)
    expect(wouldCycle('A', 'A', graphs)).toBe(true)
    expect(wouldCycle('A', 'C', graphs)).toBe(false)
    expect(referencingGraphs(['B'], graphs).map((x) => x.id)).toEqual(['A'])
    const before = graphCacheKey('A', graphs)
    const edited = graphs.map((x) => (x.id === 'B' ? { ...x, nodes: [node('t', 'input.text', { value: 'y' })] } : x))
    expect(graphCacheKey('A', edited)).not.toBe(before)
    const noted = graphs.map((x) => (x.id === 'B' ? { ...x, nodes: [...x.nodes, node('n', 'misc.note', { text: 'hi' })] } : x))
    expect(graphCacheKey('A', noted)).toBe(before)
    expect(graphCacheKey('gone', graphs)).toBe('missing')
  })

  it('runs the child with the host\'s inputs and answers its previews', async () => {
    const ctx = testContext({ graphs: [child()] })
    const call = await runNode(compositeGraph, {
      ctx,
      config: { graphId: 'child' },
      inputs: { 'in-t1': t('甲'), 'in-t2': [t('乙'), t('丙')], 'in-img': [{ kind: 'image', path: '/d/a/b.png', mimeType: '' }] },
    })
    expect(errorOf(call)).toBeUndefined()
    expect(call.outputs).toEqual({ 'out-pv': t('甲+乙+丙'), 'out-pimg': { kind: 'image', path: '/d/a/b.png', mimeType: 'image/png' } })
    expect(call.reports.at(-1)).toEqual({ progress: '子画布 6 / 6' })
  })

  it('names the child graph and node of a failure', async () => {
    const failing = g('f', 'F', [node('t', 'input.text', { value: 'abc' }), node('p', 'process.list.pick', { index: 5 }), node('pv', 'output.preview')], [edge('t', 'text', 'p', 'list'), edge('p', 'item', 'pv', 'value')])
    const call = await runNode(compositeGraph, { ctx: testContext({ graphs: [failing] }), config: { graphId: 'f' } })
    expect(errorOf(call)).toBe('「F」·「取第 N 项」：只有 1 项，取不到第 5 项')
  })

  function hostWithConfirm(): { host: Graph; ctx: NodeContext } {
    const inner = g('inner', '内', [node('t', 'input.text', { value: 'v' }), node('ok', 'logic.confirm', { note: '' }), node('pv', 'output.preview')], [edge('t', 'text', 'ok', 'value'), edge('ok', 'value', 'pv', 'value')])
    const host = g('host', '外', [ref('c', 'inner'), node('pv', 'output.preview')], [edge('c', 'out-pv', 'pv', 'value')])
    return { host, ctx: testContext({ graphs: [inner, host] }) }
  }

  it('a child confirmation pauses the host, and the host\'s answer reaches it', async () => {
    const { host, ctx } = hostWithConfirm()
    const patches: [string, unknown][] = []
    const paused: string[] = []
    const handle = runGraph(host, ctx, { onNode: (id, p) => patches.push([id, p]), onEdgeActive: () => {}, onFinish: () => {}, onPause: (id) => paused.push(id) }, { skipReady: true })
    await vi.waitFor(() => expect(paused).toEqual(['c']))
    expect(patches).toContainEqual(['c', { status: 'paused', progress: '「人工确认」：确认继续？', outputs: { value: [t('v')] } }])
    handle.resolve('c', 'approve')
    const record = await handle.promise
    expect(record.status).toBe('succeeded')
    expect(record.nodes.pv!.outputs).toEqual({ value: [t('v')] })
  })

  it('cancelling the host cancels the child', async () => {
    const { host, ctx } = hostWithConfirm()
    let childRecord: GraphRun | undefined
    const paused: string[] = []
    const handle = runGraph(host, ctx, { onNode: () => {}, onEdgeActive: () => {}, onFinish: () => {}, onPause: (id) => paused.push(id) }, { skipReady: true })
    await vi.waitFor(() => expect(paused).toEqual(['c']))
    handle.cancel()
    const record = await handle.promise
    expect(record.status).toBe('cancelled')
    expect(record.nodes.c).toMatchObject({ status: 'cancelled', error: '已取消' })
    void childRecord
  })
})

describe('composite.row', () => {
  const row = () =>
    buildRow([
      { key: 'text-input-single', texts: ['旧'] },
      { key: 'text-input-multi', texts: ['a'] },
      { key: 'image-upload-single', files: [] },
      { key: 'file-upload-multi', files: [{ name: 'note.txt', dataUrl: '', text: '说明' }] },
      { key: 'style-select', styleId: 'old' },
      { key: 'ai-image-generation', vendor: 'gpt', model: 'gpt-image-2', sources: [1] },
      { key: 'output-image' },
      { key: 'ai-text-generation', vendor: 'gpt', model: 'gpt-5.5', sources: [2] },
      { key: 'output-text' },
    ])

  it('maps its ports from the row and its inputs into the cells', async () => {
    const r = row()
    const ctx = testContext({ rows: [r] })
    const ports = compositeRow.ports({ rowId: r.id }, ctx)
    expect(ports.inputs.map((p) => `${p.id}:${p.type}${p.list ? '[]' : ''}`)).toEqual(['cell-1:text', 'cell-2:text[]', 'cell-3:image[]', 'cell-4:image[]', 'cell-5:style'])
    expect(ports.outputs.map((p) => `${p.id}:${p.type}[]`)).toEqual(['cell-7:image[]', 'cell-9:text[]'])
    expect(compositeRow.summary!({ rowId: r.id }, ctx)).toBe('测试任务 · 9 格')
    expect(compositeRow.validate!({ rowId: 'x' }, ctx)).toEqual(['这条任务已删除'])

    runner.runGridRow.mockImplementation(async (copy, _catalog, _save, options) => {
      options.onProgress({ activeAiIndex: 6, completedAiIndexes: [] })
      const cells = structuredClone(copy.cells)
      cells[6].mediaFiles = [{ name: 'o.png', dataUrl: '', path: '/d/outputs/o.png' }]
      cells[8].inputData = ['答', '']
      return { cells, history: [] }
    })
    const images = [{ kind: 'image' as const, path: '/p/1.png', mimeType: 'image/png' }, { kind: 'image' as const, path: '/p/2.png', mimeType: 'image/png' }]
    const call = await runNode(compositeRow, {
      ctx,
      config: { rowId: r.id },
      inputs: { 'cell-1': t('新'), 'cell-2': [t('x'), t('y')], 'cell-3': images, 'cell-4': images, 'cell-5': { kind: 'style', id: 'ink', name: '水墨' } },
    })
    expect(call.outputs).toEqual({ 'cell-7': [{ kind: 'image', path: '/d/outputs/o.png', mimeType: 'image/png' }], 'cell-9': [t('答')] })
    expect(call.reports).toEqual([{ progress: '正在跑第 6 格' }])
    const sent = runner.runGridRow.mock.calls[0]![0]
    expect(sent.cells[0].inputData).toEqual(['新'])
    expect(sent.cells[1].inputData).toEqual(['x', 'y'])
    expect(sent.cells[2].mediaFiles.map((f: { path?: string }) => f.path)).toEqual(['/p/1.png'])
    expect(sent.cells[3].mediaFiles.map((f: { name: string }) => f.name)).toEqual(['note.txt', 'in.png', 'in.png'])
    expect(sent.cells[4].styleId).toBe('ink')
    expect(r.cells[0]!.inputData).toEqual(['旧'])
  })

  it('a runner failure with some outputs keeps them as partial outputs', async () => {
    const r = row()
    runner.runGridRow.mockImplementation(async (copy) => {
      const error = new RowRunError('生文失败')
      const cells = structuredClone(copy.cells)
      error.cells = cells
      cells[6]!.mediaFiles = [{ name: 'o.png', dataUrl: '', path: '/d/outputs/o.png', mimeType: 'image/jpeg' }]
      throw error
    })
    const call = await runNode(compositeRow, { ctx: testContext({ rows: [r] }), config: { rowId: r.id } })
    expect(call.error).toMatchObject({ name: 'NodePartialError', message: '生文失败', partialOutputs: { 'cell-7': [{ kind: 'image', path: '/d/outputs/o.png', mimeType: 'image/jpeg' }] } })
    runner.runGridRow.mockRejectedValue(new RowRunError('这一行还没有「生成」单元格'))
    expect(errorOf(await runNode(compositeRow, { ctx: testContext({ rows: [r] }), config: { rowId: r.id } }))).toBe('这一行还没有「生成」单元格')
  })
})
