import { describe, expect, it } from 'vitest'
import { defaultContext, nodeDefinition, type NodeRunArgs } from '../canvas'
import { registerTemplateNode } from './node'

registerTemplateNode()
const ctx = { ...defaultContext(), templates: [{ id: 'tpl-1', name: '主图', prompt: '{{商品}}，{{ 商品 }}，{{颜色}}，{{尺寸}}', createdAt: 0, usedAt: 0 }] }

function run(config: Record<string, unknown>, inputs: NodeRunArgs['inputs'], context = ctx) {
  return nodeDefinition('input.template')!.run!({ config, inputs, ctx: context } as NodeRunArgs)
}

describe('the template-input node', () => {
  it('fills connected variables, leaves an unconnected one written and makes a picture empty text', async () => {
    const out = await run({ templateId: 'tpl-1' }, {
      'var-商品': [{ kind: 'text', value: '鞋' }, { kind: 'text', value: '帽' }],
      'var-颜色': { kind: 'image', path: '/a.png', mimeType: 'image/png' },
    })
    expect(out).toEqual({ text: { kind: 'text', value: '鞋，鞋，，{{尺寸}}' } })
    expect(nodeDefinition('input.template')!.ports({ templateId: 'tpl-1' }, ctx).inputs.map((p) => p.id)).toEqual(['var-商品', 'var-颜色', 'var-尺寸'])
  })

  it('a deleted template fails the run and the validation with "模板已删除"', async () => {
    await expect(run({ templateId: 'tpl-gone' }, {})).rejects.toThrow('模板已删除')
    const def = nodeDefinition('input.template')!
    expect(def.validate!({ templateId: 'tpl-gone' }, ctx)).toEqual(['模板已删除'])
    expect(def.validate!({ templateId: '' }, ctx)).toEqual(['先选模板'])
    expect(def.summary!({ templateId: 'tpl-1' }, ctx)).toBe('主图')
  })
})
