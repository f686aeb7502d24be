// The input, text, list, logic, note and preview node types. One file on purpose: each is a short
// definition of the same shape, and they are read and changed side by side.

import type { NodeConfig, NodeContext, NodeDefinition } from '../registry'
import { fillTemplate, templateVariables, variablePortId } from '../templateVars'
import type { Outputs, PortItem, PortSpec, PortValue } from '../types'
import { asList, imageItem, isAbsent, textItem, textOf, textsOf } from '../values'
import { bool, cancelled, charCount, firstChars, heldInt, num, str } from './config'

const nothing = (): Outputs => ({})

function lines(value: string): string[] {
  return value
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '')
}

interface StoredFile {
  name: string
  path: string
  mimeType: string
}

function filesOf(config: NodeConfig): StoredFile[] {
  const files = config.files
  if (!Array.isArray(files)) return []
  return files.flatMap((f) => {
    if (typeof f !== 'object' || f === null) return []
    const r = f as Record<string, unknown>
    return [{ name: typeof r.name === 'string' ? r.name : '', path: typeof r.path === 'string' ? r.path : '', mimeType: typeof r.mimeType === 'string' ? r.mimeType : '' }]
  })
}

function isValidRegex(pattern: string, flags = ''): boolean {
  try {
    new RegExp(pattern, flags)
    return true
  } catch {
    return false
  }
}

function regexOrFail(pattern: string, flags: string): RegExp {
  try {
    return new RegExp(pattern, flags)
  } catch {
    throw new Error('正则写错了')
  }
}

function escapeRegex(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
}

/** The value input's present values in port order. */
function presentInputs(inputs: Record<string, PortValue>, ports: string[]): PortValue[] {
  return ports.map((p) => inputs[p] ?? null).filter((v) => !isAbsent(v))
}

function sameIn(id: string, label: string, extra: Partial<PortSpec> = {}): PortSpec {
  return { id, label, type: 'same', ...extra }
}

// ---------------------------------------------------------------------------
// Inputs

export const inputText: NodeDefinition = {
  type: 'input.text',
  category: 'input',
  label: '文本',
  icon: 'Type',
  description: '输入一条或多条提示词',
  defaultConfig: () => ({ value: '', multiline: false }),
  network: false,
  cacheable: false,
  ports: (config) => {
    const multiline = bool(config, 'multiline')
    return { inputs: [], outputs: [{ id: 'text', label: multiline ? '文本列表' : '文本', type: 'text', ...(multiline ? { list: true } : {}) }] }
  },
  summary: (config) => {
    const value = str(config, 'value')
    if (bool(config, 'multiline')) return `${lines(value).length} 条`
    const n = charCount(value.trim())
    return n > 0 ? `${n} 字` : '空'
  },
  livePreview: (config) => {
    const value = str(config, 'value')
    if (bool(config, 'multiline')) return lines(value).map(textItem)
    return value.trim() === '' ? [] : [textItem(value.trim())]
  },
  run: async ({ config }) => {
    const value = str(config, 'value')
    if (bool(config, 'multiline')) return { text: lines(value).map(textItem) }
    return { text: textItem(value) }
  },
}

export const inputImage: NodeDefinition = {
  type: 'input.image',
  category: 'input',
  label: '图片',
  icon: 'Image',
  description: '选择本机参考图',
  defaultConfig: () => ({ files: [] }),
  network: false,
  cacheable: false,
  ports: () => ({
    inputs: [],
    outputs: [
      { id: 'images', label: '图片列表', type: 'image', list: true },
      { id: 'first', label: '第一张', type: 'image' },
    ],
  }),
  validate: (config) => (filesOf(config).length === 0 ? ['先加图片'] : []),
  summary: (config) => `${filesOf(config).length} 张`,
  livePreview: (config) => filesOf(config).filter((f) => f.path !== '').map((f) => imageItem(f.path, f.mimeType)),
  run: async ({ config }) => {
    const items = filesOf(config).map((f) => imageItem(f.path, f.mimeType))
    const out: Outputs = { images: items }
    if (items.length > 0) out.first = items[0]!
    return out
  },
}

function findStyle(config: NodeConfig, ctx: NodeContext) {
  const id = str(config, 'styleId')
  return id === '' ? undefined : ctx.styles.find((s) => s.id === id)
}

