import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h, ref, type Ref } from 'vue'
import ShownScope from '../../widgets/ShownScope.vue'
import { useVueFlow } from '@vue-flow/core'
import { provideCanvasLanWork, type CanvasLanWork } from './seams'
import { makeFixture, type Fixture } from '../../models/testFixture'
import { graphOf, node, stubResizeObserver } from '../testkit'
import type { GraphsFile } from '../types'
import { driftHeld } from '../../frame/pulse'
import CanvasWorkbench from './CanvasWorkbench.vue'

let f: Fixture
let wrapper: VueWrapper | null = null

beforeAll(stubResizeObserver)

const graphRef = (id: string, target: string) => node(`ref-${id}`, 'composite.graph', { graphId: target })

function file(): GraphsFile {
  return {
    version: 2,
    currentId: 'g-a',
    groups: [{ id: 'group-1', name: '默认分组', shared: false, collapsed: false }],
    graphs: [
      graphOf([node('t', 'input.text', { value: '猫', multiline: false })], [], { id: 'g-a', name: '海报', groupId: 'group-1' }),
      graphOf([graphRef('b', 'g-a')], [], { id: 'g-b', name: '封面', groupId: 'group-1' }),
      graphOf([graphRef('c', 'g-a')], [], { id: 'g-c', name: '详情', groupId: 'group-1' }),
    ],
  }
}

beforeEach(() => {
  f = makeFixture()
  f.shell.on('append_log', () => null)
  f.shell.on('window_intercept_close', () => null)
  f.docs.set('graphs.json', file())
  f.docs.set('graph-runs.json', {
    version: 1,
    items: [
      { id: 'run-a', graphId: 'g-a', graphName: '海报', startedAt: 1, finishedAt: 2, status: 'succeeded', nodes: {} },
      { id: 'run-b', graphId: 'g-b', graphName: '封面', startedAt: 1, finishedAt: 2, status: 'succeeded', nodes: {} },
    ],
  })
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  f.dispose()
  document.body.innerHTML = ''
})

async function open(): Promise<VueWrapper> {
  wrapper = mount(CanvasWorkbench, { attachTo: document.body })
  for (let i = 0; i < 5; i++) await flushPromises()
  return wrapper
}

/** The workbench in a tab that `shown` hides and shows again, as the generate page holds it. */
async function openIn(shown: Ref<boolean>): Promise<VueWrapper> {
  const Tab = defineComponent({ setup: () => () => h(ShownScope, { shown: shown.value }, () => h(CanvasWorkbench)) })
  wrapper = mount(Tab, { attachTo: document.body })
  for (let i = 0; i < 5; i++) await flushPromises()
  return wrapper
}

function button(text: string): HTMLButtonElement {
  const found = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)
  if (!found) throw new Error(`no button ${text}`)
  return found as HTMLButtonElement
}

