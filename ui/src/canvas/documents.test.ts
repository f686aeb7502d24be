import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { CommandError, FakeShell, withDocuments } from '../test-support/fakeShell'
import { defaultConfigOf } from '.'
import { backupGraphs, canAddGraph, loadGraphs, loadRuns, newGraph, saveGraphs, saveRuns } from './documents'
import type { GraphRun, GraphsFile } from './types'

let shell: FakeShell
let docs: Map<string, unknown>

beforeEach(() => {
  shell = new FakeShell()
  docs = withDocuments(shell)
})
afterEach(() => shell.dispose())

const graph = (id: string, extra: Record<string, unknown> = {}) => ({ id, nodes: [], edges: [], ...extra })

describe('graphs.json repair', () => {
  it.each<[string, unknown, (file: GraphsFile) => void]>([
    [
      'no groups: one 默认分组 holds every graph, version 2',
      { graphs: [graph('g1'), graph('g2', { groupId: 'gone' })] },
      (f) => {
        expect(f.version).toBe(2)
        expect(f.groups).toHaveLength(1)
        expect(f.groups[0]).toMatchObject({ name: '默认分组', shared: false, collapsed: false })
        expect(f.groups[0]!.id).toMatch(/^group-/)
        expect(f.graphs.map((g) => g.groupId)).toEqual([f.groups[0]!.id, f.groups[0]!.id])
      },
    ],
    [
      'graph fields get their defaults; entries without id or lists are dropped',
      { graphs: [{ id: 'g0' }, 'x', graph('g1', { shared: 'yes', viewport: { zoom: 'big' }, createdAt: '1' })], groups: [{ id: 'a', name: '  ' }] },
      (f) => {
        expect(f.graphs).toHaveLength(1)
        expect(f.graphs[0]).toEqual({
          version: 1, id: 'g1', name: '未命名画布', groupId: 'a', shared: false, createdAt: 0, updatedAt: 0,
          viewport: { x: 0, y: 0, zoom: 1 }, nodes: [], edges: [],
        })
        expect(f.groups[0]).toEqual({ id: 'a', name: '未命名分组', shared: false, collapsed: false })
      },
    ],
    [
      'config: defaults under the stored values, unknown keys kept, unknown types keep their object alone',
      {
        graphs: [graph('g1', { nodes: [
          { id: ' n1 ', type: 'input.text', position: { x: 5, y: Infinity }, config: { value: 'hi', extra: 1 }, title: '  ', bypass: 1 },
          { id: 'n2', type: 'future.kind', position: { x: 1, y: 2 }, config: { a: [1] }, title: '标题', bypass: true },
          { id: 'n3', type: 'ai.text', config: 'broken' },
        ] })],
      },
      (f) => {
        expect(f.graphs[0]!.nodes).toEqual([
          { id: 'n1', type: 'input.text', position: { x: 0, y: 0 }, config: { value: 'hi', multiline: false, extra: 1 } },
          { id: 'n2', type: 'future.kind', position: { x: 1, y: 2 }, config: { a: [1] }, title: '标题', bypass: true },
          { id: 'n3', type: 'ai.text', position: { x: 0, y: 0 }, config: { vendor: '', model: '' } },
        ])
      },
    ],
    [
      'a repeated node id: the second is dropped and edges see only the first; dangling and repeated edges go',
      {
        graphs: [graph('g1', {
          nodes: [{ id: 'a', type: 'input.text' }, { id: 'a', type: 'ai.text' }, { id: 'b', type: 'ai.text' }, { id: '', type: 'x' }],
          edges: [
            { id: 'e1', from: { node: 'a', port: 'text' }, to: { node: 'b', port: 'prompt' } },
            { id: 'e1', from: { node: 'a', port: 'text' }, to: { node: 'b', port: 'system' } },
            { id: 'e2', from: { node: 'a', port: 'text' }, to: { node: 'gone', port: 'prompt' } },
            { id: 'e3', from: { node: 'a', port: '' }, to: { node: 'b', port: 'prompt' } },
          ],
        })],
      },
      (f) => {
        expect(f.graphs[0]!.nodes.map((n) => `${n.id}:${n.type}`)).toEqual(['a:input.text', 'b:ai.text'])
        expect(f.graphs[0]!.edges.map((e) => e.id)).toEqual(['e1'])
      },
    ],
    [
      'currentId naming no graph selects the first',
      { currentId: 'nope', graphs: [graph('g1'), graph('g2')] },
      (f) => expect(f.currentId).toBe('g1'),
    ],
  ])('%s', async (_label, stored, check) => {
    docs.set('graphs.json', stored)
    const result = await loadGraphs(defaultConfigOf)
    expect(result.state).toBe('ok')
    check((result as { store: GraphsFile }).store)
  })

  it.each<[string, unknown, string]>([
    ['not an object', [1, 2], '画布数据结构不对'],
    ['no graph list', { groups: [] }, '画布数据结构不对'],
    ['no graph left', { graphs: [{ id: 3 }] }, '画布数据结构不对'],
    ['the read fails', new CommandError('读取失败: 权限不够'), '读取失败: 权限不够'],
  ])('broken: %s', async (_label, stored, reason) => {
    if (stored instanceof CommandError) shell.on('read_data_json', () => { throw stored })
    else docs.set('graphs.json', stored)
    expect(await loadGraphs(defaultConfigOf)).toEqual({ state: 'broken', reason })
  })

  it('missing, and a backup answers its name or nothing', async () => {
    expect(await loadGraphs()).toEqual({ state: 'missing' })
    shell.on('backup_data_file', () => 'graphs.broken-1.json')
    expect(await backupGraphs()).toBe('graphs.broken-1.json')
    shell.on('backup_data_file', () => { throw new CommandError('要备份的文件不存在') })
    expect(await backupGraphs()).toBeUndefined()
  })

  it('a repaired document saves and reads back unchanged', async () => {
    docs.set('graphs.json', {
      currentId: 'g2',
      groups: [{ id: 'group-a', name: ' 甲 ', shared: true }],
      graphs: [
        graph('g1', { groupId: 'group-a', nodes: [{ id: 'n1', type: 'ai.image', position: { x: NaN, y: 3 } }], viewport: { x: 4, y: 5, zoom: 2 } }),
        graph('g2', { name: '第二张', nodes: [{ id: 'n1', type: 'unknown.t', config: { k: 1 } }] }),
      ],
    })
    const first = (await loadGraphs(defaultConfigOf)) as { store: GraphsFile }
    await saveGraphs(first.store)
    const second = (await loadGraphs(defaultConfigOf)) as { store: GraphsFile }
    expect(second.store).toEqual(first.store)
    expect(docs.get('graphs.json')).toEqual(first.store)
  })

  it('writes at most 50 graphs, each in a known group, and never without a group', async () => {
    const graphs = Array.from({ length: 51 }, (_, i) => ({ ...newGraph(`g${i}`, i === 0 ? 'lost' : ''), id: `g${i}` }))
    expect(canAddGraph({ graphs: graphs.slice(0, 49) })).toBe(true)
    expect(canAddGraph({ graphs: graphs.slice(0, 50) })).toBe(false)
    await saveGraphs({ version: 2, currentId: 'g0', groups: [], graphs })
    const written = docs.get('graphs.json') as GraphsFile
    expect(written.graphs).toHaveLength(50)
    expect(written.groups).toHaveLength(1)
    expect(new Set(written.graphs.map((g) => g.groupId))).toEqual(new Set([written.groups[0]!.id]))
    expect(written.version).toBe(2)
  })
})

