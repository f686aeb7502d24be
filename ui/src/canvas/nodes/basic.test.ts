import { afterEach, describe, expect, it, vi } from 'vitest'
import { nodeDefinition } from '..'
import { errorOf, runNode, testContext } from '../testkit'
import type { PortValue } from '../types'

const t = (value: string) => ({ kind: 'text' as const, value })
const img = (path: string) => ({ kind: 'image' as const, path, mimeType: 'image/png' })
const def = (type: string) => nodeDefinition(type)!

afterEach(() => vi.useRealTimers())

describe('inputs', () => {
  it.each<[string, Record<string, unknown>, unknown, string]>([
    ['single line keeps the value as typed', { value: '  猫 ' }, { text: t('  猫 ') }, '1 字'],
    ['empty single line still gives an item', { value: '' }, { text: t('') }, '空'],
    ['multiline drops blank lines and trims', { value: 'a\r\n\n  b \n', multiline: true }, { text: [t('a'), t('b')] }, '2 条'],
  ])('input.text: %s', async (_label, config, outputs, summary) => {
    expect((await runNode(def('input.text'), { config })).outputs).toEqual(outputs)
    expect(def('input.text').summary!({ ...def('input.text').defaultConfig(), ...config }, testContext())).toBe(summary)
  })

  it('input.image gives every file and the first; no file is an error', async () => {
    const files = [{ name: 'a', path: '/p/a.jpg', mimeType: 'image/jpeg' }, { name: 'b', path: '/p/b', mimeType: '' }]
    const call = await runNode(def('input.image'), { config: { files } })
    expect(call.outputs).toEqual({ images: [{ kind: 'image', path: '/p/a.jpg', mimeType: 'image/jpeg' }, img('/p/b')], first: { kind: 'image', path: '/p/a.jpg', mimeType: 'image/jpeg' } })
    expect(def('input.image').validate!({ files: [] }, testContext())).toEqual(['先加图片'])
  })

  it.each<[string, string[], string]>([
    ['', ['先选风格'], '未选'],
    ['gone', ['风格已删除'], '未选'],
    ['ink', [], '水墨'],
  ])('input.style %j', async (styleId, errors, summary) => {
    const d = def('input.style')
    expect(d.validate!({ styleId }, testContext())).toEqual(errors)
    expect(d.summary!({ styleId }, testContext())).toBe(summary)
    const call = await runNode(d, { config: { styleId } })
    if (styleId === 'ink') expect(call.outputs).toEqual({ style: { kind: 'style', id: 'ink', name: '水墨', prefix: 'ink', suffix: 'wash painting' } })
    else expect(errorOf(call)).toBe('风格已删除')
  })

  it('input.template: ports from the chosen template, its checks and summary', () => {
    const d = def('input.template')
    const ctx = testContext({ templates: [{ id: 'tpl-1', name: '商品图', prompt: '{{商品}} on {{ 颜色 }} {{商品}}', createdAt: 0, usedAt: 0 }] })
    expect(d.ports({ templateId: 'tpl-1' }, ctx).inputs.map((p) => `${p.id}:${p.label}`)).toEqual(['var-商品:商品', 'var-颜色:颜色'])
    expect(d.ports({ templateId: '' }, ctx).inputs).toEqual([])
    expect(d.validate!({ templateId: '' }, ctx)).toEqual(['先选模板'])
    expect(d.validate!({ templateId: 'x' }, ctx)).toEqual(['模板已删除'])
    expect(d.summary!({ templateId: 'tpl-1' }, ctx)).toBe('商品图')
  })
})