describe('the canvas workbench', () => {
  it('warns with both referencing graphs before deleting, then drops the graph and its run records', async () => {
    await open()
    button('删除').click()
    await flushPromises()
    const text = document.body.textContent ?? ''
    expect(text).toContain('将删除画布「海报」，节点、连线和运行记录都会去掉，不可恢复。')
    expect(document.querySelector('[data-reference-warning]')!.textContent).toBe(
      '有 2 张画布引用了它（封面、详情），删掉后那些「引用画布」节点会报「引用的画布已删除或不在本机」。',
    )
    const confirm = [...document.querySelectorAll('.graph-dialog-actions button')].find((b) => b.textContent?.trim() === '删除') as HTMLButtonElement
    confirm.click()
    for (let i = 0; i < 5; i++) await flushPromises()
    await wrapper!.unmount()
    wrapper = null
    await flushPromises()
    const saved = f.docs.get('graphs.json') as GraphsFile
    expect(saved.graphs.map((g) => g.name)).toEqual(['封面', '详情'])
    expect((f.docs.get('graph-runs.json') as { items: { id: string }[] }).items.map((r) => r.id)).toEqual(['run-b'])
  })

  it('the rename dialog keeps a typed name only on "保存" or Enter; it offers no "完成" that would drop it', async () => {
    await open()
    const crumb = () => document.querySelector('.graph-crumb')!.textContent!.trim()
    const rename = async (name: string, finish: () => void) => {
      ;[...document.querySelectorAll<HTMLButtonElement>('.canvas-stage-bar [role="menuitem"]')].find((b) => b.textContent?.trim() === '重命名')!.click()
      await flushPromises()
      const dialog = document.querySelector('[role="dialog"]')!
      expect([...dialog.querySelectorAll('button')].map((b) => b.textContent?.trim())).toEqual(['保存'])
      const field = dialog.querySelector('input')!
      field.value = name
      field.dispatchEvent(new Event('input'))
      finish()
      for (let i = 0; i < 3; i++) await flushPromises()
    }
    await rename('被放弃的名字', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })))
    expect(document.querySelector('[role="dialog"]')).toBeNull()
    expect(crumb()).toBe('默认分组 › 海报')
    await rename('新海报', () => button('保存').click())
    expect(crumb()).toBe('默认分组 › 新海报')
    await rename('回车的海报', () => document.querySelector('[role="dialog"] input')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' })))
    expect(crumb()).toBe('默认分组 › 回车的海报')
  })

  it('undoes with Ctrl+Z, refuses to run a graph that does not compile, and writes the panel settings whole', async () => {
    await open()
    expect(document.querySelectorAll('.graph-node')).toHaveLength(1)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'n' }))
    await flushPromises()
    expect(document.querySelectorAll('.graph-node[data-node-type="misc.note"]')).toHaveLength(1)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'z', ctrlKey: true }))
    await flushPromises()
    expect(document.querySelectorAll('.graph-node')).toHaveLength(1)
    expect(document.querySelector('[data-canvas-status]')!.textContent).toBe('没有可运行的生成或发送节点')
    expect((document.querySelector('[data-action="run"]') as HTMLButtonElement).disabled).toBe(true)
    button('小地图').click()
    await flushPromises()
    expect((f.docs.get('appearance.json') as { canvasPanels: unknown }).canvasPanels).toEqual({
      library: true,
      inspector: true,
      minimap: false,
      sideTab: 'nodes',
      inspectorMode: 'float',
    })
  })

  it('with a menu open during a run, Escape closes the menu first and cancels the run second; node menus keep only "复制"', async () => {
    const child = graphOf(
      [node('t', 'input.text', { value: '猫', multiline: false }), node('ok', 'logic.confirm', { note: '' }), node('p', 'output.preview')],
      [
        { id: 'c1', from: { node: 't', port: 'text' }, to: { node: 'ok', port: 'value' } },
        { id: 'c2', from: { node: 'ok', port: 'value' }, to: { node: 'p', port: 'value' } },
      ],
      { id: 'g-child', name: '子', groupId: 'group-1' },
    )
    const host = graphOf([node('ref', 'composite.graph', { graphId: 'g-child' }), node('out', 'output.preview')], [], { id: 'g-host', name: '主', groupId: 'group-1' })
    host.edges = [{ id: 'h1', from: { node: 'ref', port: 'out-p' }, to: { node: 'out', port: 'value' } }]
    f.docs.set('graphs.json', { version: 2, currentId: 'g-host', groups: file().groups, graphs: [host, child] })
    await open()
    const status = () => document.querySelector('[data-canvas-status]')!.textContent
    ;(document.querySelector('[data-action="run"]') as HTMLButtonElement).click()
    for (let i = 0; i < 20 && status() !== '等待确认 1 个'; i++) await new Promise((r) => setTimeout(r, 10))
    expect(status()).toBe('等待确认 1 个')
    document.querySelector('.vue-flow__pane')!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 40, clientY: 40 }))
    await flushPromises()
    expect(document.querySelector('.graph-context')).not.toBeNull()
    expect([...document.querySelectorAll('.graph-context button')].map((b) => b.textContent?.trim())).toContain('添加节点…')
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(document.querySelector('.graph-context')).toBeNull()
    expect(status()).toBe('等待确认 1 个')
    // A node's menu while running keeps only "复制".
    document.querySelector('.vue-flow__node[data-id="ref"] .graph-node-title')!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }))
    await flushPromises()
    expect([...document.querySelectorAll('.graph-context button')].map((b) => b.textContent?.trim())).toEqual(['复制'])
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(document.querySelector('.graph-context')).toBeNull()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    for (let i = 0; i < 20 && status() !== '已取消'; i++) await new Promise((r) => setTimeout(r, 10))
    expect(status()).toBe('已取消')
  })
})

