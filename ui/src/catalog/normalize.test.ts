import { describe, expect, it } from 'vitest'
import { BUILT_IN_CATALOG_JSON } from './builtin'
import { normalizeModelEntry, normalizeModelPrefs, normalizeStyles, parseCatalog } from './normalize'
import { builtInCatalog } from './store'

const base = { id: 'm', vendor: 'v', mode: 'image', providerKind: 'openai-image' }

describe('normalizeModelEntry', () => {
  it.each([
    ['not an object', 'gpt', undefined],
    ['a list', [base], undefined],
    ['no id', { ...base, id: '  ' }, undefined],
    ['no vendor', { ...base, vendor: '' }, undefined],
    ['an unknown mode', { ...base, mode: 'video' }, undefined],
    ['an unknown providerKind', { ...base, providerKind: 'midjourney' }, undefined],
    ['the minimum', base, { ...base, label: 'm' }],
    [
      'the id from "model", texts trimmed',
      { model: ' m ', vendor: ' v ', mode: ' image ', providerKind: 'openai-image', label: '  ', alias: ' A ' },
      { ...base, label: 'm', alias: 'A' },
    ],
    [
      'the alternative keys',
      { ...base, modelAlias: 'A', description: 'I', vendorDescription: 'VI' },
      { ...base, label: 'm', alias: 'A', intro: 'I', vendorIntro: 'VI' },
    ],
    [
      'logos: known ids lower-cased, wan as qwen, addresses kept as written',
      { ...base, icon: 'WAN', vendorIcon: 'HTTPS://cdn.example.com/Logo.png' },
      { ...base, label: 'm', icon: 'qwen', vendorIcon: 'HTTPS://cdn.example.com/Logo.png' },
    ],
    [
      'unsafe or unknown logos dropped',
      { ...base, icon: 'javascript:alert(1)', vendorIcon: 'data:image/png;base64,AAAA' },
      { ...base, label: 'm' },
    ],
    ['an address beyond 2048 characters', { ...base, icon: `https://x/${'a'.repeat(2040)}` }, { ...base, label: 'm' }],
    ['an unknown logo word', { ...base, icon: 'openai' }, { ...base, label: 'm' }],
    [
      'string fields kept even when empty',
      { ...base, requestModel: ' ', apiPath: ' /p ', defaultAspect: 3, defaultResolution: '2K' },
      { ...base, label: 'm', requestModel: '', apiPath: '/p', defaultResolution: '2K' },
    ],
    [
      'lists cleaned, qualities filtered',
      { ...base, aspects: [' 1:1 ', '', 7], resolutions: [], qualities: ['high', 'ultra', 'auto'], defaultQuality: 'ultra' },
      { ...base, label: 'm', aspects: ['1:1'], qualities: ['high', 'auto'] },
    ],
    [
      'rules and numbers',
      { ...base, refs: 'maybe', maxRefs: -1, sizeKind: 'pixels', resolutionHint: ' 4K 慢 ', contextWindow: 1000.9 },
      { ...base, label: 'm', resolutionHint: '4K 慢', contextWindow: 1000 },
    ],
    [
      'flags only when exactly true',
      { ...base, refs: 'none', maxRefs: 0, chat: 'true', vision: true, thinking: 1 },
      { ...base, label: 'm', refs: 'none', maxRefs: 0, vision: true },
    ],
  ])('%s', (_name, input, expected) => {
    expect(normalizeModelEntry(input)).toEqual(expected)
  })
})

