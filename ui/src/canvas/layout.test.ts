import { describe, expect, it } from 'vitest'
import { autoLayout, layoutBoxOf, snap, type LayoutBox, type LayoutLink } from './layout'

const b = (id: string, x: number, y: number, width = 240, height = 120): LayoutBox => ({ id, x, y, width, height })
const l = (from: string, to: string): LayoutLink => ({ from, to })
const at = (m: Map<string, { x: number; y: number }>) => Object.fromEntries([...m].map(([id, p]) => [id, [p.x, p.y]]))

describe('autoLayout', () => {
  it.each<[string, LayoutBox[], LayoutLink[], Record<string, [number, number]>]>([
    ['nothing', [], [], {}],
    ['one node stays at its snapped position', [b('a', 13, 21)], [], { a: [16, 24] }],
    ['a chain: columns 320 apart on one line', [b('c', 900, 500), b('a', 100, 40), b('b', 40, 300)], [l('a', 'b'), l('b', 'c')], { a: [40, 40], b: [360, 40], c: [680, 40] }],
    [
      'isolated nodes first, sorted by y, then the chain one column further',
      [b('i2', 0, 300, 100), b('a', 50, 0), b('i1', 0, 100, 300, 50), b('z', 100, 100)],
      [l('a', 'z')],
      { i1: [0, 0], i2: [0, 96], a: [384, 0], z: [704, 0] },
    ],
    ['a cycle alone: one column, stacked', [b('a', 0, 0), b('b', 0, 500)], [l('a', 'b'), l('b', 'a')], { a: [0, 0], b: [0, 168] }],
    [
      'two nodes of one layer with equal targets are ordered by id',
      [b('s', 0, 0), b('y', 0, 0), b('x', 0, 0)],
      [l('s', 'y'), l('s', 'x')],
      { s: [0, 0], x: [320, 0], y: [320, 168] },
    ],
    [
      'a source linked only to layer 3 joins that column, above its target',
      [b('a', 0, 0), b('b', 0, 0), b('c', 0, 0), b('d', 0, 200), b('s', 0, 100)],
      [l('a', 'b'), l('b', 'c'), l('c', 'd'), l('s', 'd')],
      { a: [0, 0], b: [320, 0], c: [640, 0], s: [960, 0], d: [960, 168] },
    ],
    [
      'repeated links and links to unknown nodes are ignored; widths and missing sizes count',
      [b('a', 0, 0, 0, 0), b('b', 0, 0, 400, 10)],
      [l('a', 'b'), l('a', 'b'), l('a', 'zz'), l('a', 'a')],
      { a: [0, 0], b: [320, 0] },
    ],
  ])('%s', (_label, boxes, links, expected) => {
    expect(at(autoLayout(boxes, links))).toEqual(expected)
  })

  it('nodes follow their placed predecessors, not their own position; each column starts at the top', () => {
    const m = autoLayout([b('a', 0, 0), b('b', 0, 400), b('c', 0, 500), b('d', 0, 0)], [l('b', 'c'), l('a', 'd')])
    expect(at(m)).toEqual({ a: [0, 0], b: [0, 400], d: [320, 0], c: [320, 400] })
    const single = autoLayout([b('a', 0, 0), b('b', 0, 400), b('c', 0, 0)], [l('a', 'c'), l('b', 'c')])
    expect(at(single).c).toEqual([320, 0])
  })

  it('measures notes and unmeasured nodes as the canvas does', () => {
    expect(layoutBoxOf({ id: 'n', type: 'misc.note', position: { x: 1, y: 2 }, config: { width: 300 } }, { width: 1, height: 0 })).toEqual({ id: 'n', x: 1, y: 2, width: 300, height: 80 })
    expect(layoutBoxOf({ id: 'n', type: 'ai.text', position: { x: 1, y: 2 }, config: {} })).toEqual({ id: 'n', x: 1, y: 2, width: 240, height: 120 })
    expect(snap(Number.NaN)).toBe(0)
    expect(snap(-13)).toBe(-16)
  })
})