export const inputStyle: NodeDefinition = {
  type: 'input.style',
  category: 'input',
  label: '画面风格',
  icon: 'Palette',
  description: '选用已有风格',
  defaultConfig: () => ({ styleId: '' }),
  network: false,
  cacheable: false,
  ports: () => ({ inputs: [], outputs: [{ id: 'style', label: '风格', type: 'style' }] }),
  validate: (config, ctx) => {
    if (str(config, 'styleId') === '') return ['先选风格']
    return findStyle(config, ctx) ? [] : ['风格已删除']
  },
  summary: (config, ctx) => findStyle(config, ctx)?.name ?? '未选',
  run: async ({ config, ctx }) => {
    const style = findStyle(config, ctx)
    if (!style) throw new Error('风格已删除')
    const item: PortItem = { kind: 'style', id: style.id, name: style.name }
    if (style.prefix !== undefined) item.prefix = style.prefix
    if (style.suffix !== undefined) item.suffix = style.suffix
    return { style: item }
  },
}

function findTemplate(config: NodeConfig, ctx: NodeContext) {
  const id = str(config, 'templateId')
  return id === '' ? undefined : ctx.templates.find((t) => t.id === id)
}

function variablePorts(text: string): PortSpec[] {
  return templateVariables(text).map((name) => ({ id: variablePortId(name), label: name, type: 'text' }))
}

/** The values of a template's variables from the node's "var-" inputs: the ports that have one. */
export function variableValues(text: string, inputs: Record<string, PortValue>): Record<string, string> {
  const values: Record<string, string> = {}
  for (const name of templateVariables(text)) {
    const value = inputs[variablePortId(name)]
    if (!isAbsent(value ?? null)) values[name] = textOf(value ?? null)
  }
  return values
}

/** The template-input node's entry; its run belongs to the templates. */
export const inputTemplate: NodeDefinition = {
  type: 'input.template',
  category: 'input',
  label: '提示词模板',
  icon: 'TextQuote',
  description: '输出模板里的词',
  defaultConfig: () => ({ templateId: '' }),
  network: false,
  cacheable: false,
  ports: (config, ctx) => ({
    inputs: variablePorts(findTemplate(config, ctx)?.prompt ?? ''),
    outputs: [{ id: 'text', label: '文本', type: 'text' }],
  }),
  validate: (config, ctx) => {
    if (str(config, 'templateId') === '') return ['先选模板']
    return findTemplate(config, ctx) ? [] : ['模板已删除']
  },
  summary: (config, ctx) => findTemplate(config, ctx)?.name ?? '未选',
}

// ---------------------------------------------------------------------------
// Text and lists

export const textJoin: NodeDefinition = {
  type: 'process.text.join',
  category: 'process',
  label: '拼接',
  icon: 'Link2',
  description: '把多段文本连成一段',
  defaultConfig: () => ({ separator: '\n' }),
  network: false,
  needsInput: true,
  ports: () => ({
    inputs: [
      { id: 'a', label: 'A', type: 'text' },
      { id: 'b', label: 'B', type: 'text' },
      { id: 'c', label: 'C', type: 'text' },
      { id: 'd', label: 'D', type: 'text' },
      { id: 'list', label: '列表', type: 'text', list: true },
    ],
    outputs: [{ id: 'text', label: '文本', type: 'text' }],
  }),
  summary: (config) => {
    const separator = str(config, 'separator', '\n')
    return separator === '\n' ? '换行拼接' : `用「${separator}」拼接`
  },
  run: async ({ config, inputs }) => {
    const parts = ['a', 'b', 'c', 'd', 'list'].flatMap((p) => textsOf(inputs[p] ?? null))
    return { text: textItem(parts.join(str(config, 'separator', '\n'))) }
  },
}

const TEXT_IN: PortSpec = { id: 'text', label: '文本', type: 'text', required: true }
const TEXT_OUT: PortSpec = { id: 'text', label: '文本', type: 'text' }

/** The replace node's work on one text. */
export function replaceText(text: string, config: NodeConfig): string {
  const find = str(config, 'find')
  const replacement = str(config, 'replace')
  if (find === '') return text
  const all = bool(config, 'all', true)
  const caseSensitive = bool(config, 'caseSensitive', true)
  if (bool(config, 'regex')) {
    return text.replace(regexOrFail(find, `${all ? 'g' : ''}${caseSensitive ? '' : 'i'}`), replacement)
  }
  if (all) return text.replace(new RegExp(escapeRegex(find), caseSensitive ? 'g' : 'gi'), replacement)
  const at = caseSensitive ? text.indexOf(find) : text.toLowerCase().indexOf(find.toLowerCase())
  if (at < 0) return text
  return text.slice(0, at) + replacement + text.slice(at + find.length)
}