describe('while another tab of the page is shown', () => {
  const press = (key: string, ctrlKey = false) => document.body.dispatchEvent(new KeyboardEvent('keydown', { key, ctrlKey, bubbles: true }))
  const nodeIds = () => [...document.querySelectorAll('.vue-flow__node')].map((n) => n.getAttribute('data-id'))
  const storedNodes = () => (f.docs.get('graphs.json') as GraphsFile).graphs[0]!.nodes.map((n) => n.id)

  it.each([
    ['Ctrl+A, Delete', [['a', true], ['Delete', false]]],
    ['Ctrl+A, Backspace', [['a', true], ['Backspace', false]]],
    ['Ctrl+A, Ctrl+D', [['a', true], ['d', true]]],
    ['N (a note)', [['n', false]]],
  ] as const)('%s changes neither the canvas nor its stored document; shown again, the keys act', async (_, keys) => {
    const shown = ref(true)
    await openIn(shown)
    // The palette and the rename dialog, open when the tab is left, close with it.
    press('Tab')
    ;[...document.querySelectorAll<HTMLButtonElement>('.canvas-stage-bar [role="menuitem"]')].find((b) => b.textContent?.trim() === '重命名')!.click()
    await flushPromises()
    expect(document.querySelector('[role="dialog"]')).not.toBeNull()
    shown.value = false
    for (let i = 0; i < 3; i++) await flushPromises()
    expect(document.querySelector('[role="dialog"]')).toBeNull()
    expect(document.querySelector('.graph-palette')).toBeNull()

    for (const [key, ctrl] of keys) press(key, ctrl)
    for (let i = 0; i < 3; i++) await flushPromises()
    expect(nodeIds()).toEqual(['t'])
    expect(document.querySelector('.graph-float')).toBeNull()
    expect(storedNodes()).toEqual(['t'])

    shown.value = true
    await flushPromises()
    press('a', true)
    await flushPromises()
    expect(document.querySelector('.graph-float')).not.toBeNull()
    press('Delete')
    await flushPromises()
    expect(nodeIds()).toEqual([])
  })
})

describe('the stage bar\'s menu 「画布操作」', () => {
  const menu = () => document.querySelector<HTMLDetailsElement>('details.graph-stage-menu')!
  function openMenu(): void {
    menu().open = true
    menu().dispatchEvent(new Event('toggle'))
  }

  it('closes on Escape without clearing the selection, on a press on the canvas, on a chosen item and when the page is hidden', async () => {
    const shown = ref(true)
    await openIn(shown)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', ctrlKey: true }))
    await flushPromises()
    expect(document.querySelector('.graph-float')).not.toBeNull()

    openMenu()
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await flushPromises()
    expect(menu().open).toBe(false)
    // The selection is still there: only the menu heard the Escape.
    expect(document.querySelector('.graph-float')).not.toBeNull()

    openMenu()
    document.querySelector('.vue-flow__pane')!.dispatchEvent(new Event('pointerdown', { bubbles: true }))
    expect(menu().open).toBe(false)

    openMenu()
    button('运行记录').click()
    await flushPromises()
    expect(menu().open).toBe(false)
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await flushPromises()

    openMenu()
    shown.value = false
    await flushPromises()
    expect(menu().open).toBe(false)
  })
})

describe('opening', () => {
  it('says it is reading the graphs until they are there, then shows the graph and its state', async () => {
    wrapper = mount(CanvasWorkbench, { attachTo: document.body })
    expect(document.querySelector('[data-canvas-status]')!.textContent).toBe('正在读取画布…')
    expect(document.querySelector('[data-canvas-loading]')).not.toBeNull()
    for (let i = 0; i < 5; i++) await flushPromises()
    expect(document.querySelector('[data-canvas-loading]')).toBeNull()
    expect(document.querySelector('[data-canvas-status]')!.textContent).toBe('没有可运行的生成或发送节点')
  })
})

