import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'
import { FakeShell } from '../test-support/fakeShell'
import { taskQueue } from '../relay-client/taskQueue'
import { NodePartialError, runGraph, type GraphRun, type NodeDefinition, type RunOptions } from '.'
import { inputHash, canonicalJson } from './hash'
import { edge, graphOf, node, testContext } from './testkit'
import type { EdgeRecord, NodeRecord, Outputs } from './types'

const t = (value: string) => ({ kind: 'text' as const, value })

// Fake bodies: a direct text step and a network step, each counting its calls.
let calls: Record<string, number>
const upper: NodeDefinition = {
  type: 'fake.upper', category: 'process', label: '大写', icon: '', description: '', network: false,
  defaultConfig: () => ({ suffix: '' }),
  ports: () => ({ inputs: [{ id: 'text', label: '文本', type: 'text', required: true }], outputs: [{ id: 'text', label: '文本', type: 'text' }] }),
  run: async ({ inputs, config }) => {
    calls.upper = (calls.upper ?? 0) + 1
    const v = inputs.text
    return { text: t(`${(v as { value: string }).value.toUpperCase()}${String(config.suffix ?? '')}`) }
  },
}
let aiBehaviour: (prompt: string, lane: number) => Promise<Outputs>
const ai: NodeDefinition = {
  type: 'fake.ai', category: 'ai', label: '生成', icon: '', description: '', network: true,
  defaultConfig: () => ({}),
  batchLanes: () => 2,
  ports: () => ({ inputs: [{ id: 'prompt', label: '提示词', type: 'text', required: true }], outputs: [{ id: 'out', label: '图片', type: 'image' }] }),
  run: async ({ inputs, batchIndex }) => {
    calls.ai = (calls.ai ?? 0) + 1
    return aiBehaviour((inputs.prompt as { value: string }).value, batchIndex)
  },
}
const DEFS = [upper, ai]
const img = (path: string) => ({ kind: 'image' as const, path, mimeType: 'image/png' })

let shell: FakeShell
let history: Record<string, unknown>[]

beforeEach(() => {
  calls = {}
  aiBehaviour = async (prompt) => ({ out: img(`/d/outputs/${prompt}.png`) })
  shell = new FakeShell()
  history = []
  shell.on('append_history', (args) => {
    history.push(args.entry as Record<string, unknown>)
    return null
  })
})
afterEach(() => {
  shell.dispose()
  vi.unstubAllGlobals()
})

interface Watched {
  record: GraphRun
  patches: [string, Record<string, unknown>][]
  paused: string[]
}

async function run(nodes: NodeRecord[], edges: EdgeRecord[], options: RunOptions = {}, during?: (h: ReturnType<typeof runGraph>, w: Watched) => void | Promise<void>): Promise<Watched> {
  const w = { patches: [], paused: [] } as unknown as Watched
  const handle = runGraph(graphOf(nodes, edges, { name: '图' }), testContext(), {
    onNode: (id, p) => w.patches.push([id, p]),
    onEdgeActive: () => {},
    onFinish: (r) => (w.record = r),
    onPause: (id) => w.paused.push(id),
  }, { skipReady: true, defs: DEFS, ...options })
  await during?.(handle, w)
  const record = await handle.promise
  expect(record).toEqual(w.record)
  return w
}

const statusOf = (w: Watched) => Object.fromEntries(Object.entries(w.record.nodes).map(([id, s]) => [id, s.status]))
const memoOf = (r: GraphRun) => Object.fromEntries(Object.entries(r.nodes).filter(([, s]) => s.inputHash && s.outputs).map(([id, s]) => [id, { inputHash: s.inputHash!, outputs: s.outputs! }]))
const until = async (check: () => boolean) => {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 1))
  expect(check()).toBe(true)
}

const chain = (value = 'cat', extra: Partial<NodeRecord> = {}) => ({
  nodes: [node('in', 'input.text', { value, multiline: false }), node('up', 'fake.upper', { suffix: '' }, extra), node('ai', 'fake.ai')],
  edges: [edge('in', 'text', 'up', 'text'), edge('up', 'text', 'ai', 'prompt')],
})

