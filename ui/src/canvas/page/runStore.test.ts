import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import '../nodes'
import { FakeShell, withDocuments } from '../../test-support/fakeShell'
import type { RunCallbacks, RunHandle } from '../engine'
import { edge, graphOf, node, testContext } from '../testkit'
import type { GraphRun } from '../types'
import { watch } from 'vue'
import { createRunStore, memoFromRecords } from './runStore'

let shell: FakeShell
let docs: Map<string, unknown>

beforeEach(() => {
  shell = new FakeShell()
  docs = withDocuments(shell)
  shell.on('append_history', () => null)
})

afterEach(() => shell.dispose())

const chain = () =>
  graphOf(
    [
      node('t', 'input.text', { value: '一只猫', multiline: false }),
      node('cut', 'process.text.truncate', { max: 2, ellipsis: '' }),
      node('p', 'output.preview'),
      node('note', 'misc.note'),
    ],
    [edge('t', 'text', 'cut', 'text', 'e1'), edge('cut', 'text', 'p', 'value', 'e2')],
  )

function storedRuns(): GraphRun[] {
  return ((docs.get('graph-runs.json') as { items?: GraphRun[] } | undefined)?.items ?? []) as GraphRun[]
}

/** A run the test drives by hand, and frames it draws when it says so. */
function handDriven() {
  let callbacks!: RunCallbacks
  const frames: (() => void)[] = []
  const fake = (_g: unknown, _c: unknown, cb: RunCallbacks): RunHandle => {
    callbacks = cb
    return { id: 'run-x', cancel: () => undefined, resolve: () => undefined, promise: new Promise<GraphRun>(() => undefined) }
  }
  const runs = createRunStore({ run: fake as never, nextFrame: (then) => frames.push(then) })
  const drawFrame = () => frames.splice(0).forEach((f) => f())
  return { runs, callbacks: () => callbacks, drawFrame, framesAsked: () => frames.length }
}

async function settle() {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0))
}