export const textReplace: NodeDefinition = {
  type: 'process.text.replace',
  category: 'process',
  label: '替换',
  icon: 'Replace',
  description: '查找并替换文本',
  defaultConfig: () => ({ find: '', replace: '', regex: false, all: true, caseSensitive: true }),
  network: false,
  ports: () => ({ inputs: [TEXT_IN], outputs: [TEXT_OUT] }),
  validate: (config) => {
    const find = str(config, 'find')
    return bool(config, 'regex') && find !== '' && !isValidRegex(find) ? ['正则写错了'] : []
  },
  summary: (config) => {
    const find = str(config, 'find')
    return find === '' ? '原样输出' : `「${find}」→「${str(config, 'replace')}」`
  },
  run: async ({ config, inputs }) => ({ text: textItem(replaceText(textOf(inputs.text ?? null), config)) }),
}

export const textExtract: NodeDefinition = {
  type: 'process.text.extract',
  category: 'process',
  label: '正则提取',
  icon: 'Regex',
  description: '从文本里抽出匹配',
  defaultConfig: () => ({ pattern: '', group: 0, all: false }),
  network: false,
  ports: (config) => ({
    inputs: [TEXT_IN],
    outputs: [bool(config, 'all') ? { id: 'text', label: '匹配列表', type: 'text', list: true } : { id: 'text', label: '匹配', type: 'text' }],
  }),
  validate: (config) => {
    const pattern = str(config, 'pattern')
    if (pattern === '') return ['先写正则']
    return isValidRegex(pattern) ? [] : ['正则写错了']
  },
  summary: (config) => str(config, 'pattern') || '未写正则',
  run: async ({ config, inputs }) => {
    const text = textOf(inputs.text ?? null)
    const group = Math.max(0, Math.round(num(config, 'group') ?? 0))
    const pick = (m: RegExpMatchArray) => m[group] ?? m[0] ?? ''
    if (bool(config, 'all')) {
      const re = regexOrFail(str(config, 'pattern'), 'g')
      return { text: [...text.matchAll(re)].map((m) => textItem(pick(m))) }
    }
    const m = regexOrFail(str(config, 'pattern'), '').exec(text)
    return { text: textItem(m ? pick(m) : '') }
  },
}

export const textTruncate: NodeDefinition = {
  type: 'process.text.truncate',
  category: 'process',
  label: '截断',
  icon: 'Scissors',
  description: '按字数截短文本',
  defaultConfig: () => ({ max: 200, ellipsis: '…' }),
  network: false,
  ports: () => ({ inputs: [TEXT_IN], outputs: [TEXT_OUT] }),
  validate: (config) => {
    const max = num(config, 'max')
    return max !== undefined && (max < 1 || max > 10_000) ? ['字数要在 1–10000'] : []
  },
  summary: (config) => `最多 ${String(config.max ?? 200)} 字`,
  run: async ({ config, inputs }) => {
    const limit = heldInt(config, 'max', 1, 10_000, 200)
    const text = textOf(inputs.text ?? null)
    if (charCount(text) <= limit) return { text: textItem(text) }
    return { text: textItem(firstChars(text, limit) + str(config, 'ellipsis')) }
  },
}

export const textTemplate: NodeDefinition = {
  type: 'process.text.template',
  category: 'process',
  label: '模板填充',
  icon: 'TextQuote',
  description: '用变量填进模板',
  defaultConfig: () => ({ template: '' }),
  network: false,
  ports: (config) => ({ inputs: variablePorts(str(config, 'template')), outputs: [TEXT_OUT] }),
  validate: (config) => (str(config, 'template').trim() === '' ? ['先写模板'] : []),
  summary: (config) => {
    const template = str(config, 'template')
    return template === '' ? '空模板' : firstChars(template, 24)
  },
  run: async ({ config, inputs }) => {
    const template = str(config, 'template')
    return { text: textItem(fillTemplate(template, variableValues(template, inputs))) }
  },
}

export const listPick: NodeDefinition = {
  type: 'process.list.pick',
  category: 'process',
  label: '取第 N 项',
  icon: 'ListOrdered',
  description: '从列表里取出一项',
  defaultConfig: () => ({ index: 1 }),
  network: false,
  generic: true,
  ports: () => ({
    inputs: [sameIn('list', '列表', { list: true, required: true })],
    outputs: [sameIn('item', '项')],
  }),
  summary: (config) => {
    const index = num(config, 'index') ?? 1
    return index === -1 ? '最后一项' : `第 ${index} 项`
  },
  run: async ({ config, inputs }) => {
    const list = asList(inputs.list ?? null)
    const position = Math.round(num(config, 'index') ?? 1)
    const at = position === -1 ? list.length : position
    if (at < 1 || at > list.length) throw new Error(`只有 ${list.length} 项，取不到第 ${position} 项`)
    return { item: list[at - 1]! }
  },
}

