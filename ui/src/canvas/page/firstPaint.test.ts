import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, reactive, ref } from 'vue'
import { mount } from '@vue/test-utils'
import { nodesInView, useFirstPaint } from './firstPaint'

const at = (id: string, x: number, y: number) => ({ id, position: { x, y } })
// A column of nodes 300 apart and a row 300 apart.
const nodes = [at('a', 0, 0), at('b', 0, 300), at('c', 0, 900), at('d', 600, 0), at('e', -500, 0)]

describe('the nodes in view', () => {
  it.each([
    { name: 'zoom 1 at the origin', viewport: { x: 0, y: 0, zoom: 1 }, stage: { width: 500, height: 500 }, want: ['a', 'b'] },
    // Panned 300 px right: the node left of the origin reaches into view (its right edge at -260).
    { name: 'panned right by 300 px', viewport: { x: 300, y: 0, zoom: 1 }, stage: { width: 500, height: 500 }, want: ['a', 'b', 'e'] },
    { name: 'zoomed out to a half', viewport: { x: 0, y: 0, zoom: 0.5 }, stage: { width: 500, height: 500 }, want: ['a', 'b', 'c', 'd'] },
    { name: 'a node only partly in view counts', viewport: { x: 0, y: -850, zoom: 1 }, stage: { width: 500, height: 100 }, want: ['c'] },
  ])('$name', ({ viewport, stage, want }) => {
    expect([...(nodesInView(nodes, viewport, stage) ?? [])].sort()).toEqual(want)
  })

  it('answers nothing (all at once) when every node is in view or the stage is not measured', () => {
    expect(nodesInView(nodes, { x: 600, y: 0, zoom: 0.2 }, { width: 1000, height: 1000 })).toBeNull()
    expect(nodesInView(nodes, { x: 0, y: 0, zoom: 1 }, { width: 0, height: 0 })).toBeNull()
  })
})

describe('the first paint of a chosen graph', () => {
  let frames: (() => void)[] = []
  beforeEach(() => {
    frames = []
    vi.stubGlobal('requestAnimationFrame', (fn: () => void) => frames.push(fn))
    vi.stubGlobal('cancelAnimationFrame', (n: number) => {
      frames[n - 1] = () => {}
    })
  })
  afterEach(() => vi.unstubAllGlobals())
  const frame = async () => {
    const now = frames
    frames = []
    for (const fn of now) fn()
    await nextTick()
  }

  it('gives the nodes in view first and the whole graph after that frame; a graph chosen again before its paint starts over', async () => {
    const big = { id: 'big', nodes, viewport: { x: 0, y: 0, zoom: 1 } }
    const small = { id: 'small', nodes: [at('s', 0, 0)], viewport: { x: 0, y: 0, zoom: 1 } }
    const graph = ref<typeof big | undefined>(undefined)
    const stage = reactive({ width: 500, height: 500 })
    let shown: ReturnType<typeof useFirstPaint> | null = null
    mount(defineComponent({ setup: () => ((shown = useFirstPaint(graph, stage)), () => h('div')) }))
    const ids = () => (shown!.value ? [...shown!.value].sort() : 'all')

    graph.value = big
    await nextTick()
    expect(ids()).toEqual(['a', 'b'])
    // The first frame measures the nodes in view, the second paints them, then the rest comes.
    await frame()
    expect(ids()).toEqual(['a', 'b'])
    await frame()
    expect(ids()).toEqual(['a', 'b'])
    await frame()
    expect(ids()).toBe('all')

    // Away and back before the big graph's first frame: it is staged again, and only the last
    // choice becomes whole.
    graph.value = small
    await nextTick()
    graph.value = big
    await nextTick()
    expect(ids()).toEqual(['a', 'b'])
    await frame()
    await frame()
    await frame()
    expect(ids()).toBe('all')
    graph.value = small
    await nextTick()
    expect(ids()).toBe('all')
  })
})
