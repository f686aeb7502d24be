import { describe, expect, it } from 'vitest'
import { isValidModelName, parseCatalog } from './normalize'
import {
  chatModels,
  findModel,
  listVendors,
  modelAllowedOnChannel,
  modelName,
  modelTitle,
  modelsOf,
  resolveLogo,
} from './models'
import { builtInCatalog } from './store'

describe('naming', () => {
  const gpt55 = builtInCatalog().models.find((m) => m.id === 'gpt-5.5')!
  it.each([
    ['the built-in gpt-5.5', gpt55, 'GPT 5.5 · gpt-5.5', 'GPT 5.5'],
    ['an alias equal to the id', { id: 'x', alias: 'x', label: 'L' }, 'x', 'x'],
    ['a label only', { id: 'x', label: 'L' }, 'L', 'L'],
    ['an id only', { id: 'x' }, 'x', 'x'],
    ['nothing', undefined, '未选', '未选'],
  ])('%s', (_name, entry, title, name) => {
    expect(modelTitle(entry)).toBe(title)
    expect(modelName(entry)).toBe(name)
  })
  it('takes a caller fallback', () => {
    expect(modelName(null, '无')).toBe('无')
  })
})

describe('isValidModelName', () => {
  it.each([
    ['gpt-image-2', true],
    ['  vendor/model:latest_1.5  ', true],
    ['a'.repeat(80), true],
    ['a'.repeat(81), false],
    ['', false],
    ['   ', false],
    ['has space', false],
    ['模型', false],
    ['a?b', false],
  ])('%j -> %s', (text, valid) => {
    expect(isValidModelName(text)).toBe(valid)
  })
})

describe('resolveLogo', () => {
  it.each([
    ['a known icon', { icon: 'Kling', vendor: 'x' }, { kind: 'builtin', id: 'kling' }],
    ['WAN as qwen', { icon: 'WAN' }, { kind: 'builtin', id: 'qwen' }],
    ['an address', { icon: 'https://x/l.png', vendorIcon: 'gpt' }, { kind: 'url', href: 'https://x/l.png' }],
    ['the vendor icon when the model icon is unsafe', { icon: 'javascript:x', vendorIcon: 'doubao' }, { kind: 'builtin', id: 'doubao' }],
    ['the vendor id when no icon passes', { icon: 'data:image/png;base64,A', vendor: 'deepseek' }, { kind: 'builtin', id: 'deepseek' }],
    ['a letter for an unknown vendor', { vendor: 'acme' }, { kind: 'letter' }],
  ])('%s', (_name, input, expected) => {
    expect(resolveLogo(input)).toEqual(expected)
  })
})

describe('lookups', () => {
  const catalog = builtInCatalog()

  it('finds by vendor, mode and id, and lists chat models', () => {
    expect(findModel(catalog, 'google', 'image', 'gemini-3-pro-image-preview')?.alias).toBe('Gemini 3 Pro')
    expect(findModel(catalog, 'google', 'text', 'gemini-3-pro-image-preview')).toBeUndefined()
    expect(modelsOf(catalog, 'gpt', 'text').map((m) => m.id)).toEqual(['gpt-5.5', 'gpt-5.6-terra', 'gpt-4o-mini'])
    expect(chatModels(catalog)).toHaveLength(7)
  })

  it('allows only DeepSeek models on the direct channel', () => {
    expect(modelAllowedOnChannel({ vendor: 'deepseek' }, 'deepseek')).toBe(true)
    expect(modelAllowedOnChannel({ vendor: 'gpt' }, 'deepseek')).toBe(false)
    expect(modelAllowedOnChannel({ vendor: 'gpt' }, null)).toBe(true)
  })

  it('lists vendors in order with the first alias, intro and icon found', () => {
    const vendors = listVendors(
      parseCatalog([
        { id: 'a', vendor: 'acme', mode: 'text', providerKind: 'openai-chat', icon: 'https://x/a.png' },
        { id: 'b', vendor: 'acme', mode: 'text', providerKind: 'openai-chat', vendorAlias: 'ACME', vendorIntro: 'i' },
        { id: 'c', vendor: 'bare', mode: 'text', providerKind: 'openai-chat', vendorLabel: 'Bare' },
        { id: 'd', vendor: 'acme', mode: 'text', providerKind: 'openai-chat', vendorIcon: 'gpt', vendorAlias: 'later' },
      ]),
    )
    expect(vendors).toEqual([
      { id: 'acme', label: 'acme', alias: 'ACME', intro: 'i', icon: 'gpt' },
      { id: 'bare', label: 'Bare' },
    ])
    expect(listVendors(catalog).map((v) => [v.id, v.label, v.icon])).toEqual([
      ['gpt', 'GPT', undefined],
      ['google', '谷歌', undefined],
      ['deepseek', 'DeepSeek', undefined],
      ['wan', '万相', 'qwen'],
      ['qwen', '通义', 'qwen'],
      ['doubao', '豆包', 'doubao'],
      ['kling', '可灵', 'kling'],
    ])
  })
})
