import { describe, expect, it } from 'vitest'
import { checkConnection, compileGraph, graphNeedsChannel, type CompileError, type CompileOptions, type NodeDefinition } from '.'
import { edge, graphOf, node, testContext } from './testkit'
import type { EdgeRecord, NodeRecord } from './types'

const image = { vendor: 'gpt', model: 'gpt-image-2' }
const text = (id: string, value = 'x', extra: Partial<NodeRecord> = {}) => node(id, 'input.text', { value, multiline: false }, extra)
const msgs = (errors: CompileError[]) => errors.map((e) => `${e.edgeId ?? e.nodeId ?? '-'}: ${e.message}${e.warning ? ' (warning)' : ''}`)

describe('compileGraph', () => {
  it.each<[string, NodeRecord[], EdgeRecord[], CompileOptions | undefined, string[]]>([
    ['one input.text only', [text('t')], [], undefined, ['t: 孤立节点 (warning)', '-: 没有可运行的生成或发送节点']],
    ['…with scope upto', [text('t')], [], { scope: { mode: 'upto', nodeIds: ['t'] } }, ['t: 孤立节点 (warning)']],
    ['…with scope only', [text('t')], [], { scope: { mode: 'only', nodeIds: ['t'] } }, ['t: 孤立节点 (warning)']],
    ['…with allowNoWork', [text('t')], [], { allowNoWork: true }, ['t: 孤立节点 (warning)']],
    ['an unconnected ai.image prompt', [node('a', 'ai.image', image)], [], undefined, ['a: 「提示词」还没连', 'a: 孤立节点 (warning)']],
    ['…not checked in scope only', [node('a', 'ai.image', image)], [], { scope: { mode: 'only', nodeIds: ['a'] } }, ['a: 孤立节点 (warning)']],
    [
      'a bypassed node: no input error, still isolated; its missing model is not checked',
      [node('a', 'ai.image', {}, { bypass: true }), node('b', 'ai.text', { vendor: 'gpt', model: 'gpt-5.5' })],
      [],
      undefined,
      ['a: 孤立节点 (warning)', 'b: 「提示词」还没连', 'b: 孤立节点 (warning)'],
    ],
    [
      'list.pick fed images resolves to image; its item into a prompt does not fit',
      [node('i', 'input.image', { files: [{ name: 'a', path: '/a', mimeType: 'image/png' }] }), node('p', 'process.list.pick'), node('a', 'ai.image', image)],
      [edge('i', 'images', 'p', 'list'), edge('p', 'item', 'a', 'prompt', 'e2')],
      undefined,
      ['e2: 类型不匹配'],
    ],
    [
      'an unresolved list.pick output: 先连输入口确定类型 on the edge and source',
      [node('p', 'process.list.pick'), node('v', 'output.preview'), node('a', 'ai.text', { vendor: 'gpt', model: 'gpt-5.5' }, { bypass: true })],
      [edge('p', 'item', 'v', 'value', 'e1')],
      undefined,
      ['e1: 先连输入口确定类型', 'p: 「列表」还没连', 'a: 孤立节点 (warning)', '-: 没有可运行的生成或发送节点'],
    ],
    [
      'an unconnected template variable is a warning only',
      [text('t'), node('m', 'process.text.template', { template: '{{x}} {{y}}' }), node('a', 'ai.text', { vendor: 'gpt', model: 'gpt-5.5' })],
      [edge('t', 'text', 'm', 'var-y'), edge('m', 'text', 'a', 'prompt')],
      undefined,
      ['m: 变量 x 没连 (warning)'],
    ],
    [
      'an edge on a port the config removed',
      [node('x', 'process.text.extract', { pattern: 'a', all: false }), node('a', 'ai.text', { vendor: 'gpt', model: 'gpt-5.5' }), text('t')],
      [edge('t', 'text', 'x', 'text'), edge('x', 'nope', 'a', 'prompt', 'bad')],
      undefined,
      ['bad: 连线端口不存在'],
    ],
    [
      'errors come in step order: unknown, cycle, config, edge, inputs, work',
      [node('u', 'mystery'), node('r', 'process.text.replace', { find: '(', regex: true }), node('s', 'process.text.truncate', { max: 0 })],
      [edge('r', 'text', 's', 'text', 'e1'), edge('s', 'text', 'r', 'text', 'e2')],
      undefined,
      ['u: 未知节点 mystery', 'r: 存在循环', 's: 存在循环', 'r: 正则写错了', 's: 字数要在 1–10000', 'u: 孤立节点 (warning)', '-: 没有可运行的生成或发送节点'],
    ],
    [
      'a route of images needs its key',
      [node('i', 'input.image', { files: [{ name: 'a', path: '/a', mimeType: '' }] }), node('r', 'logic.route', { rules: [{ id: 'r1', op: 'contains', pattern: '' }] }), node('w', 'output.webhook', { webhookId: 'w' })],
      [edge('i', 'first', 'r', 'value'), edge('r', 'else', 'w', 'images')],
      undefined,
      ['r: 非文本要连判定口'],
    ],
    [
      'merge and the robot need an input',
      [node('m', 'logic.merge'), node('w', 'output.webhook', { webhookId: 'w' })],
      [],
      undefined,
      ['m: 还没连输入', 'm: 孤立节点 (warning)', 'w: 正文或图片至少连一个', 'w: 孤立节点 (warning)'],
    ],
    ['notes are never isolated', [node('n', 'misc.note'), node('a', 'ai.text', { vendor: 'gpt', model: 'gpt-5.5' }, { bypass: true })], [], undefined, ['a: 孤立节点 (warning)', '-: 没有可运行的生成或发送节点']],
  ])('%s', (_label, nodes, edges, options, expected) => {
    const result = compileGraph(graphOf(nodes, edges), testContext(), options)
    expect(msgs(result.errors)).toEqual(expected)
    expect(result.ok).toBe(!result.errors.some((e) => !e.warning))
  })

  it('a cycle through nodes out of scope is reported only in scope; order is Kahn FIFO in document order', () => {
    const nodes = [text('t'), node('r1', 'process.text.replace'), node('r2', 'process.text.replace'), node('a', 'ai.text', { vendor: 'gpt', model: 'gpt-5.5' }), text('u')]
    const edges = [edge('r1', 'text', 'r2', 'text'), edge('r2', 'text', 'r1', 'text'), edge('t', 'text', 'a', 'prompt'), edge('u', 'text', 'a', 'system')]
    const all = compileGraph(graphOf(nodes, edges), testContext())
    expect(all.order).toEqual(['t', 'u', 'a'])
    expect(msgs(all.errors)).toEqual(['r1: 存在循环', 'r2: 存在循环'])
    const only = compileGraph(graphOf(nodes, edges), testContext(), { scope: { mode: 'only', nodeIds: ['r1'] } })
    expect(msgs(only.errors)).toEqual(['r1: 存在循环', 'r1: 孤立节点 (warning)'])
  })

  it('resolves the ports of generic nodes and never throws on a damaged definition', () => {
    const bad: NodeDefinition = {
      type: 'x.bad', category: 'process', label: 'bad', icon: '', description: '', network: false,
      defaultConfig: () => ({}),
      ports: () => { throw new Error('boom') },
    }
    const badValidate: NodeDefinition = { ...bad, type: 'x.v', ports: () => ({ inputs: [], outputs: [] }), validate: () => { throw new Error('boom') } }
    const g = graphOf([text('t'), node('s', 'logic.switch'), node('b', 'x.bad'), node('v', 'x.v')], [edge('t', 'text', 's', 'value')])
    const result = compileGraph(g, testContext(), [bad, badValidate])
    expect(result.ports.s!.inputs[0]!.type).toBe('text')
    expect(result.ports.s!.outputs[0]!.type).toBe('text')
    expect(msgs(result.errors).filter((m) => m.includes('损坏'))).toEqual(['b: 节点配置损坏，删掉重加', 'v: 节点配置损坏，删掉重加'])
  })
})

