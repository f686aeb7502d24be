import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import '../nodes'
import { CommandError, FakeShell, withDocuments } from '../../test-support/fakeShell'
import { IMAGE_MODEL, TEXT_MODEL, edge, graphOf, node } from '../testkit'
import type { GraphsFile } from '../types'
import { BACKED_UP_TEXT, NOT_BACKED_UP_TEXT, SAMPLE_PROMPT, createDocumentStore, defaultModel } from './documentStore'

const catalog = { version: 1 as const, models: [IMAGE_MODEL, TEXT_MODEL, { ...IMAGE_MODEL, id: 'banana', vendor: 'google' }], styles: [] }
const ctx = { catalog }

let shell: FakeShell
let docs: Map<string, unknown>
let notices: string[]
const made: { flush(): Promise<void> }[] = []

function makeStore() {
  const store = createDocumentStore({ notify: (m) => notices.push(m) })
  made.push(store)
  return store
}

function fileWith(graphs = [graphOf([], [])]): GraphsFile {
  return { version: 2, currentId: graphs[0]!.id, groups: [{ id: 'group-1', name: '默认分组', shared: false, collapsed: false }], graphs }
}

async function loadedStore(file: GraphsFile = fileWith()) {
  docs.set('graphs.json', file)
  const store = makeStore()
  await store.load(ctx)
  return store
}

function writes(): number {
  return shell.argsOf('write_data_json').filter((a) => a.fileName === 'graphs.json').length
}

beforeEach(() => {
  shell = new FakeShell()
  docs = withDocuments(shell)
  notices = []
})

afterEach(async () => {
  // Stores of one test must not save into the next test's shell.
  for (const store of made.splice(0)) await store.flush()
  shell.dispose()
  vi.useRealTimers()
})

describe('loading the canvas documents', () => {
  it('puts a sample graph in a new group when there is no file, and saves it at once', async () => {
    const store = makeStore()
    await store.load(ctx)
    expect(store.state.ready).toBe(true)
    expect(store.state.store.groups.map((g) => g.name)).toEqual(['默认分组'])
    const graph = store.current.value!
    expect(graph.name).toBe('未命名画布')
    expect(graph.nodes.map((n) => [n.type, n.position])).toEqual([
      ['input.text', { x: 40, y: 120 }],
      ['ai.image', { x: 340, y: 100 }],
      ['output.preview', { x: 640, y: 120 }],
    ])
    expect(graph.nodes[0]!.config).toMatchObject({ value: SAMPLE_PROMPT, multiline: false })
    expect(graph.nodes[1]!.config).toMatchObject({ vendor: 'google', model: 'banana', aspectRatio: '1:1', imageResolution: '2K', count: 1, concurrency: 2 })
    expect(graph.edges.map((e) => `${e.from.port}>${e.to.port}`)).toEqual(['text>prompt', 'image>value'])
    expect(writes()).toBe(1)
    expect(notices).toEqual([])
  })

  it.each([
    { backupName: 'graphs.json.broken-1.bak', notice: BACKED_UP_TEXT('graphs.json.broken-1.bak'), saved: 1 },
    { backupName: null, notice: NOT_BACKED_UP_TEXT, saved: 0 },
  ])('backs a broken file up first; without a backup nothing is ever written ($backupName)', async ({ backupName, notice, saved }) => {
    vi.useFakeTimers()
    docs.set('graphs.json', { version: 2, graphs: 'nonsense' })
    shell.on('backup_data_file', () => {
      if (backupName === null) throw new CommandError('磁盘只读')
      return backupName
    })
    const store = makeStore()
    await store.load(ctx)
    expect(notices).toEqual([notice])
    expect(store.current.value!.nodes).toHaveLength(3)
    store.addNode('input.text', { x: 0, y: 0 }, ctx)
    store.setViewport({ x: 1, y: 2, zoom: 1 })
    await vi.advanceTimersByTimeAsync(2000)
    await store.flush()
    const names = shell.names()
    const firstWrite = names.includes('write_data_json') ? names.indexOf('write_data_json') : Infinity
    expect(names.indexOf('backup_data_file')).toBeLessThan(firstWrite)
    expect(writes()).toBe(backupName === null ? 0 : saved + 2)
    expect(store.dirty()).toBe(false)
  })

  it('keeps a good file as it is', async () => {
    const store = await loadedStore(fileWith([graphOf([node('a', 'input.text', { value: 'x', multiline: false })])]))
    expect(store.current.value!.nodes.map((n) => n.id)).toEqual(['a'])
  })
})