describe('runGraph', () => {
  it('a second run reuses unchanged results; non-cacheable inputs run again', async () => {
    const g = chain()
    const first = await run(g.nodes, g.edges)
    expect(statusOf(first)).toEqual({ in: 'succeeded', up: 'succeeded', ai: 'succeeded' })
    expect(first.record.status).toBe('succeeded')
    expect(first.record.nodes.ai!.outputs).toEqual({ out: img('/d/outputs/CAT.png') })
    const second = await run(g.nodes, g.edges, { memo: memoOf(first.record) })
    expect(statusOf(second)).toEqual({ in: 'succeeded', up: 'cached', ai: 'cached' })
    expect(calls).toEqual({ upper: 1, ai: 1 })
    await run(g.nodes, g.edges, { memo: memoOf(first.record), ignoreCache: true })
    expect(calls).toEqual({ upper: 2, ai: 2 })
    // An earlier record is reused whatever the node's type.
    const retried = await run(g.nodes, g.edges, { retryFrom: first.record })
    expect(statusOf(retried)).toEqual({ in: 'cached', up: 'cached', ai: 'cached' })
  })

  it('takes the page\'s reactive graph and memo as they are', async () => {
    const g = chain()
    const first = await run(g.nodes, g.edges)
    const handle = runGraph(reactive(graphOf(g.nodes, g.edges)), testContext(), { onNode: () => {}, onEdgeActive: () => {}, onFinish: () => {} }, {
      skipReady: true,
      defs: DEFS,
      memo: reactive(memoOf(first.record)),
      scope: reactive({ mode: 'all' as const, nodeIds: [] as string[] }),
    })
    const record = await handle.promise
    expect(record.nodes.ai!.status).toBe('cached')
  })

  it.each<[string, ReturnType<typeof chain>, string]>([
    ['a changed title keeps the cache', chain('cat', { title: '改名' }), 'cached'],
    ['a changed config runs again', { ...chain(), nodes: chain().nodes.map((n) => (n.id === 'up' ? { ...n, config: { suffix: '!' } } : n)) }, 'succeeded'],
    ['a changed upstream value runs again', chain('dog'), 'succeeded'],
  ])('%s', async (_label, changed, expected) => {
    const g = chain()
    const first = await run(g.nodes, g.edges)
    const second = await run(changed.nodes, changed.edges, { memo: memoOf(first.record) })
    expect(second.record.nodes.up!.status).toBe(expected)
  })

  it('fans a list out over lanes with progress, merging the lanes in order', async () => {
    const nodes = [node('in', 'input.text', { value: 'a\nb\nc', multiline: true }), node('ai', 'fake.ai')]
    const w = await run(nodes, [edge('in', 'text', 'ai', 'prompt')])
    expect(w.record.nodes.ai).toMatchObject({ status: 'succeeded', fanOut: 3, outputs: { out: [img('/d/outputs/a.png'), img('/d/outputs/b.png'), img('/d/outputs/c.png')] } })
    expect(w.patches.filter(([id, p]) => id === 'ai' && p.progress).map(([, p]) => p.progress)).toEqual(['1 / 3', '2 / 3', '3 / 3'])
    expect(w.record.nodes.ai!.progress).toBeUndefined()
  })

  it.each<[string, string, string, string]>([
    ['lists of unequal length', 'a\nb\nc', 'x\ny', '批量输入长度不一致：A 3 条，B 2 条'],
    ['more than twenty lanes', Array.from({ length: 21 }, (_, i) => `p${i}`).join('\n'), Array.from({ length: 21 }, (_, i) => `q${i}`).join('\n'), '批量上限 20'],
  ])('fails a node fed %s', async (_label, a, b, message) => {
    const nodes = [
      node('a', 'input.text', { value: a, multiline: true }),
      node('b', 'input.text', { value: b, multiline: true }),
      node('j', 'process.text.join', { separator: '+' }),
      node('ai', 'fake.ai'),
    ]
    const w = await run(nodes, [edge('a', 'text', 'j', 'a'), edge('b', 'text', 'j', 'b'), edge('j', 'text', 'ai', 'prompt')])
    expect(w.record.nodes.j).toMatchObject({ status: 'failed', error: message })
    expect(w.record.nodes.ai).toMatchObject({ status: 'skipped', error: '上游「拼接」失败' })
    expect(w.record.status).toBe('failed')
  })

  it('a switched-off switch skips what is behind it; a merge of two branches still runs', async () => {
    const nodes = [
      node('in', 'input.text', { value: 'x', multiline: false }),
      node('sw', 'logic.switch', { on: false }),
      node('up', 'fake.upper'),
      node('m', 'logic.merge'),
      node('ai', 'fake.ai'),
    ]
    const edges = [edge('in', 'text', 'sw', 'value'), edge('sw', 'value', 'up', 'text'), edge('in', 'text', 'm', 'a'), edge('up', 'text', 'm', 'b'), edge('m', 'first', 'ai', 'prompt')]
    const w = await run(nodes, edges)
    expect(w.record.nodes.up).toMatchObject({ status: 'skipped', error: '上游「开关」这个口没有输出' })
    expect(w.record.nodes.m).toMatchObject({ status: 'succeeded', outputs: { first: t('x'), all: [t('x')] } })
    expect(w.record.status).toBe('succeeded')
  })

  it('a graph whose only work node is skipped upstream still succeeds', async () => {
    const nodes = [node('in', 'input.text', { value: 'x', multiline: false }), node('sw', 'logic.switch', { on: false }), node('ai', 'fake.ai')]
    const w = await run(nodes, [edge('in', 'text', 'sw', 'value'), edge('sw', 'value', 'ai', 'prompt')])
    expect(statusOf(w)).toEqual({ in: 'succeeded', sw: 'succeeded', ai: 'skipped' })
    expect(w.record.status).toBe('succeeded')
  })

  const confirmGraph = () => ({
    nodes: [node('in', 'input.text', { value: 'x', multiline: false }), node('ok', 'logic.confirm', { note: '' }), node('ai', 'fake.ai')],
    edges: [edge('in', 'text', 'ok', 'value'), edge('ok', 'value', 'ai', 'prompt')],
  })

  it('a confirmation pauses with its preview and goes on when approved', async () => {
    const g = confirmGraph()
    const w = await run(g.nodes, g.edges, {}, async (h, watched) => {
      await until(() => watched.paused.length === 1)
      expect(watched.patches.find(([id, p]) => id === 'ok' && p.status === 'paused')![1]).toEqual({ status: 'paused', progress: '确认继续？', outputs: { value: [t('x')] } })
      h.resolve('ok', 'approve')
    })
    expect(statusOf(w)).toEqual({ in: 'succeeded', ok: 'succeeded', ai: 'succeeded' })
  })

  it('cancelling while a confirmation waits ends it and the run "cancelled"', async () => {
    const g = confirmGraph()
    const w = await run(g.nodes, g.edges, {}, async (h, watched) => {
      await until(() => watched.paused.length === 1)
      h.cancel()
    })
    expect(w.record.status).toBe('cancelled')
    expect(w.record.nodes.ok).toMatchObject({ status: 'cancelled', error: '已取消' })
    expect(w.record.nodes.ai).toMatchObject({ status: 'cancelled', error: '已取消' })
  })

  it('with autoApprove nothing pauses', async () => {
    const g = confirmGraph()
    const w = await run(g.nodes, g.edges, { autoApprove: true })
    expect(w.paused).toEqual([])
    expect(w.record.status).toBe('succeeded')
  })

  it('scope "only" takes its inputs from the memo, and fails without them', async () => {
    const g = chain()
    const first = await run(g.nodes, g.edges)
    const only = await run(g.nodes, g.edges, { scope: { mode: 'only', nodeIds: ['ai'] }, memo: memoOf(first.record) })
    expect(statusOf(only)).toEqual({ ai: 'succeeded' })
    expect(calls.ai).toBe(2)
    const handle = runGraph(graphOf(g.nodes, g.edges), testContext(), { onNode: () => {}, onEdgeActive: () => {}, onFinish: () => {} }, { skipReady: true, defs: DEFS, scope: { mode: 'only', nodeIds: ['ai'] } })
    await expect(handle.promise).rejects.toThrow('上游「大写」还没跑过，先跑到这里')
  })

  it('refuses to start an invalid graph with its first error', async () => {
    const handle = runGraph(graphOf([node('ai', 'fake.ai')]), testContext(), { onNode: () => {}, onEdgeActive: () => {}, onFinish: () => {} }, { skipReady: true, defs: DEFS })
    await expect(handle.promise).rejects.toThrow('「提示词」还没连')
  })

  it('asks for a verified e-mail address before anything else', async () => {
    shell.on('account_get', () => ({ email: '' }))
    shell.on('read_data_json', () => null)
    const g = chain()
    const handle = runGraph(graphOf(g.nodes, g.edges), testContext(), { onNode: () => {}, onEdgeActive: () => {}, onFinish: () => {} }, { defs: DEFS })
    await expect(handle.promise).rejects.toThrow('请先到「账号」验证邮箱')
  })

  it('a text output of 20,000 characters reaches the next node as its first 10,000', async () => {
    const g = chain('a'.repeat(20_000))
    const w = await run(g.nodes, g.edges)
    expect((w.record.nodes.up!.outputs!.text as { value: string }).value).toHaveLength(10_000)
    expect((w.record.nodes.ai!.outputs!.out as { path: string }).path).toHaveLength('/d/outputs/.png'.length + 10_000)
  })

  it('cancelling one node\'s queue task cancels only that node', async () => {
    let release!: () => void
    aiBehaviour = () => new Promise((resolve) => (release = () => resolve({ out: img('/x.png') })))
    const nodes = [...chain().nodes, node('in2', 'input.text', { value: 'b', multiline: false }), node('up2', 'fake.upper'), node('after', 'output.preview')]
    const edges = [...chain().edges, edge('in2', 'text', 'up2', 'text'), edge('ai', 'out', 'after', 'value')]
    const w = await run(nodes, edges, {}, async (_h, watched) => {
      await until(() => watched.patches.some(([id, p]) => id === 'ai' && p.status === 'running'))
      const task = taskQueue.list().find((x) => x.title === '图 · 生成' && x.status === 'running')!
      taskQueue.cancel(task.id)
    })
    release()
    expect(w.record.nodes.ai).toMatchObject({ status: 'cancelled', error: '已取消' })
    expect(w.record.nodes.after).toMatchObject({ status: 'skipped', error: '上游「生成」已取消' })
    expect(w.record.nodes.up2!.status).toBe('succeeded')
    expect(w.record.status).toBe('succeeded')
  })

  it('a partial failure through the queue keeps its pictures and records them with （部分）', async () => {
    aiBehaviour = async () => {
      throw new NodePartialError('第二张失败', { out: img('/d/outputs/first.png') })
    }
    const g = chain()
    const w = await run(g.nodes, g.edges)
    expect(w.record.nodes.ai).toMatchObject({ status: 'failed', error: '第二张失败', outputs: { out: img('/d/outputs/first.png') } })
    expect(w.record.status).toBe('failed')
    await until(() => history.length === 1)
    expect(history[0]).toMatchObject({ kind: 'workflow', title: '生成（部分） · 图', resultPath: '/d/outputs/first.png', source: 'canvas' })
    expect(String(history[0]!.id)).toMatch(/^canvas-[0-9a-z]+-[0-9a-z]+$/)
  })

  it('template runs record only end nodes and previews, each picture once', async () => {
    const nodes = [...chain().nodes, node('pv', 'output.preview')]
    const edges = [...chain().edges, edge('ai', 'out', 'pv', 'value')]
    await run(nodes, edges, { historySource: 'template' })
    await new Promise((r) => setTimeout(r, 10))
    expect(history.map((h) => [h.title, h.source])).toEqual([['预览 · 图', 'template']])
  })

  it('eleven graph-running queue tasks with one AI node each all finish', async () => {
    const g = chain()
    const ids = Array.from({ length: 11 }, (_, i) =>
      taskQueue.enqueue({
        kind: 'workflow',
        title: `对话 ${i}`,
        runsInnerTasks: true,
        run: async () => {
          await runGraph(graphOf(g.nodes, g.edges), testContext(), { onNode: () => {}, onEdgeActive: () => {}, onFinish: () => {} }, { skipReady: true, defs: DEFS }).promise
        },
      }),
    )
    await until(() => ids.every((id) => taskQueue.get(id)?.status === 'succeeded'))
    expect(calls.ai).toBe(11)
  })
})