// ---------------------------------------------------------------------------
// Logic

export interface RouteRule {
  id: string
  label: string
  op: string
  pattern: string
  caseSensitive: boolean
}

export const MAX_ROUTE_RULES = 6

export function routeRules(config: NodeConfig): RouteRule[] {
  const rules = config.rules
  if (!Array.isArray(rules)) return []
  return rules.flatMap((r) => {
    if (typeof r !== 'object' || r === null) return []
    const rule = r as Record<string, unknown>
    return [
      {
        id: typeof rule.id === 'string' ? rule.id : '',
        label: typeof rule.label === 'string' ? rule.label : '',
        op: typeof rule.op === 'string' ? rule.op : 'contains',
        pattern: typeof rule.pattern === 'string' ? rule.pattern : '',
        caseSensitive: rule.caseSensitive === true,
      },
    ]
  })
}

export function ruleMatches(rule: RouteRule, subject: string): boolean {
  if (rule.op === 'regex') {
    try {
      return new RegExp(rule.pattern, rule.caseSensitive ? '' : 'i').test(subject)
    } catch {
      return false
    }
  }
  const s = rule.caseSensitive ? subject : subject.toLowerCase()
  const p = rule.caseSensitive ? rule.pattern : rule.pattern.toLowerCase()
  switch (rule.op) {
    case 'equals':
      return s === p
    case 'startsWith':
      return s.startsWith(p)
    case 'contains':
      return s.includes(p)
    default:
      return false
  }
}

export const logicRoute: NodeDefinition = {
  type: 'logic.route',
  category: 'logic',
  label: '路由',
  icon: 'GitBranch',
  description: '按规则把值分到不同口',
  defaultConfig: () => ({ rules: [{ id: 'r1', label: '规则 1', op: 'contains', pattern: '', caseSensitive: false }] }),
  network: false,
  generic: true,
  ports: (config) => ({
    inputs: [sameIn('value', '值', { required: true }), { id: 'key', label: '判定', type: 'text' }],
    outputs: [
      ...routeRules(config)
        .slice(0, MAX_ROUTE_RULES)
        .map((r) => sameIn(`rule-${r.id}`, r.label || '规则')),
      sameIn('else', '其他'),
    ],
  }),
  validate: (config) => {
    const rules = routeRules(config)
    const errors: string[] = []
    if (rules.length === 0) errors.push('至少一条规则')
    if (rules.length > MAX_ROUTE_RULES) errors.push('最多 6 条规则')
    if (rules.some((r) => r.op === 'regex' && !isValidRegex(r.pattern))) errors.push('正则写错了')
    return errors
  },
  summary: (config) => `${routeRules(config).length} 条规则`,
  run: async ({ config, inputs }) => {
    const value = inputs.value ?? null
    const key = inputs.key ?? null
    const subject = isAbsent(key) ? textOf(value) : textOf(key)
    if (isAbsent(value)) return nothing()
    const rule = routeRules(config)
      .slice(0, MAX_ROUTE_RULES)
      .find((r) => ruleMatches(r, subject))
    return { [rule ? `rule-${rule.id}` : 'else']: value }
  },
}

const MERGE_PORTS = ['a', 'b', 'c', 'd']

export const logicMerge: NodeDefinition = {
  type: 'logic.merge',
  category: 'logic',
  label: '合并',
  icon: 'Merge',
  description: '把几条分支收成一处',
  defaultConfig: () => ({}),
  network: false,
  generic: true,
  acceptsMissing: true,
  needsInput: true,
  ports: () => ({
    inputs: MERGE_PORTS.map((p) => sameIn(p, p.toUpperCase(), { list: true })),
    outputs: [sameIn('first', '先到'), sameIn('all', '全部', { list: true })],
  }),
  run: async ({ inputs }) => {
    const present = presentInputs(inputs, MERGE_PORTS)
    if (present.length === 0) return nothing()
    const first = present[0]!
    return {
      first: Array.isArray(first) && first.length === 1 ? first[0]! : first,
      all: present.flatMap((v) => asList(v)),
    }
  },
}

const PASS_PORTS = () => ({
  inputs: [sameIn('value', '值', { list: true, required: true })],
  outputs: [sameIn('value', '值', { list: true })],
})