describe('default models', () => {
  it.each([
    { models: [IMAGE_MODEL, { ...IMAGE_MODEL, id: 'banana', vendor: 'google' }], mode: 'image' as const, want: 'banana' },
    { models: [{ ...IMAGE_MODEL, id: 'x', vendor: 'kling' }, IMAGE_MODEL], mode: 'image' as const, want: 'gpt-image-2' },
    { models: [{ ...IMAGE_MODEL, id: 'x', vendor: 'kling' }], mode: 'image' as const, want: 'x' },
    { models: [{ ...TEXT_MODEL, id: 'g', vendor: 'google' }, TEXT_MODEL], mode: 'text' as const, want: 'gpt-5.5' },
    { models: [IMAGE_MODEL], mode: 'text' as const, want: undefined },
  ])('picks $want', ({ models, mode, want }) => {
    expect(defaultModel({ version: 1, models, styles: [] }, mode)?.id).toBe(want)
  })
})

describe('undo and redo', () => {
  it('coalesces configuration edits of one node within 800 ms; a later edit is a second step', async () => {
    vi.useFakeTimers()
    const store = await loadedStore(fileWith([graphOf([node('a', 'input.text', { value: '', multiline: false })])]))
    for (const value of ['一', '一只', '一只猫']) {
      store.setConfig('a', { value, multiline: false })
      vi.advanceTimersByTime(300)
    }
    vi.advanceTimersByTime(600)
    store.setConfig('a', { value: '一只猫。', multiline: false })
    store.undo()
    expect(store.current.value!.nodes[0]!.config.value).toBe('一只猫')
    store.undo()
    expect(store.current.value!.nodes[0]!.config.value).toBe('')
    expect(store.canUndo()).toBe(false)
    store.redo()
    store.redo()
    expect(store.current.value!.nodes[0]!.config.value).toBe('一只猫。')
    expect(store.canRedo()).toBe(false)
  })

  it('keeps only the last 50 steps', async () => {
    const store = await loadedStore()
    for (let i = 0; i < 51; i++) store.addNode('misc.note', { x: i, y: 0 }, ctx)
    let undone = 0
    while (store.canUndo()) {
      store.undo()
      undone++
    }
    expect(undone).toBe(50)
    expect(store.current.value!.nodes).toHaveLength(1)
  })

  it('takes a drag of several nodes in one tick as one step', async () => {
    const store = await loadedStore(fileWith([graphOf([node('a', 'misc.note'), node('b', 'misc.note')])]))
    store.setDragPosition('a', { x: 5, y: 5 })
    store.moveNode('a', { x: 16, y: 8 })
    store.moveNode('b', { x: 32, y: 8 })
    await Promise.resolve()
    expect(store.state.dragPositions).toEqual({})
    store.undo()
    expect(store.current.value!.nodes.map((n) => n.position)).toEqual([{ x: 0, y: 0 }, { x: 0, y: 0 }])
    expect(store.canUndo()).toBe(false)
  })
})

