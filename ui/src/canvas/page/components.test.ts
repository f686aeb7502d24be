import { afterEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import '../nodes'
import { IMAGE_MODEL, TEXT_MODEL, graphOf, node, testContext } from '../testkit'
import GraphList from './GraphList.vue'
import GraphPalette from './GraphPalette.vue'
import NodeInspectors from './NodeInspectors.vue'
import GraphInspector from './GraphInspector.vue'
import { compileGraph } from '../compile'

const wrappers: VueWrapper[] = []
afterEach(() => {
  for (const w of wrappers.splice(0)) w.unmount()
})

function keep<T extends VueWrapper>(w: T): T {
  wrappers.push(w)
  return w
}

const groups = [
  { id: 'a', name: '海报', shared: false, collapsed: true },
  { id: 'b', name: '日常', shared: false, collapsed: false },
]
const graphs = [graphOf([], [], { id: 'g1', groupId: 'a', name: '春节' }), graphOf([], [], { id: 'g2', groupId: 'b', name: '山' })]

describe('the graph list', () => {
  it('shows a folded group unfolded when its name matches the search', async () => {
    const list = keep(mount(GraphList, { props: { groups, graphs, currentId: 'g2', query: '', running: false } }))
    expect(list.findAll('[data-graph-row]').map((r) => r.attributes('data-graph-row'))).toEqual(['g2'])
    await list.setProps({ query: '海' })
    expect(list.findAll('[data-graph-row]').map((r) => r.attributes('data-graph-row'))).toEqual(['g1'])
  })

  it('refuses switching, new graphs and deleting groups while running, with their tooltips', async () => {
    const list = keep(mount(GraphList, { props: { groups: groups.slice(1), graphs, currentId: 'g2', query: '', running: true } }))
    await list.find('[data-graph-row="g2"]').trigger('click')
    expect(list.emitted('select')).toBeUndefined()
    await list.find('[aria-label="分组操作"]').trigger('click')
    const items = list.findAll('[role="menuitem"]')
    const byText = (t: string) => items.find((i) => i.text() === t)!
    expect([byText('新建画布').attributes('disabled'), byText('新建画布').attributes('title')]).toEqual(['', '运行中不能新建'])
    expect(byText('删除分组').attributes('title')).toBe('运行中不能删分组')
    await list.setProps({ running: false })
    expect(byText('删除分组').attributes('title')).toBe('至少保留 1 个分组')
    await list.find('[data-graph-row="g2"]').trigger('click')
    expect(list.emitted('select')).toEqual([['g2']])
  })
})

describe('the palette', () => {
  it('picks with the keyboard, shows "没有匹配的节点", and closes on Escape', async () => {
    const palette = keep(mount(GraphPalette, { props: { x: 0, y: 0, ctx: testContext() }, attachTo: document.body }))
    const field = palette.find('input')
    await field.setValue('预览')
    await field.trigger('keydown', { key: 'Enter' })
    expect(palette.emitted('pick')).toEqual([['output.preview']])
    await field.setValue('文本')
    await field.trigger('keydown', { key: 'ArrowDown' })
    const active = palette.find('.graph-palette-item.is-active').attributes('data-node-type')
    await field.trigger('keydown', { key: 'Enter' })
    expect(palette.emitted('pick')![1]).toEqual([active])
    await field.setValue('没有这种节点')
    expect(palette.text()).toContain('没有匹配的节点')
    await field.trigger('keydown', { key: 'Escape' })
    expect(palette.emitted('close')).toHaveLength(1)
  })
})

describe('node inspectors', () => {
  const ctx = testContext({ catalog: { version: 1, models: [IMAGE_MODEL, TEXT_MODEL, { ...IMAGE_MODEL, id: 'banana', vendor: 'google', aspects: ['16:9'] }], styles: [] } })
  const inspect = (type: string, config: Record<string, unknown>) =>
    keep(mount(NodeInspectors, { props: { type, config, ctx, disabled: false, graphId: 'graph-1' } }))

  it.each([
    ['0', 5],
    ['abc', 5],
    ['0.4', 1],
    ['5000', 3600],
  ])('a delay of %s seconds is kept as %s', async (entry, want) => {
    const view = inspect('logic.delay', { seconds: 5 })
    const field = view.find('input[data-field="seconds"]')
    await field.setValue(entry)
    await field.trigger('change')
    expect(view.emitted('change')!.at(-1)).toEqual([{ seconds: want }])
  })

  it.each([
    ['input.style', 'styleId', '选择风格'],
    ['input.template', 'templateId', '选择模板'],
  ])('%s shows its placeholder until chosen, and "未选" empties the choice', async (type, key, placeholder) => {
    const view = inspect(type, { [key]: '' })
    const select = view.find(`select[data-field="${key}"]`)
    const el = select.element as HTMLSelectElement
    expect(el.selectedOptions[0]!.textContent).toBe(placeholder)
    expect(el.options[1]!.textContent).toBe('未选')
    await select.setValue('__none__')
    expect(view.emitted('change')!.at(-1)).toEqual([{ [key]: '' }])
  })

  it('a new vendor takes its first image model and fits the choices to it', async () => {
    const view = inspect('ai.image', { vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '1:1', imageResolution: '2K', imageQuality: 'auto', count: 1, concurrency: 2 })
    await view.find('select[data-field="vendor"]').setValue('google')
    expect(view.emitted('change')!.at(-1)![0]).toMatchObject({ vendor: 'google', model: 'banana', aspectRatio: '16:9' })
  })

  it('a route takes at most 6 rules and keeps at least one', () => {
    const rule = (id: string) => ({ id, label: id, op: 'contains', pattern: '', caseSensitive: false })
    const six = inspect('logic.route', { rules: ['a', 'b', 'c', 'd', 'e', 'f'].map(rule) })
    expect(six.findAll('button').find((b) => b.text() === '加规则')!.attributes('disabled')).toBe('')
    const one = inspect('logic.route', { rules: [rule('a')] })
    expect(one.findAll('button').find((b) => b.text() === '删除')!.attributes('disabled')).toBe('')
  })

  it('the graph reference cannot choose its own graph or one that would close a cycle', () => {
    const host = graphOf([], [], { id: 'graph-1', name: '主' })
    const child = graphOf([node('c', 'composite.graph', { graphId: 'graph-1' })], [], { id: 'graph-2', name: '子' })
    const free = graphOf([], [], { id: 'graph-3', name: '闲' })
    const view = keep(mount(NodeInspectors, { props: { type: 'composite.graph', config: { graphId: '' }, ctx: { ...ctx, graphs: [host, child, free] }, disabled: false, graphId: 'graph-1' } }))
    const options = view.findAll('select[data-field="graphId"] option').map((o) => [o.text(), o.attributes('disabled') !== undefined])
    expect(options.slice(2)).toEqual([
      ['主（当前画布）', true],
      ['子（会循环引用）', true],
      ['闲', false],
    ])
  })
})

describe('the inspector', () => {
  it('shows the last run of the selected node and the ports with list marks', () => {
    const graph = graphOf([node('t', 'input.text', { value: '猫', multiline: true }), node('p', 'output.preview')])
    const record = {
      id: 'r',
      graphId: graph.id,
      graphName: '',
      startedAt: 0,
      finishedAt: 400,
      status: 'succeeded' as const,
      nodes: { t: { status: 'cached' as const, startedAt: 0, finishedAt: 400, outputs: { text: [{ kind: 'text' as const, value: '猫' }] } } },
    }
    const view = keep(
      mount(GraphInspector, {
        props: { variant: 'float', graph, selectedIds: ['t'], compiled: compileGraph(graph, testContext()), record, ctx: testContext(), disabled: true },
      }),
    )
    const run = view.find('[data-last-run]').text()
    expect(run).toContain('缓存 · 1s · 来自缓存')
    expect(run).toContain('猫')
    // With nothing selected, the graph's last run at its time in the program's own wording, not the
    // system locale's.
    const at = new Date(400)
    const whole = keep(
      mount(GraphInspector, { props: { variant: 'float', graph, selectedIds: [], compiled: compileGraph(graph, testContext()), record, ctx: testContext(), disabled: true } }),
    )
    expect(whole.text()).toContain(`上次运行 ${at.getFullYear()}年${at.getMonth() + 1}月${at.getDate()}日 ${String(at.getHours()).padStart(2, '0')}:`)
    expect(view.text()).toContain('出 · 文本列表 · text[]')
    expect(view.find('fieldset').attributes('disabled')).toBe('')
  })
})