export const logicSwitch: NodeDefinition = {
  type: 'logic.switch',
  category: 'logic',
  label: '开关',
  icon: 'ToggleLeft',
  description: '关掉就让下游跳过',
  defaultConfig: () => ({ on: true }),
  network: false,
  cacheable: false,
  generic: true,
  ports: PASS_PORTS,
  summary: (config) => (bool(config, 'on', true) ? '开' : '关'),
  run: async ({ config, inputs }) => {
    const value = inputs.value ?? null
    if (!bool(config, 'on', true) || isAbsent(value)) return nothing()
    return { value }
  },
}

export const logicConfirm: NodeDefinition = {
  type: 'logic.confirm',
  category: 'logic',
  label: '人工确认',
  icon: 'CirclePause',
  description: '暂停等你点通过或打回',
  defaultConfig: () => ({ note: '' }),
  network: false,
  cacheable: false,
  generic: true,
  ports: PASS_PORTS,
  summary: (config) => str(config, 'note') || '等确认',
  run: async ({ config, inputs, pause }) => {
    const value = inputs.value ?? null
    const decision = await pause({ note: str(config, 'note') || '确认继续？', preview: value })
    if (decision !== 'approve') throw new Error('已打回')
    return isAbsent(value) ? nothing() : { value }
  },
}

/** Waits, failing with "已取消" when the signal aborts first. */
export function wait(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(cancelled())
    const onAbort = () => {
      clearTimeout(timer)
      reject(cancelled())
    }
    const timer = setTimeout(() => {
      signal.removeEventListener('abort', onAbort)
      resolve()
    }, ms)
    signal.addEventListener('abort', onAbort, { once: true })
  })
}

export const logicDelay: NodeDefinition = {
  type: 'logic.delay',
  category: 'logic',
  label: '延时',
  icon: 'Timer',
  description: '等几秒再往下走',
  defaultConfig: () => ({ seconds: 5 }),
  network: false,
  cacheable: false,
  generic: true,
  ports: PASS_PORTS,
  validate: (config) => {
    const seconds = num(config, 'seconds')
    return seconds !== undefined && (seconds < 1 || seconds > 3600) ? ['秒数要在 1–3600'] : []
  },
  summary: (config) => `${String(config.seconds ?? 5)}s`,
  run: async ({ config, inputs, signal, report }) => {
    let s = heldInt(config, 'seconds', 1, 3600, 5)
    while (s > 0) {
      report({ progress: `还剩 ${s}s` })
      await wait(1000, signal)
      s -= 1
    }
    const value = inputs.value ?? null
    return isAbsent(value) ? nothing() : { value }
  },
}

export const miscNote: NodeDefinition = {
  type: 'misc.note',
  category: 'note',
  label: '备注',
  icon: 'StickyNote',
  description: '写在画布上的便签',
  defaultConfig: () => ({ text: '', color: 'yellow', width: 240 }),
  network: false,
  cacheable: false,
  ports: () => ({ inputs: [], outputs: [] }),
  summary: (config) => {
    const text = str(config, 'text').trim()
    return text === '' ? '便签' : firstChars(text, 24)
  },
}

export const outputPreview: NodeDefinition = {
  type: 'output.preview',
  category: 'output',
  label: '预览',
  icon: 'Eye',
  description: '看上游结果',
  defaultConfig: () => ({}),
  network: false,
  ports: () => ({ inputs: [{ id: 'value', label: '内容', type: 'any', required: true }], outputs: [] }),
  summary: () => '显示输入',
  run: async ({ inputs }) => {
    const value = inputs.value ?? null
    if (isAbsent(value)) throw new Error('没有可预览的内容')
    return { value }
  },
}

/** The robot-output node's entry; its summary and run belong to the group robots. */
export const outputWebhook: NodeDefinition = {
  type: 'output.webhook',
  category: 'output',
  label: '发送到群',
  icon: 'Send',
  description: '发到飞书 / 钉钉 / 企微',
  defaultConfig: () => ({ webhookId: '', mentionAll: false, attachOriginal: false }),
  network: true,
  cacheable: false,
  needsInput: true,
  ports: () => ({
    inputs: [
      { id: 'text', label: '正文', type: 'text' },
      { id: 'images', label: '图片', type: 'image', list: true },
    ],
    outputs: [{ id: 'receipt', label: '回执', type: 'text' }],
  }),
  validate: (config, ctx) => {
    const id = str(config, 'webhookId')
    if (id === '') return ['请先在检查器选一个群机器人']
    if (ctx.webhooks && !ctx.webhooks.some((w) => w.id === id)) return ['请先在「账号 › 群机器人」保存这个机器人']
    return []
  },
}