describe('input hash', () => {
  it('ignores key order and absent values; changes with a picture\'s file stamp', async () => {
    const a = await inputHash('t', { b: 1, a: { y: null, x: [] , z: 2 } }, { p: [t('x')], q: null, r: [] })
    const b = await inputHash('t', { a: { z: 2 }, b: 1 }, { p: t('x') })
    expect(a).toBe(b)
    expect(a).toMatch(/^[0-9a-f]{64}$/)
    expect(canonicalJson({ b: [1, { d: 1, c: undefined }], a: null })).toBe('{"b":[1,{"d":1}]}')

    let stamp = { length: '10', modified: 'Sun, 06 Nov 1994 08:49:37 GMT' }
    const heads: string[] = []
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      heads.push(`${init.method} ${url}`)
      if (url.includes('outside')) return new Response(null, { status: 403 })
      return new Response(null, { status: 200, headers: { 'Content-Length': stamp.length, 'Last-Modified': stamp.modified } })
    })
    const inputs = { image: img('/d/outputs/a.png') }
    const before = await inputHash('t', {}, inputs)
    expect(heads).toEqual([`HEAD asset://localhost/${encodeURIComponent('/d/outputs/a.png')}`])
    expect(await inputHash('t', {}, inputs)).toBe(before)
    stamp = { length: '10', modified: 'Sun, 06 Nov 1994 08:49:38 GMT' }
    expect(await inputHash('t', {}, inputs)).not.toBe(before)
    const outside = await inputHash('t', {}, { image: img('/outside/a.png') })
    vi.stubGlobal('fetch', async () => {
      throw new TypeError('Load failed')
    })
    expect(await inputHash('t', {}, { image: img('/outside/a.png') })).toBe(outside)
  })
})