describe('checkConnection', () => {
  const edges = [edge('a', 'text', 'b', 'text')]
  it.each<[string, Parameters<typeof checkConnection>[0], { ok: boolean; message?: string }]>([
    ['to itself', { fromType: 'text', toType: 'text', fromNode: 'a', toNode: 'a', edges }, { ok: false, message: '不能连到自己' }],
    ['from an unresolved port', { fromType: 'same', toType: 'any', fromNode: 'x', toNode: 'y', edges }, { ok: false, message: '先连输入口确定类型' }],
    ['image into text', { fromType: 'image', toType: 'text', fromNode: 'x', toNode: 'y', edges }, { ok: false, message: '类型不匹配' }],
    ['closing a cycle', { fromType: 'text', toType: 'text', fromNode: 'b', toNode: 'a', edges }, { ok: false, message: '会成环' }],
    ['text into a same port', { fromType: 'text', toType: 'same', fromNode: 'x', toNode: 'a', edges }, { ok: true }],
    ['style into any', { fromType: 'style', toType: 'any', fromNode: 'b', toNode: 'c', edges }, { ok: true }],
  ])('%s', (_label, input, expected) => {
    expect(checkConnection(input)).toEqual(expected)
  })
})

describe('graphNeedsChannel', () => {
  it('AI and composite nodes in scope need it; the robot and bypassed nodes do not', () => {
    const g = graphOf([text('t'), node('a', 'ai.text'), node('w', 'output.webhook'), node('r', 'composite.row')])
    expect(graphNeedsChannel(g)).toBe(true)
    expect(graphNeedsChannel(g, undefined, { mode: 'only', nodeIds: ['t', 'w'] })).toBe(false)
    expect(graphNeedsChannel(g, undefined, { mode: 'only', nodeIds: ['r'] })).toBe(true)
    expect(graphNeedsChannel(graphOf([node('a', 'ai.image', {}, { bypass: true })]))).toBe(false)
  })
})