describe('edits on the canvas itself', () => {
  it('an Alt-drag leaves a copy of the dragged node, not of the selection', async () => {
    const store = file()
    store.graphs[0]!.nodes.push(node('img', 'ai.image', {}, { position: { x: 300, y: 0 } }))
    f.docs.set('graphs.json', store)
    await open()
    const flow = wrapper!.findComponent({ name: 'VueFlow' })
    ;(document.querySelector('.vue-flow__node[data-id="t"] .graph-node-title') as HTMLElement).click()
    await flushPromises()
    flow.vm.$emit('nodeDragStart', { event: new MouseEvent('mousedown', { altKey: true }), node: { id: 'img' }, nodes: [{ id: 'img' }] })
    await flushPromises()
    const types = [...document.querySelectorAll('.graph-node')].map((n) => n.getAttribute('data-node-type')).sort()
    expect(types).toEqual(['ai.image', 'ai.image', 'input.text'])
  })

  it('a node under drag keeps its place while another node changes; only the changed node redraws', async () => {
    const store = file()
    store.graphs[0]!.nodes.push(node('img', 'ai.image', {}, { position: { x: 300, y: 0 } }))
    f.docs.set('graphs.json', store)
    await open()
    const flow = wrapper!.findComponent({ name: 'VueFlow' })
    const place = (id: string) => (document.querySelector(`.vue-flow__node[data-id="${id}"]`) as HTMLElement).style.transform
    const title = (id: string) => document.querySelector(`.vue-flow__node[data-id="${id}"] .graph-node-title`)!
    const before = title('t').firstChild
    flow.vm.$emit('nodesChange', [{ id: 't', type: 'position', position: { x: 200, y: 48 }, dragging: true }])
    await flushPromises()
    expect(place('t')).toContain('200px')
    ;(title('img') as HTMLElement).click()
    await flushPromises()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'b' }))
    await flushPromises()
    expect(document.querySelector('.vue-flow__node[data-id="img"] .graph-node')!.classList.contains('is-bypass')).toBe(true)
    expect(place('t')).toContain('200px')
    expect(title('t').firstChild).toBe(before)
  })

  it('each key typed into a setting is validated: ports and errors follow the text as it grows and shrinks', async () => {
    const store = file()
    store.graphs[0]!.nodes.push(node('tpl', 'process.text.template', { template: '' }, { position: { x: 300, y: 0 } }))
    f.docs.set('graphs.json', store)
    await open()
    ;(document.querySelector('.vue-flow__node[data-id="tpl"] .graph-node-title') as HTMLElement).click()
    await flushPromises()
    const field = document.querySelector('[data-graph-inspector] textarea') as HTMLTextAreaElement
    const inputsOnCanvas = () => [...document.querySelectorAll('.vue-flow__node[data-id="tpl"] .graph-node-port.is-in')].map((p) => p.textContent!.trim())
    const inspectorText = () => document.querySelector('[data-graph-inspector]')!.textContent!
    // Each step: the text after the key, the node's inputs on the canvas, and whether the inspector
    // shows the empty template's error.
    const steps: [string, string[], boolean][] = [
      ['a', [], false],
      ['a{{', [], false],
      ['a{{x', [], false],
      ['a{{x}}', ['x'], false],
      ['a{{x}} {{y}}', ['x', 'y'], false],
      ['a{{x}} {{', ['x'], false],
      ['a', [], false],
      ['', [], true],
    ]
    for (const [text, inputs, empty] of steps) {
      field.value = text
      field.dispatchEvent(new Event('input'))
      await flushPromises()
      expect([text, inputsOnCanvas(), inspectorText().includes('先写模板')]).toEqual([text, inputs, empty])
    }
  })

  it('painted without a GPU, a moving view keeps the background orbs where they are until it stops', async () => {
    document.documentElement.dataset.render = 'software'
    try {
      const w = await open()
      const flow = w.findComponent({ name: 'VueFlow' })
      flow.vm.$emit('moveStart', { event: null, flowTransform: { x: 0, y: 0, zoom: 1 } })
      expect(driftHeld()).toBe(true)
      flow.vm.$emit('moveEnd', { event: null, flowTransform: { x: 10, y: 0, zoom: 1 } })
      expect(driftHeld()).toBe(false)
      // A view still moving when the page goes lets the orbs go too.
      flow.vm.$emit('moveStart', { event: null, flowTransform: { x: 0, y: 0, zoom: 1 } })
      w.unmount()
      wrapper = null
      expect(driftHeld()).toBe(false)
    } finally {
      delete document.documentElement.dataset.render
    }
  })

  it.each([
    ['zoomed out until the text is unreadable, without a GPU', 'software', 0.27, true],
    ['at a readable zoom, without a GPU', 'software', 0.5, false],
    ['zoomed out, with a GPU', undefined, 0.27, false],
  ])('a view moving %s leaves the nodes\' body text out until it stops', async (_name, render, zoom, far) => {
    if (render) document.documentElement.dataset.render = render
    try {
      const w = await open()
      const flow = w.findComponent({ name: 'VueFlow' })
      const stage = () => document.querySelector('[data-canvas-stage]')!.classList.contains('is-moving-far')
      flow.vm.$emit('moveStart', { event: null, flowTransform: { x: 0, y: 0, zoom } })
      await flushPromises()
      expect(stage()).toBe(far)
      flow.vm.$emit('moveEnd', { event: null, flowTransform: { x: 10, y: 0, zoom } })
      await flushPromises()
      expect(stage()).toBe(false)
    } finally {
      delete document.documentElement.dataset.render
    }
  })

  it('zooming in past the readable zoom while the view moves brings the text back at once', async () => {
    document.documentElement.dataset.render = 'software'
    try {
      const w = await open()
      const flow = w.findComponent({ name: 'VueFlow' })
      const stage = () => document.querySelector('[data-canvas-stage]')!.classList.contains('is-moving-far')
      flow.vm.$emit('moveStart', { event: null, flowTransform: { x: 0, y: 0, zoom: 0.3 } })
      await flushPromises()
      expect(stage()).toBe(true)
      flow.vm.$emit('viewportChange', { x: 0, y: 0, zoom: 0.6 })
      await flushPromises()
      expect(stage()).toBe(false)
    } finally {
      delete document.documentElement.dataset.render
    }
  })

  it('the edges of a locked shared graph stay on the canvas', async () => {
    const store = file()
    store.graphs[0]!.nodes.push(node('p', 'output.preview', {}, { position: { x: 300, y: 0 } }))
    store.graphs[0]!.edges.push({ id: 'e1', from: { node: 't', port: 'text' }, to: { node: 'p', port: 'value' } })
    store.graphs[0]!.shared = true
    f.docs.set('graphs.json', store)
    provideCanvasLanWork(lockedLan(new Set()))
    try {
      await open()
      expect(useVueFlow('quillomer-canvas').edges.value.map((e) => e.id)).toEqual(['e1'])
    } finally {
      provideCanvasLanWork(null)
    }
  })

  it.each([
    ['a node', '.vue-flow__node'],
    ['a handle', '.vue-flow__handle'],
    ['the stage bar', '.canvas-stage-bar'],
  ])('a press on %s of a locked shared graph asks to confirm editing first', async (_name, css) => {
    const store = file()
    store.graphs[0]!.shared = true
    f.docs.set('graphs.json', store)
    const confirmed = new Set<string>()
    provideCanvasLanWork(lockedLan(confirmed))
    try {
      await open()
      expect(document.querySelector('[data-edit-confirm]')).toBeNull()
      document.querySelector(css)!.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, button: 0 }))
      await flushPromises()
      expect(document.querySelector('[data-edit-confirm]')).not.toBeNull()
    } finally {
      provideCanvasLanWork(null)
    }
  })
})

/** A LAN seam on which every shared graph is locked until confirmed. */
function lockedLan(confirmed: Set<string>): CanvasLanWork {
  return {
    isEditLocked: (id: string) => !confirmed.has(id),
    confirmEdit: (id: string) => void confirmed.add(id),
    forgetEdit: () => {},
    workItems: () => [],
    workRefreshing: () => false,
    showWorks: () => {},
    refreshWork: async () => {},
    workImportOf: () => undefined,
    ShareLinkButton: defineComponent({ setup: () => () => h('span') }),
    LanWorkList: defineComponent({ setup: () => () => h('div') }),
    LanWorkCloneOverlay: defineComponent({ setup: () => () => null }),
    LanWorkEditOverlay: defineComponent({
      props: { open: Boolean },
      setup: (props) => () => (props.open ? h('div', { 'data-edit-confirm': '' }) : null),
    }),
  } as unknown as CanvasLanWork
}
