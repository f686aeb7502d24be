import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { useVueFlow } from '@vue-flow/core'
import GraphMiniMap from './GraphMiniMap.vue'

const FLOW_ID = 'minimap-test'
let wrapper: VueWrapper | null = null
beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
})

/** A flow of two measured nodes, and the map drawing it. */
async function mapOfTwo() {
  const flow = useVueFlow(FLOW_ID)
  flow.setNodes([
    { id: 'a', position: { x: 0, y: 0 } },
    { id: 'b', position: { x: 400, y: 300 } },
  ])
  for (const n of flow.nodes.value) n.dimensions = { width: 240, height: 100 }
  wrapper = mount(GraphMiniMap, { props: { flowId: FLOW_ID } })
  await nextTick()
  const nodes = () => wrapper!.find('path.vue-flow__minimap-node').attributes('d')
  const moveA = async (x: number, dragging: boolean) => {
    const a = flow.findNode('a')!
    a.dragging = dragging
    a.computedPosition = { x, y: 0, z: 0 }
    await nextTick()
  }
  return { nodes, moveA }
}

describe('the minimap', () => {
  it('draws every measured node, and follows a node moved without a drag at once', async () => {
    const { nodes, moveA } = await mapOfTwo()
    expect(nodes()?.match(/M/g)).toHaveLength(2)
    await moveA(80, false)
    expect(nodes()).toMatch(/^M85,0h230/)
  })

  it('waits while a node is dragged until the pointer rests, and catches up when the drag ends', async () => {
    const { nodes, moveA } = await mapOfTwo()
    const before = nodes()
    for (const x of [8, 16, 24]) {
      await moveA(x, true)
      vi.advanceTimersByTime(100)
      await nextTick()
      expect(nodes()).toBe(before)
    }
    vi.advanceTimersByTime(300)
    await nextTick()
    expect(nodes()).toMatch(/^M29,0h230/)
    await moveA(48, true)
    await moveA(56, false)
    expect(nodes()).toMatch(/^M61,0h230/)
  })
})