describe('graph-runs.json', () => {
  const run = (id: string, extra: Record<string, unknown> = {}) => ({ id, graphId: 'g1', startedAt: 1, nodes: {}, ...extra })

  it.each<[string, unknown, Partial<GraphRun>[]]>([
    [
      'a record left running reads back cancelled, its running nodes with 上次运行没有收尾',
      { items: [run('r1', { status: 'running', nodes: {
        a: { status: 'running' },
        b: { status: 'running', error: '自己的错' },
        c: { status: 'succeeded', startedAt: 'x', notes: ['n', 1], outputs: { text: { kind: 'text', value: 'v' } } },
        d: { nope: true },
      } })] },
      [{ id: 'r1', status: 'cancelled', graphName: '', nodes: {
        a: { status: 'cancelled', error: '上次运行没有收尾' },
        b: { status: 'cancelled', error: '自己的错' },
        c: { status: 'succeeded', notes: ['n'], outputs: { text: { kind: 'text', value: 'v' } } },
      } }],
    ],
    [
      'malformed records are dropped',
      { items: [run(''), run('r2', { graphId: 5 }), run('r3', { startedAt: '1' }), run('r4', { nodes: [] }), 'x', run('r5', { status: 'failed', finishedAt: 9, scope: { mode: 'only', nodeIds: ['a'] } })] },
      [{ id: 'r5', status: 'failed', finishedAt: 9, scope: { mode: 'only', nodeIds: ['a'] } }],
    ],
    ['a root without items', { version: 1 }, []],
  ])('%s', async (_label, stored, expected) => {
    docs.set('graph-runs.json', stored)
    const runs = await loadRuns()
    expect(runs).toHaveLength(expected.length)
    expected.forEach((e, i) => expect(runs[i]).toMatchObject(e))
  })

  it('missing and unreadable both read as no runs', async () => {
    expect(await loadRuns()).toEqual([])
    shell.on('read_data_json', () => { throw new CommandError('读取失败') })
    expect(await loadRuns()).toEqual([])
  })

  it('writes the first 50, texts cut to 10,000 characters', async () => {
    const long = 'x'.repeat(12_000)
    const runs = Array.from({ length: 51 }, (_, i) =>
      ({ ...run(`r${i}`), status: 'succeeded', graphName: 'g', nodes: { a: { status: 'succeeded', outputs: { text: [{ kind: 'text', value: long }] } } } }) as GraphRun,
    )
    await saveRuns(runs)
    const stored = docs.get('graph-runs.json') as { version: number; items: GraphRun[] }
    expect(stored.version).toBe(1)
    expect(stored.items).toHaveLength(50)
    const back = await loadRuns()
    const text = back[0]!.nodes.a!.outputs!.text as { value: string }[]
    expect(text[0]!.value).toHaveLength(10_000)
    expect(runs[0]!.nodes.a!.outputs!.text).toEqual([{ kind: 'text', value: long }])
  })
})