describe('text nodes', () => {
  it.each<[string, Record<string, unknown>, string, string]>([
    ['regex, all, "$1" is the group', { find: '(\\w)x', replace: '[$1]', regex: true }, 'axbxAX', '[a][b]AX'],
    ['regex, case-insensitive first only', { find: '(\\w)x', replace: '[$1]', regex: true, all: false, caseSensitive: false }, 'AXbx', '[A]bx'],
    ['literal all keeps "$1" as typed and takes "$&"', { find: 'x', replace: '$1$&' }, 'axbX', 'a$1xbX'],
    ['literal all, case-insensitive', { find: 'x', replace: '-', caseSensitive: false }, 'axbX', 'a-b-'],
    ['literal first inserts literally', { find: 'X', replace: '$&', all: false, caseSensitive: false }, 'axbx', 'a$&bx'],
    ['literal first with no match leaves the text', { find: 'z', replace: '-', all: false }, 'abc', 'abc'],
    ['empty find passes the text', { find: '', replace: '-' }, 'abc', 'abc'],
  ])('replace: %s', async (_label, config, input, expected) => {
    expect((await runNode(def('process.text.replace'), { config, inputs: { text: t(input) } })).outputs).toEqual({ text: t(expected) })
  })

  it('replace and extract report a broken pattern', () => {
    expect(def('process.text.replace').validate!({ find: '(', regex: true }, testContext())).toEqual(['正则写错了'])
    expect(def('process.text.replace').validate!({ find: '(', regex: false }, testContext())).toEqual([])
    expect(def('process.text.extract').validate!({ pattern: '' }, testContext())).toEqual(['先写正则'])
    expect(def('process.text.extract').validate!({ pattern: '[' }, testContext())).toEqual(['正则写错了'])
  })

  it.each<[string, Record<string, unknown>, PortValue]>([
    ['first match, group 1', { pattern: '(\\d+)元', group: 1 }, t('12')],
    ['a group that did not take part gives the whole match', { pattern: '(x)?\\d+', group: 1 }, t('12')],
    ['no match gives empty text', { pattern: 'zzz' }, t('')],
    ['all matches', { pattern: '\\d+', all: true }, [t('12'), t('30')]],
  ])('extract: %s', async (_label, config, expected) => {
    expect((await runNode(def('process.text.extract'), { config, inputs: { text: t('价 12元 或 30元') } })).outputs).toEqual({ text: expected })
  })

  it.each<[Record<string, unknown>, string, string]>([
    [{ max: 3 }, 'abcdef', 'abc…'],
    [{ max: 3 }, 'abc', 'abc'],
    [{ max: 0.4, ellipsis: '' }, '中文字', '中'],
    [{ max: 'x' }, 'a'.repeat(201), `${'a'.repeat(200)}…`],
  ])('truncate %j on %s', async (config, input, expected) => {
    expect((await runNode(def('process.text.truncate'), { config, inputs: { text: t(input) } })).outputs).toEqual({ text: t(expected) })
  })

  it('join takes A to D then the list, in order, with the separator', async () => {
    const call = await runNode(def('process.text.join'), { config: { separator: ' / ' }, inputs: { b: t('2'), a: t('1'), list: [t('x'), img('/p'), t('y')], d: t('4') } })
    expect(call.outputs).toEqual({ text: t('1 / 2 / 4 / x / y') })
    expect(def('process.text.join').summary!({ separator: '\n' }, testContext())).toBe('换行拼接')
  })

  it('template: ports per variable (eight at most), unfilled and ninth variables stay as written', async () => {
    const d = def('process.text.template')
    expect(d.ports({ template: '{{a}} {{ b }} {{a}}' }, testContext()).inputs.map((p) => p.id)).toEqual(['var-a', 'var-b'])
    const call = await runNode(d, { config: { template: '{{a}} {{ b }} {{a}}' }, inputs: { 'var-a': t('x') } })
    expect(call.outputs).toEqual({ text: t('x {{ b }} x') })
    const nine = Array.from({ length: 10 }, (_, i) => `{{v${i}}}`).join(' ')
    expect(d.ports({ template: nine }, testContext()).inputs).toHaveLength(8)
    const inputs = Object.fromEntries(Array.from({ length: 10 }, (_, i) => [`var-v${i}`, t(`${i}`)]))
    expect((await runNode(d, { config: { template: nine }, inputs })).outputs).toEqual({ text: t('0 1 2 3 4 5 6 7 {{v8}} {{v9}}') })
    expect((await runNode(d, { config: { template: '{{a}}' }, inputs: { 'var-a': img('/p') } })).outputs).toEqual({ text: t('') })
    expect(d.validate!({ template: '  ' }, testContext())).toEqual(['先写模板'])
  })

  it.each<[number, PortValue, PortValue | string]>([
    [1, [t('a'), t('b')], t('a')],
    [-1, [t('a'), t('b')], t('b')],
    [3, [t('a'), t('b')], '只有 2 项，取不到第 3 项'],
    [-1, [], '只有 0 项，取不到第 -1 项'],
    [0, [t('a')], '只有 1 项，取不到第 0 项'],
  ])('list.pick index %d', async (index, list, expected) => {
    const call = await runNode(def('process.list.pick'), { config: { index }, inputs: { list } })
    if (typeof expected === 'string') expect(errorOf(call)).toBe(expected)
    else expect(call.outputs).toEqual({ item: expected })
  })
})

