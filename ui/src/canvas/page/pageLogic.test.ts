import { describe, expect, it } from 'vitest'
import '../nodes'
import { searchNodes } from '../registry'
import { graphOf } from '../testkit'
import type { GraphRun, NodeRunState } from '../types'
import {
  NUMBER_RULES,
  escapeAction,
  minimapOutlines,
  floatPlacement,
  nodeMenuItems,
  normalizeNumber,
  paletteFilterFor,
  picturesNotice,
  picturesToAdd,
  referenceWarning,
  statusText,
  visibleGraphGroups,
} from './pageLogic'

const ok = { ok: true, errors: [] }
const states = (...list: NodeRunState['status'][]) => Object.fromEntries(list.map((s, i) => [`n${i}`, { status: s }]))
const run = (status: GraphRun['status'], nodes: Record<string, NodeRunState>, extra: Partial<GraphRun> = {}): GraphRun => ({
  id: 'r',
  graphId: 'g',
  graphName: '',
  startedAt: 1000,
  status,
  nodes,
  ...extra,
})

describe('the status text', () => {
  it.each([
    { name: 'does not compile', input: { compiled: { ok: false, errors: [{ message: '「提示词」还没连' }] }, running: false, record: null }, want: '「提示词」还没连' },
    { name: 'no record', input: { compiled: ok, running: false, record: null }, want: '就绪' },
    { name: 'record of another graph', input: { compiled: ok, running: false, record: run('succeeded', {}, { graphId: 'x' }) }, want: '就绪' },
    { name: 'running', input: { compiled: ok, running: true, record: run('running', states('succeeded', 'cached', 'running')) }, want: '2 / 3 完成' },
    { name: 'paused', input: { compiled: ok, running: true, record: run('running', states('paused', 'paused', 'waiting')) }, want: '等待确认 2 个' },
    {
      name: 'running up to a node, even while the graph does not compile',
      input: { compiled: { ok: false, errors: [{ message: 'x' }] }, running: true, record: run('running', states('running'), { scope: { mode: 'upto', nodeIds: ['n0'] } }) },
      want: '到「节点n0」· 0 / 1 完成',
    },
    { name: 'cancelled', input: { compiled: ok, running: false, record: run('cancelled', states('cancelled')) }, want: '已取消' },
    { name: 'failed, only one', input: { compiled: ok, running: false, record: run('failed', states('failed'), { scope: { mode: 'only', nodeIds: ['n0'] } }) }, want: '只跑「节点n0」· 失败 1 个' },
    {
      name: 'succeeded with cache',
      input: { compiled: ok, running: false, record: run('succeeded', states('succeeded', 'succeeded', 'cached', 'cached', 'cached'), { finishedAt: 1400 }) },
      want: '完成 · 5 / 5 · 缓存 3 · 用时 1s',
    },
    { name: 'succeeded without end', input: { compiled: ok, running: false, record: run('succeeded', states('succeeded')) }, want: '完成 · 1 / 1 · 用时 0s' },
    { name: 'succeeded after 2.6 s', input: { compiled: ok, running: false, record: run('succeeded', states('succeeded'), { finishedAt: 3600 }) }, want: '完成 · 1 / 1 · 用时 3s' },
  ])('$name', ({ input, want }) => {
    expect(statusText({ ...input, graphId: 'g', titleOf: (id: string) => `节点${id}` } as never)).toBe(want)
  })
})

describe('the floating inspector', () => {
  const stage = { width: 1200, height: 800 }
  it.each([
    { name: 'right of the node', node: { x: 100, y: 200, width: 240 }, viewport: { x: 0, y: 0, zoom: 1 }, want: { left: 352, top: 200 } },
    { name: 'near the right edge: left of it', node: { x: 900, y: 200, width: 240 }, viewport: { x: 0, y: 0, zoom: 1 }, want: { left: 608, top: 200 } },
    { name: 'zoom and pan move the box', node: { x: 100, y: 10, width: 240 }, viewport: { x: 50, y: 0, zoom: 0.5 }, want: { left: 232, top: 52 } },
    { name: 'no room either side: held within the insets', node: { x: 0, y: 700, width: 1100 }, viewport: { x: 0, y: 0, zoom: 1 }, want: { left: 908, top: 408 } },
  ])('$name', ({ node, viewport, want }) => {
    expect(floatPlacement({ stage, node, viewport })).toMatchObject({ ...want, width: 280, height: 320 })
  })

  it('a small stage narrows the panel and keeps a 160 px height', () => {
    expect(floatPlacement({ stage: { width: 200, height: 150 }, node: { x: 0, y: 0, width: 10 }, viewport: { x: 0, y: 0, zoom: 1 }, measuredHeight: 500 })).toMatchObject({
      width: 176,
      maxHeight: 160,
      height: 160,
    })
  })
})

describe('inspector numbers', () => {
  it.each([
    ['delaySeconds', 0, 5],
    ['delaySeconds', 'abc', 5],
    ['delaySeconds', 0.4, 1],
    ['delaySeconds', 5000, 3600],
    ['delaySeconds', '12.6', 13],
    ['truncateMax', 0, 200],
    ['truncateMax', 20_000, 10_000],
    ['listIndex', -1, -1],
    ['listIndex', 0, 1],
    ['resizeScale', 0.001, 0.01],
    ['noteWidth', 100, 200],
    ['imageCount', 7, 4],
    ['concurrency', 2.4, 2],
    ['columns', 0, 2],
  ] as const)('%s: %s gives %s', (rule, entry, want) => {
    expect(normalizeNumber(entry, NUMBER_RULES[rule])).toBe(want)
  })
})