describe('edits and their side effects', () => {
  const route = (rules: string[]) => ({ rules: rules.map((id) => ({ id, label: id, op: 'contains', pattern: '', caseSensitive: false })) })
  const base = () =>
    graphOf(
      [
        node('t', 'input.text', { value: 'a', multiline: false }),
        node('r', 'logic.route', route(['r1', 'r2'])),
        node('p1', 'output.preview'),
        node('p2', 'output.preview'),
        node('c', 'composite.graph', { graphId: 'g-x' }),
      ],
      [edge('t', 'text', 'r', 'value', 'e1'), edge('r', 'rule-r1', 'p1', 'value', 'e2'), edge('r', 'rule-r2', 'p2', 'value', 'e3'), edge('t', 'text', 'c', 'in-x', 'e4')],
    )

  it.each([
    { name: 'removing a route rule drops only its edges', act: (s: Store) => s.setConfig('r', route(['r2'])), edges: ['e1', 'e3', 'e4'] },
    { name: 'keeping the rules keeps the edges', act: (s: Store) => s.setConfig('r', route(['r1', 'r2', 'r3'])), edges: ['e1', 'e2', 'e3', 'e4'] },
    { name: 'another referenced graph drops the edges of that node', act: (s: Store) => s.setConfig('c', { graphId: 'g-y' }), edges: ['e1', 'e2', 'e3'] },
    { name: 'the same referenced graph keeps them', act: (s: Store) => s.setConfig('c', { graphId: 'g-x' }), edges: ['e1', 'e2', 'e3', 'e4'] },
    { name: 'a new edge into a taken port replaces it', act: (s: Store) => s.addEdge({ node: 'r', port: 'rule-r2' }, { node: 'p1', port: 'value' }), edges: ['e1', 'e3', 'e4', 'new'] },
    { name: 'removing a node removes its edges', act: (s: Store) => s.removeNodes(['r']), edges: ['e4'] },
    { name: 'removing edges', act: (s: Store) => s.removeEdges(['e2', 'e3']), edges: ['e1', 'e4'] },
  ])('$name', async ({ act, edges }) => {
    const store = await loadedStore(fileWith([base()]))
    const before = store.current.value!.edges.map((e) => e.id)
    act(store)
    expect(store.current.value!.edges.map((e) => (before.includes(e.id) ? e.id : 'new'))).toEqual(edges)
    store.undo()
    expect(store.current.value!.edges.map((e) => e.id)).toEqual(before)
  })

  it('titles, bypass, arranging, selection after removal', async () => {
    const store = await loadedStore(fileWith([base()]))
    store.setTitle('t', '主体')
    expect(store.current.value!.nodes[0]!.title).toBe('主体')
    store.setTitle('t', '  ')
    expect('title' in store.current.value!.nodes[0]!).toBe(false)
    store.toggleBypass(['t', 'r'])
    store.toggleBypass(['t'])
    expect(store.current.value!.nodes.slice(0, 2).map((n) => n.bypass)).toEqual([undefined, true])
    expect(store.arrangeNodes(new Map([['t', { x: 3, y: 2 }]]))).toBe(false)
    expect(store.arrangeNodes(new Map([['t', { x: 13, y: 21 }]]))).toBe(true)
    expect(store.current.value!.nodes[0]!.position).toEqual({ x: 16, y: 24 })
    store.setSelection(['t', 'r'], ['e1'])
    store.removeNodes(['t'])
    expect([store.state.selectedIds, store.state.selectedEdgeIds]).toEqual([['r'], []])
  })

  it('pastes a clip with new ids, dropping edges whose ends were not copied', async () => {
    const store = await loadedStore(fileWith([base()]))
    store.setSelection(['t', 'c'])
    const clip = store.copySelection()!
    expect(clip.edges.map((e) => e.id)).toEqual(['e4'])
    store.setSelection(['t'])
    const single = store.copySelection()!
    const pasted = store.pasteSelection(single, { x: 24, y: 24 })
    const graph = store.current.value!
    expect(pasted).toHaveLength(1)
    expect(graph.nodes.find((n) => n.id === pasted[0])!.position).toEqual({ x: 24, y: 24 })
    expect(graph.edges).toHaveLength(4)
    expect(store.state.selectedIds).toEqual(pasted)
    const both = store.pasteSelection(clip, { x: 0, y: 0 }, { select: false })
    const added = graph.edges.at(-1)!
    expect([added.from.node, added.to.node]).toEqual(both)
    expect(store.state.selectedIds).toEqual(pasted)
  })

  it('gives new AI nodes the default model with choices fitted to it', async () => {
    const store = await loadedStore()
    const image = store.addNode('ai.image', { x: 0, y: 0 }, { catalog: { version: 1, models: [IMAGE_MODEL], styles: [] } })!
    expect(image.config).toMatchObject({ vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '1:1', imageResolution: '2K', imageQuality: 'auto', count: 1 })
    const text = store.addNode('ai.text', { x: 0, y: 0 }, ctx)!
    expect(text.config).toMatchObject({ vendor: 'gpt', model: 'gpt-5.5' })
    expect(store.state.selectedIds).toEqual([text.id])
  })
})

type Store = Awaited<ReturnType<typeof loadedStore>>

describe('groups and graphs', () => {
  it('never removes the only group; removing the last graph leaves a new empty one', async () => {
    const store = await loadedStore()
    expect(store.removeGroup('group-1')).toEqual([])
    expect(store.state.store.groups).toHaveLength(1)
    store.removeGraph()
    expect(store.state.store.graphs.map((g) => g.name)).toEqual(['未命名画布'])
    expect(store.current.value!.id).not.toBe('graph-1')
  })

  it('duplicates right after the source, and removing the current graph picks its neighbour', async () => {
    const store = await loadedStore(fileWith([graphOf([], [], { id: 'g1', name: '海报' }), graphOf([], [], { id: 'g2', name: '封面' })]))
    const copy = store.duplicateGraph('g1')!
    expect(store.state.store.graphs.map((g) => g.name)).toEqual(['海报', '海报 副本', '封面'])
    expect(store.current.value!.id).toBe(copy.id)
    expect(store.removeGraph()).toBe(copy.id)
    expect(store.current.value!.id).toBe('g2')
    store.removeGraph('g2')
    expect(store.current.value!.id).toBe('g1')
  })

  it('names groups within 24 characters and refuses a 51st graph', async () => {
    const store = await loadedStore()
    const id = store.addGroup('  ')
    expect(store.state.store.groups.find((g) => g.id === id)!.name).toBe('未命名分组')
    store.renameGroup(id, '')
    expect(store.state.store.groups.find((g) => g.id === id)!.name).toBe('未命名分组')
    store.renameGroup(id, 'x'.repeat(30))
    expect(store.state.store.groups.find((g) => g.id === id)!.name).toHaveLength(24)
    for (let i = 0; i < 49; i++) expect(store.addGraph(ctx, id)).toBeDefined()
    expect(store.addGraph(ctx, id)).toBeUndefined()
    expect(store.duplicateGraph()).toBeUndefined()
    expect(store.removeGroup(id)).toHaveLength(49)
    expect(store.current.value!.id).toBe('graph-1')
  })

  it('imports a graph repaired, unshared, replacing one with the same id', async () => {
    const store = await loadedStore()
    const incoming = graphOf([node('a', 'input.text'), node('a', 'misc.note')], [edge('a', 'text', 'zz', 'value')], { shared: true, name: '来的' })
    store.importGraph(incoming, 'group-1')
    expect(store.state.store.graphs).toHaveLength(1)
    const graph = store.current.value!
    expect([graph.name, graph.shared, graph.nodes.length, graph.edges.length]).toEqual(['来的', false, 1, 0])
    expect(graph.nodes[0]!.config).toEqual({ value: '', multiline: false })
  })
})