describe('logic nodes', () => {
  const rules = [
    { id: 'r1', label: '猫', op: 'contains', pattern: 'CAT', caseSensitive: false },
    { id: 'r2', label: '', op: 'regex', pattern: '^\\d+$', caseSensitive: false },
    { id: 'r3', label: '', op: 'regex', pattern: '(', caseSensitive: false },
  ]
  it.each<[string, Record<string, PortValue>, Record<string, unknown>]>([
    ['a match on the value sends it to the rule', { value: t('a cat') }, { 'rule-r1': t('a cat') }],
    ['the key decides when it has a value', { value: img('/p'), key: t('42') }, { 'rule-r2': img('/p') }],
    ['no match goes to else', { value: t('dog') }, { else: t('dog') }],
    ['no match and an absent value gives nothing at all', { value: null }, {}],
    ['a match with an absent value gives nothing', { value: [], key: t('cat') }, {}],
  ])('route: %s', async (_label, inputs, outputs) => {
    expect((await runNode(def('logic.route'), { config: { rules }, inputs })).outputs).toEqual(outputs)
  })

  it('route ports and checks', () => {
    const d = def('logic.route')
    expect(d.ports({ rules }, testContext()).outputs.map((p) => `${p.id}:${p.label}`)).toEqual(['rule-r1:猫', 'rule-r2:规则', 'rule-r3:规则', 'else:其他'])
    expect(d.validate!({ rules: [] }, testContext())).toEqual(['至少一条规则'])
    const seven = Array.from({ length: 7 }, (_, i) => ({ id: `r${i}`, op: 'equals', pattern: '' }))
    expect(d.validate!({ rules: seven }, testContext())).toEqual(['最多 6 条规则'])
    expect(d.ports({ rules: seven }, testContext()).outputs).toHaveLength(7)
    expect(d.validate!({ rules }, testContext())).toEqual(['正则写错了'])
  })

  it.each<[string, Record<string, PortValue>, Record<string, unknown>]>([
    ['only C connected gives its value on first and all', { c: [t('c')] }, { first: t('c'), all: [t('c')] }],
    ['absent inputs are left out, all flattened in port order', { a: [], b: [t('b1'), t('b2')], d: [t('d')] }, { first: [t('b1'), t('b2')], all: [t('b1'), t('b2'), t('d')] }],
    ['nothing present gives no outputs', { a: null }, {}],
  ])('merge: %s', async (_label, inputs, outputs) => {
    expect((await runNode(def('logic.merge'), { inputs })).outputs).toEqual(outputs)
  })

  it('switch passes only when on and present', async () => {
    expect((await runNode(def('logic.switch'), { inputs: { value: [t('a')] } })).outputs).toEqual({ value: [t('a')] })
    expect((await runNode(def('logic.switch'), { config: { on: false }, inputs: { value: [t('a')] } })).outputs).toEqual({})
    expect((await runNode(def('logic.switch'), { inputs: { value: [] } })).outputs).toEqual({})
  })

  it.each<[string, 'approve' | 'reject', Record<string, unknown>, PortValue, unknown]>([
    ['approve passes the value', 'approve', { note: '看看' }, [t('v')], { outputs: { value: [t('v')] }, note: '看看' }],
    ['approve of an absent value passes nothing', 'approve', {}, null, { outputs: {}, note: '确认继续？' }],
    ['reject fails with 已打回', 'reject', {}, [t('v')], { error: '已打回', note: '确认继续？' }],
  ])('confirm: %s', async (_label, decision, config, value, expected) => {
    const pauses: unknown[] = []
    const call = await runNode(def('logic.confirm'), {
      config,
      inputs: { value },
      pause: async (request) => {
        pauses.push(request)
        return decision
      },
    })
    const e = expected as { outputs?: unknown; error?: string; note: string }
    if (e.error) expect(errorOf(call)).toBe(e.error)
    else expect(call.outputs).toEqual(e.outputs)
    expect(pauses).toEqual([{ note: e.note, preview: value }])
  })

  it('delay counts down each second, then passes; a cancel ends it with 已取消', async () => {
    vi.useFakeTimers()
    const d = def('logic.delay')
    expect(d.validate!({ seconds: 0 }, testContext())).toEqual(['秒数要在 1–3600'])
    expect(d.summary!({ seconds: 3 }, testContext())).toBe('3s')
    const progress: string[] = []
    const done = runNode(d, { config: { seconds: 2.4 }, inputs: { value: [t('v')] }, report: (p) => progress.push(p.progress!) })
    await vi.advanceTimersByTimeAsync(1999)
    expect(progress).toEqual(['还剩 2s', '还剩 1s'])
    await vi.advanceTimersByTimeAsync(1)
    expect((await done).outputs).toEqual({ value: [t('v')] })

    const controller = new AbortController()
    const stopped = runNode(d, { config: { seconds: 10 }, inputs: { value: [t('v')] }, signal: controller.signal })
    await vi.advanceTimersByTimeAsync(1500)
    controller.abort()
    expect(errorOf(await stopped)).toBe('已取消')
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('note and preview', () => {
  it('note summary and preview of an absent value', async () => {
    expect(def('misc.note').summary!({ text: `  ${'长'.repeat(30)} ` }, testContext())).toBe('长'.repeat(24))
    expect(def('misc.note').summary!({ text: ' ' }, testContext())).toBe('便签')
    expect(errorOf(await runNode(def('output.preview'), { inputs: { value: [] } }))).toBe('没有可预览的内容')
    expect((await runNode(def('output.preview'), { inputs: { value: t('x') } })).outputs).toEqual({ value: t('x') })
  })

  it('the robot node checks its robot against a known list only', () => {
    const d = def('output.webhook')
    expect(d.validate!({ webhookId: '' }, testContext())).toEqual(['请先在检查器选一个群机器人'])
    expect(d.validate!({ webhookId: 'w1' }, testContext())).toEqual([])
    expect(d.validate!({ webhookId: 'w1' }, testContext({ webhooks: [] }))).toEqual(['请先在「账号 › 群机器人」保存这个机器人'])
    expect(d.validate!({ webhookId: 'w1' }, testContext({ webhooks: [{ id: 'w1', name: '群', platform: 'feishu' }] }))).toEqual([])
  })
})