describe('the run store', () => {
  it('runs, remembers, stores the record and reuses results; clearing one node makes only it run again', async () => {
    const runs = createRunStore()
    const graph = chain()
    await runs.hydrate(graph.id)
    expect(runs.state.record).toBeNull()
    const first = runs.start(graph, testContext(), { skipReady: true, allowNoWork: true })
    expect(runs.running.value).toBe(true)
    expect(Object.keys(runs.state.record!.nodes).sort()).toEqual(['cut', 'p', 't'])
    const done = (await first)!
    await settle()
    expect(done.status).toBe('succeeded')
    expect(runs.state.record!.status).toBe('succeeded')
    expect(runs.state.activeEdges).toEqual([])
    expect(storedRuns().map((r) => r.id)).toEqual([done.id])
    expect(runs.hasCache(graph.id, 'cut')).toBe(true)

    const second = (await runs.start(graph, testContext(), { skipReady: true, allowNoWork: true }))!
    await settle()
    expect(second.nodes.cut!.status).toBe('cached')

    await runs.clearCache(graph.id, ['cut'])
    expect(runs.hasCache(graph.id, 'cut')).toBe(false)
    expect(runs.hasCache(graph.id, 'p')).toBe(true)
    const third = (await runs.start(graph, testContext(), { skipReady: true, allowNoWork: true }))!
    await settle()
    expect([third.nodes.cut!.status, third.nodes.p!.status]).toEqual(['succeeded', 'cached'])
    expect(storedRuns()).toHaveLength(3)
  })

  it('builds the memo from the newest reusable state per node', () => {
    const rec = (id: string, startedAt: number, nodes: GraphRun['nodes']): GraphRun => ({ id, graphId: 'g', graphName: '', startedAt, status: 'succeeded', nodes })
    const memo = memoFromRecords(
      [
        rec('old', 1, { a: { status: 'succeeded', inputHash: 'h1', outputs: { x: null } }, b: { status: 'cached', inputHash: 'b1', outputs: {} } }),
        rec('new', 2, { a: { status: 'failed', inputHash: 'h2', outputs: {} }, b: { status: 'succeeded', outputs: {} } }),
        { ...rec('other', 3, { a: { status: 'succeeded', inputHash: 'zz', outputs: {} } }), graphId: 'x' },
      ],
      'g',
    )
    expect(memo).toEqual({ a: { inputHash: 'h1', outputs: { x: null } }, b: { inputHash: 'b1', outputs: {} } })
  })

  it('a run that cannot start sets the error and marks the shown record failed', async () => {
    const runs = createRunStore()
    const graph = graphOf([node('p', 'output.preview')])
    await expect(runs.start(graph, testContext(), { skipReady: true, allowNoWork: true })).rejects.toThrow('还没连')
    expect(runs.state.error).toContain('还没连')
    expect(runs.state.record!.status).toBe('failed')
    expect(runs.state.record!.finishedAt).toBeDefined()
    expect(runs.running.value).toBe(false)
  })

  it('deleting the shown record shows the previous run of the graph', async () => {
    const runs = createRunStore()
    const graph = chain()
    const a = (await runs.start(graph, testContext(), { skipReady: true, allowNoWork: true }))!
    await settle()
    await new Promise((r) => setTimeout(r, 5))
    const b = (await runs.start(graph, testContext(), { skipReady: true, allowNoWork: true }))!
    await settle()
    expect(runs.state.record!.id).toBe(b.id)
    const rest = await runs.deleteRun(b.id, graph.id)
    expect(rest.map((r) => r.id)).toEqual([a.id])
    expect(runs.state.record!.id).toBe(a.id)
    await runs.hydrate(graph.id)
    expect(runs.state.record!.id).toBe(a.id)
  })

  it('ignores callbacks of a run that is no longer its own, and forgets the graph', async () => {
    const { runs, callbacks: cb, drawFrame } = handDriven()
    const graph = chain()
    void runs.start(graph, testContext())
    const callbacks = cb()
    callbacks.onNode('t', { status: 'running' })
    callbacks.onEdgeActive('e1', true)
    drawFrame()
    expect([runs.state.record!.nodes.t!.status, runs.state.activeEdges]).toEqual(['running', ['e1']])
    expect(await runs.start(graph, testContext())).toBeUndefined()
    await runs.forgetGraph(graph.id)
    expect(runs.state.record).toBeNull()
    callbacks.onNode('t', { status: 'succeeded' })
    callbacks.onEdgeActive('e2', true)
    callbacks.onFinish({ id: 'run-x', graphId: graph.id, graphName: '', startedAt: 1, status: 'succeeded', nodes: {} })
    drawFrame()
    await settle()
    expect([runs.state.record, runs.state.activeEdges, storedRuns()]).toEqual([null, [], []])
    expect(runs.running.value).toBe(false)
  })

  it('shows what a run reported within a frame together at the next frame, and the finished record over anything still due', async () => {
    const { runs, callbacks: cb, drawFrame, framesAsked } = handDriven()
    void runs.start(chain(), testContext())
    const callbacks = cb()
    let updates = 0
    const stop = watch(() => [JSON.stringify(runs.state.record?.nodes), runs.state.activeEdges.join()], () => updates++)
    callbacks.onNode('t', { status: 'running', error: 'old' })
    callbacks.onEdgeActive('e1', true)
    callbacks.onNode('t', { status: 'succeeded', error: undefined, outputs: { text: [] } })
    callbacks.onEdgeActive('e1', false)
    callbacks.onEdgeActive('e2', true)
    callbacks.onNode('cut', { status: 'running' })
    await settle()
    // Nothing is shown before the frame, and one frame was asked for all of it.
    expect([runs.state.record!.nodes.t, runs.state.activeEdges, updates, framesAsked()]).toEqual([{ status: 'waiting' }, [], 0, 1])
    drawFrame()
    await settle()
    expect([runs.state.record!.nodes.t, runs.state.record!.nodes.cut, runs.state.activeEdges, updates]).toEqual([
      { status: 'succeeded', outputs: { text: [] } },
      { status: 'running' },
      ['e2'],
      1,
    ])
    // Reports still due when the run ends give way to its finished record.
    callbacks.onNode('cut', { status: 'failed', error: 'late' })
    callbacks.onEdgeActive('e2', true)
    const final: GraphRun = { id: 'run-x', graphId: runs.state.record!.graphId, graphName: '', startedAt: 1, finishedAt: 2, status: 'succeeded', nodes: { t: { status: 'succeeded' }, cut: { status: 'succeeded' } } }
    callbacks.onFinish(final)
    drawFrame()
    await settle()
    expect([runs.state.record!.nodes.cut, runs.state.activeEdges, runs.running.value]).toEqual([{ status: 'succeeded' }, [], false])
    stop()
  })

  it('counts paused nodes and passes decisions to the run', async () => {
    const runs = createRunStore()
    const graph = graphOf(
      [node('t', 'input.text', { value: 'x', multiline: false }), node('ok', 'logic.confirm', { note: '看看' }), node('p', 'output.preview')],
      [edge('t', 'text', 'ok', 'value'), edge('ok', 'value', 'p', 'value')],
    )
    const running = runs.start(graph, testContext(), { skipReady: true, allowNoWork: true })
    for (let i = 0; i < 20 && runs.pausedCount.value === 0; i++) await settle()
    expect(runs.pausedCount.value).toBe(1)
    runs.resolve('ok', 'approve')
    expect((await running)!.status).toBe('succeeded')
    runs.clear()
    expect(runs.state.record).toBeNull()
  })
})