describe('saving', () => {
  it('saves edits after 500 ms and viewport changes after 1500 ms without touching the graph', async () => {
    vi.useFakeTimers()
    const store = await loadedStore()
    const start = writes()
    store.addNode('misc.note', { x: 0, y: 0 }, ctx)
    await vi.advanceTimersByTimeAsync(499)
    expect(writes()).toBe(start)
    await vi.advanceTimersByTimeAsync(1)
    expect(writes()).toBe(start + 1)
    const updated = store.current.value!.updatedAt
    vi.advanceTimersByTime(100)
    store.setViewport({ x: 10, y: 20, zoom: 2 })
    await vi.advanceTimersByTimeAsync(1000)
    store.setViewport({ x: 11, y: 20, zoom: 2 })
    await vi.advanceTimersByTimeAsync(1499)
    expect(writes()).toBe(start + 1)
    expect(store.dirty()).toBe(true)
    await vi.advanceTimersByTimeAsync(1)
    expect(writes()).toBe(start + 2)
    expect((docs.get('graphs.json') as GraphsFile).graphs[0]!.viewport).toEqual({ x: 11, y: 20, zoom: 2 })
    expect(store.current.value!.updatedAt).toBe(updated)
    expect(store.canUndo()).toBe(true)
    store.undo()
    expect(store.canUndo()).toBe(false)
  })

  it('flush waits for a save in flight and then saves what changed since', async () => {
    vi.useFakeTimers()
    const store = await loadedStore()
    const releases: (() => void)[] = []
    const saved: number[] = []
    shell.on('write_data_json', (args) => new Promise<void>((resolve) => releases.push(() => {
      saved.push((args.value as GraphsFile).graphs[0]!.nodes.length)
      resolve()
    })))
    store.addNode('misc.note', { x: 0, y: 0 }, ctx)
    await vi.advanceTimersByTimeAsync(500)
    expect(store.dirty()).toBe(true)
    store.addNode('misc.note', { x: 0, y: 0 }, ctx)
    let flushed = false
    const flushing = store.flush().then(() => (flushed = true))
    await vi.advanceTimersByTimeAsync(0)
    expect(releases).toHaveLength(1)
    releases.shift()!()
    await vi.advanceTimersByTimeAsync(0)
    expect(flushed).toBe(false)
    expect(releases).toHaveLength(1)
    releases.shift()!()
    await flushing
    expect(saved).toEqual([1, 2])
    expect(store.dirty()).toBe(false)
  })

  it('reports failed saves at most every 10 s and tries again with the next edit', async () => {
    vi.useFakeTimers()
    const store = await loadedStore()
    let fail = true
    shell.on('write_data_json', (args) => {
      if (fail) throw new CommandError('磁盘已满')
      docs.set(String(args.fileName), args.value)
    })
    for (let i = 0; i < 3; i++) {
      store.addNode('misc.note', { x: 0, y: 0 }, ctx)
      await vi.advanceTimersByTimeAsync(3000)
    }
    expect(notices).toEqual(['画布保存失败：磁盘已满'])
    await vi.advanceTimersByTimeAsync(10_000)
    store.addNode('misc.note', { x: 0, y: 0 }, ctx)
    await vi.advanceTimersByTimeAsync(500)
    expect(notices).toHaveLength(2)
    fail = false
    store.addNode('misc.note', { x: 0, y: 0 }, ctx)
    await vi.advanceTimersByTimeAsync(500)
    expect((docs.get('graphs.json') as GraphsFile).graphs[0]!.nodes).toHaveLength(5)
  })
})