describe('the graph list search', () => {
  const groups = [
    { id: 'a', name: '海报', shared: false, collapsed: true },
    { id: 'b', name: '日常', shared: false, collapsed: false },
  ]
  const graphs = [graphOf([], [], { id: '1', groupId: 'a', name: '春节' }), graphOf([], [], { id: '2', groupId: 'a', name: '夏天' }), graphOf([], [], { id: '3', groupId: 'b', name: '海边' }), graphOf([], [], { id: '4', groupId: 'b', name: '山' })]
  it.each([
    { query: '', want: [['a', [], false], ['b', ['3', '4'], true]] },
    { query: ' 海 ', want: [['a', ['1', '2'], true], ['b', ['3'], true]] },
    { query: '夏', want: [['a', ['2'], true]] },
    { query: '无', want: [] },
  ])('"$query"', ({ query, want }) => {
    const views = visibleGraphGroups(groups, graphs, query).map((v) => [v.group.id, v.open ? v.graphs.map((g) => g.id) : [], v.open])
    expect(views).toEqual(want)
  })
})

describe('the palette filter', () => {
  it('from a dragged text output lists only types with a text, any or generic input', () => {
    const types = searchNodes('', paletteFilterFor({ type: 'text', direction: 'out' })).map((d) => d.type)
    expect(types).toContain('ai.image')
    expect(types).toContain('output.preview')
    expect(types).toContain('logic.merge')
    expect(types).not.toContain('input.text')
    expect(types).not.toContain('process.image.resize')
  })
  it('from a dragged image input lists types with an image output', () => {
    const types = searchNodes('', paletteFilterFor({ type: 'image', direction: 'in' })).map((d) => d.type)
    expect(types).toContain('input.image')
    expect(types).toContain('ai.image')
    expect(types).not.toContain('input.text')
  })
})

describe('the page decisions', () => {
  it('Escape closes the menu, then cancels the run, then closes the palette, then clears the selection', () => {
    expect(escapeAction({ menuOpen: true, running: true, paletteOpen: true })).toBe('close-menu')
    expect(escapeAction({ menuOpen: false, running: true, paletteOpen: true })).toBe('cancel-run')
    expect(escapeAction({ menuOpen: false, running: false, paletteOpen: true })).toBe('close-palette')
    expect(escapeAction({ menuOpen: false, running: false, paletteOpen: false })).toBe('clear-selection')
  })

  it('the node menu keeps only "复制" while running', () => {
    expect(nodeMenuItems({ running: true, selected: 1, anyCached: true, anyBypassed: false }).map((i) => i.label)).toEqual(['复制'])
    expect(nodeMenuItems({ running: false, selected: 1, anyCached: true, anyBypassed: true }).map((i) => i.label)).toEqual([
      '运行到这里',
      '只跑这个',
      '忽略缓存重跑',
      '清除缓存',
      '旁路 ✓',
      '复制',
      '删除',
    ])
    expect(nodeMenuItems({ running: false, selected: 2, anyCached: false, anyBypassed: false }).map((i) => i.label)).toEqual(['运行到这里', '旁路', '复制', '删除'])
  })

  it('warns with the names of the referencing graphs', () => {
    expect(referenceWarning([{ name: '海报' }, { name: '封面' }])).toBe(
      '有 2 张画布引用了它（海报、封面），删掉后那些「引用画布」节点会报「引用的画布已删除或不在本机」。',
    )
    expect(referenceWarning([{ name: 'a' }, { name: 'b' }, { name: 'c' }, { name: 'd' }])).toContain('（a、b、c 等）')
    expect(referenceWarning([])).toBe('')
  })

  it.each([
    { paths: ['a.png', 'b.txt', 'c.JPG'], held: 0, take: ['a.png', 'c.JPG'], notice: '' },
    { paths: ['a.png', 'b.png', 'c.png'], held: 18, take: ['a.png', 'b.png'], notice: '最多 20 张，多出的 1 张没加' },
    { paths: ['a.png'], held: 20, take: [], notice: '最多 20 张' },
  ])('picture limits with $held held', ({ paths, held, take, notice }) => {
    const plan = picturesToAdd(paths, held)
    expect(plan.take).toEqual(take)
    expect(picturesNotice(plan.take.length + plan.over, plan.room, 0)).toBe(notice)
  })

  it('counts pictures skipped for their size in the notice', () => {
    expect(picturesNotice(3, 20, 1)).toBe('最多 20 张，多出的 1 张没加')
  })
})

describe('the minimap outlines', () => {
  const at = (x: number, y: number, width: number, height: number, hidden = false) => ({ hidden, dimensions: { width, height }, computedPosition: { x, y } })
  it.each([
    ['a node as a rectangle rounded by 5', [at(10, 20, 240, 100)], 'M15,20h230a5,5 0 0 1 5,5v90a5,5 0 0 1 -5,5h-230a5,5 0 0 1 -5,-5v-90a5,5 0 0 1 5,-5z'],
    ['a thin node rounded by half its height', [at(0, 0, 40, 6)], 'M3,0h34a3,3 0 0 1 3,3v0a3,3 0 0 1 -3,3h-34a3,3 0 0 1 -3,-3v0a3,3 0 0 1 3,-3z'],
    ['hidden and unmeasured nodes left out', [at(0, 0, 240, 100, true), at(0, 0, 0, 100), at(0, 0, 240, 0)], ''],
  ])('%s', (_, nodes, path) => {
    expect(minimapOutlines(nodes)).toBe(path)
  })
  it('draws every shown node once, in order', () => {
    const d = minimapOutlines([at(0, 0, 100, 50), at(-300, 400, 100, 50)])
    expect(d.match(/M[^M]+/g)).toEqual([expect.stringMatching(/^M5,0h90/), expect.stringMatching(/^M-295,400h90/)])
  })
})
