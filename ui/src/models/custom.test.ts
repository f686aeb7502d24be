import { describe, expect, it } from 'vitest'
import { addRefusal, buildCustomModel, formatContextSize, parseContextSize } from './custom'

describe('context size', () => {
  it.each([
    ['', undefined],
    [null, undefined],
    ['   ', undefined],
    [128000.9, 128000],
    [0, undefined],
    [Number.NaN, undefined],
    ['128k', 128_000],
    ['128 K', 128_000],
    ['1.5M', 1_500_000],
    ['1.5 m', 1_500_000],
    ['0.0005k', 1],
    ['5m', 5_000_000],
    ['6M', undefined],
    ['0', undefined],
    ['0k', undefined],
    ['4096', 4096],
    ['12.7', 12],
    ['-5k', undefined],
    ['1e3', undefined],
    ['abc', undefined],
    [{}, undefined],
  ])('parseContextSize(%j) = %j', (value, tokens) => {
    expect(parseContextSize(value)).toBe(tokens)
  })

  it.each([
    [1_000_000, '1', 'M'],
    [2_000_000, '2', 'M'],
    [1_500_000, '1500', 'K'],
    [128_000, '128', 'K'],
    [131_072, '131', 'K'],
    [200, '1', 'K'],
  ])('formatContextSize(%d)', (tokens, amount, unit) => {
    expect(formatContextSize(tokens)).toEqual({ amount, unit })
  })
})

describe('buildCustomModel', () => {
  it('builds a chat model with vision on and thinking off by default', () => {
    expect(buildCustomModel({ id: ' my-gpt ', usage: 'chat', contextWindow: '64k', intro: '  轻量  ' })).toEqual({
      ok: true,
      model: {
        id: 'my-gpt',
        vendor: 'custom',
        vendorLabel: '自定义',
        mode: 'text',
        providerKind: 'openai-chat',
        chat: true,
        vision: true,
        contextWindow: 64_000,
        intro: '轻量',
      },
    })
  })

  it('honours the switches and defaults the context size', () => {
    const result = buildCustomModel({ id: 'r1', usage: 'chat', vision: false, thinking: true })
    expect(result).toMatchObject({ ok: true, model: { thinking: true, contextWindow: 128_000 } })
    expect(result.ok && result.model.vision).toBeFalsy()
  })

  it.each([
    [true, 'optional', 16],
    [false, 'none', 0],
  ])('builds an image model (references allowed: %s)', (allowRefs, refs, maxRefs) => {
    const result = buildCustomModel({ id: 'my/flux:1', usage: 'image', allowRefs })
    expect(result).toEqual({
      ok: true,
      model: {
        id: 'my/flux:1',
        vendor: 'custom',
        vendorLabel: '自定义',
        mode: 'image',
        providerKind: 'openai-image',
        sizeKind: 'gpt-pixel',
        refs,
        maxRefs,
        contextWindow: 128_000,
      },
    })
  })

  it('cuts the introduction to 200 characters', () => {
    const result = buildCustomModel({ id: 'x', usage: 'chat', intro: '字'.repeat(250) })
    expect(result.ok && result.model.intro).toBe('字'.repeat(200))
  })

  it.each([
    ['', '请填写调用名称'],
    ['   ', '请填写调用名称'],
    ['gpt 4o', '调用名称只能用字母、数字和 . _ : / -'],
    ['模型', '调用名称只能用字母、数字和 . _ : / -'],
    ['a'.repeat(81), '调用名称只能用字母、数字和 . _ : / -'],
  ])('refuses the name %j', (id, error) => {
    expect(buildCustomModel({ id, usage: 'chat' })).toEqual({ ok: false, error })
  })

  it('refuses a name the user has and a full list', () => {
    const list = Array.from({ length: 200 }, (_, i) => ({ id: `m${i}` }))
    expect(addRefusal(list.slice(0, 3), { id: 'm1' })).toBe('已经加过这个调用名称')
    expect(addRefusal(list, { id: 'new' })).toBe('型号最多 200 个')
    expect(addRefusal(list.slice(0, 199), { id: 'new' })).toBeUndefined()
  })
})