describe('parseCatalog', () => {
  it('reads a bare list (no styles) and an object with version, date and styles', () => {
    expect(parseCatalog([base, { bad: true }])).toEqual({ version: 1, models: [{ ...base, label: 'm' }], styles: [] })
    const catalog = parseCatalog({
      version: 0,
      updatedAt: '2026-01-01',
      models: [base, base],
      styles: [{ id: 's', name: 'S', suffix: 'x' }],
    })
    expect(catalog.version).toBe(1)
    expect(catalog.updatedAt).toBe('2026-01-01')
    expect(catalog.models).toHaveLength(2)
    expect(catalog.styles).toEqual([{ id: 's', name: 'S', suffix: 'x' }])
    expect(parseCatalog({ version: 3, models: [base] }).version).toBe(3)
  })

  it.each([
    ['no valid providerKind anywhere', { models: [{ ...base, providerKind: 'x' }, { ...base, providerKind: '' }] }],
    ['an empty list', []],
    ['no models key', { version: 1 }],
    ['null', null],
  ])('rejects %s', (_name, value) => {
    expect(() => parseCatalog(value)).toThrow('模型清单为空或格式不正确')
  })

  it('holds the whole built-in table', () => {
    const catalog = builtInCatalog()
    expect(catalog.models).toHaveLength(BUILT_IN_CATALOG_JSON.models.length)
    expect(catalog.models.map((m) => m.id)).toEqual([
      'gpt-5.5',
      'gpt-5.6-terra',
      'gpt-4o-mini',
      'gpt-image-2',
      'gemini-3.7-flash',
      'deepseek-v4.1-flash',
      'deepseek-v4-pro',
      'deepseek-v4-flash-vision-exp',
      'gemini-3-pro-image-preview',
      'gemini-3.1-flash-image-preview',
      'wan2.7-image-pro',
      'qwen-image-3.0',
      'doubao-seedream-5-0-260128',
      'kling-omni-image',
    ])
    expect(catalog.styles.map((s) => s.id)).toHaveLength(12)
    expect(catalog.models.filter((m) => m.mode === 'text').every((m) => m.chat === true)).toBe(true)
    expect(catalog.models.filter((m) => m.mode === 'image').every((m) => m.defaultAspect === '1:1')).toBe(true)
    expect(catalog.models.find((m) => m.id === 'kling-omni-image')).toMatchObject({
      requestModel: 'kling-v3-omni',
      apiPath: '/kling/v1/images/omni-image',
      vendorIcon: 'kling',
      defaultResolution: '1K',
    })
  })
})

describe('normalizeStyles', () => {
  it('keeps complete styles, drops empty parts and data addresses, and merges repeated ids in place', () => {
    expect(
      normalizeStyles([
        { id: 'a', name: 'A', suffix: ' s ', hint: ' ', prefix: ' p ', example: 'https://x/a.jpg' },
        { id: 'b', name: 'B', suffix: '' },
        'c',
        { id: 'd', name: 'D', suffix: 'd', exampleUrl: 'DATA:image/png;base64,AA' },
        { id: 'a', name: 'A2', suffix: 's2' },
      ]),
    ).toEqual([
      { id: 'a', name: 'A2', suffix: 's2' },
      { id: 'd', name: 'D', suffix: 'd' },
    ])
    expect(normalizeStyles({ id: 'a' })).toEqual([])
    expect(normalizeStyles([{ id: 'a', name: 'A', suffix: 's', prefix: 'p', exampleUrl: 'https://x/e.png' }])).toEqual([
      { id: 'a', name: 'A', suffix: 's', prefix: 'p', exampleUrl: 'https://x/e.png' },
    ])
  })
})

describe('normalizeModelPrefs', () => {
  const custom = (id: string): Record<string, unknown> => ({ id, vendor: 'custom', mode: 'text', providerKind: 'openai-chat' })

  it('reads the older form: only custom entries survive', () => {
    const prefs = normalizeModelPrefs({ custom: [custom('a'), { ...custom('g'), vendor: 'gpt' }, custom('b')] })
    expect(prefs).toEqual({ version: 2, models: [{ ...custom('a'), label: 'a' }, { ...custom('b'), label: 'b' }] })
  })

  it('keeps the first of a repeated id and at most 200 models', () => {
    const list = Array.from({ length: 250 }, (_, i) => custom(`m${i}`))
    list.splice(1, 0, { ...custom('m0'), label: 'second' })
    const prefs = normalizeModelPrefs({ version: 2, models: list })
    expect(prefs.models).toHaveLength(200)
    expect(prefs.models[0]!.label).toBe('m0')
    expect(prefs.models[199]!.id).toBe('m199')
  })

  it.each([[null], ['x'], [[custom('a')]], [{ version: 1 }]])('gives an empty list for %j', (value) => {
    expect(normalizeModelPrefs(value)).toEqual({ version: 2, models: [] })
  })
})
