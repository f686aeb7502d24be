import { describe, expect, it } from 'vitest'
import { Box, Sparkles } from '@lucide/vue'
import { checkDefinition, nodeDefinition, nodeIcon, nodesOfCategory, NODE_TYPE_ORDER, registerNodeType, searchNodes, type NodeDefinition } from '.'
import { fillTemplate, templateVariables } from './templateVars'

const fake = (type: string, extra: Partial<NodeDefinition> = {}): NodeDefinition => ({
  type,
  category: 'process',
  label: type,
  icon: 'Nope',
  description: '',
  defaultConfig: () => ({}),
  ports: () => ({ inputs: [], outputs: [] }),
  network: false,
  ...extra,
})

describe('registry', () => {
  it('every built-in entry passes the self-check and keeps the table order', () => {
    const types = nodesOfCategory().map((d) => d.type)
    expect(types).toEqual(NODE_TYPE_ORDER.filter((t) => types.includes(t)))
    for (const def of nodesOfCategory()) expect(() => checkDefinition(def)).not.toThrow()
    expect(nodesOfCategory('logic').map((d) => d.label)).toEqual(['路由', '合并', '开关', '人工确认', '延时'])
  })

  it('a type arriving later takes its slot; a non-generic "same" port is refused', () => {
    const same = { inputs: [], outputs: [{ id: 'o', label: 'o', type: 'same' as const }] }
    expect(() => registerNodeType(fake('process.image.crop', { ports: () => same }))).toThrow('process.image.crop 的 same 口只能用在 generic 节点上')
    registerNodeType(fake('process.image.crop', { label: '裁剪' }))
    const processes = nodesOfCategory('process').map((d) => d.type)
    expect(processes.indexOf('process.image.crop')).toBe(processes.indexOf('process.list.pick') + 1)
    registerNodeType(fake('zz.extra'))
    expect(nodesOfCategory().at(-1)!.type).toBe('zz.extra')
  })

  it('caller definitions come first; icons fall back to Box', () => {
    const own = fake('ai.text', { label: '我的' })
    expect(nodeDefinition('ai.text', [own])!.label).toBe('我的')
    expect(nodeDefinition('ai.text')!.label).toBe('生文')
    expect(nodeDefinition('nope')).toBeUndefined()
    expect(nodeIcon('Sparkles')).toBe(Sparkles)
    expect(nodeIcon('Nope')).toBe(Box)
  })

  it.each<[string, Parameters<typeof searchNodes>[1], string[]]>([
    ['图', undefined, ['input.image', 'ai.image']],
    ['  AI.TEXT ', undefined, ['ai.text']],
    ['', { acceptsType: 'style', direction: 'out' }, ['input.style', 'process.list.pick', 'logic.route', 'logic.merge', 'logic.switch', 'logic.confirm', 'logic.delay']],
    ['预览', { acceptsType: 'image', direction: 'in' }, ['output.preview']],
    ['生', { acceptsType: 'image', direction: 'in' }, []],
  ])('search %j %j', (query, filter, expected) => {
    const found = searchNodes(query, filter).map((d) => d.type)
    for (const t of expected) expect(found).toContain(t)
    if (filter) expect(found).toEqual(expected)
  })

  it('search with a port filter keeps types with a port of that type, "any" or "same"', () => {
    const found = searchNodes('', { acceptsType: 'image', direction: 'in' }).map((d) => d.type)
    expect(found).toContain('output.preview')
    expect(found).toContain('logic.switch')
    expect(found).toContain('output.webhook')
    expect(found).not.toContain('process.text.join')
    expect(searchNodes('', { acceptsType: 'any', direction: 'in' })).toHaveLength(nodesOfCategory().length)
  })
})

describe('template variables', () => {
  it('finds distinct names in order (eight at most) and fills only those with a value', () => {
    expect(templateVariables('{{商品}} 的 {{ 颜色 }} 与 {{商品}} {{a b}} {{x}y}}')).toEqual(['商品', '颜色'])
    expect(templateVariables(`{{${'n'.repeat(33)}}} {{${'n'.repeat(32)}}}`)).toEqual(['n'.repeat(32)])
    expect(fillTemplate('{{商品}} 的 {{ 颜色 }} 与 {{商品}}', { 商品: '杯子' })).toBe('杯子 的 {{ 颜色 }} 与 杯子')
    expect(fillTemplate('{{a}}-{{b}}', { a: '', b: 'B' })).toBe('-B')
  })
})
