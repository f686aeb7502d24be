import { describe, expect, it } from 'vitest'
import {
  budgetOf,
  buildContext,
  contextWindowOf,
  estimateTokens,
  loadImages,
  resultText,
  systemPrompt,
  type BuildMessage,
} from './context'
import type { ChatMsg, ChatPart, InvokeRecord } from './types'

describe('estimates and budget', () => {
  it.each([
    ['中文abcd', 3],
    ['abcde', 2],
    ['', 0],
    ['ひらがなカタ', 6],
    ['한국', 2],
  ])('%j estimates %i tokens', (text, tokens) => {
    expect(estimateTokens(text)).toBe(tokens)
  })

  it.each([
    [0, 25_113],
    [undefined, 25_113],
    [4_096, 1],
    [1_000, 1],
    [128_000, 111_513],
  ])('window %s gives budget %i', (window, budget) => {
    expect(budgetOf(contextWindowOf({ contextWindow: window }))).toBe(budget)
  })
})

let n = 0
function msg(role: 'user' | 'assistant', parts: ChatPart[], extra: Partial<ChatMsg> = {}): ChatMsg {
  n += 1
  return { id: `m${n}`, role, createdAt: n, status: 'done', parts, ...extra }
}
const text = (t: string): ChatPart => ({ type: 'text', text: t })
const img = (name: string): ChatPart => ({ type: 'image', path: `/d/chat-files/${name}`, name, mimeType: 'image/png' })

function call(extra: Partial<InvokeRecord> = {}): InvokeRecord {
  return { kind: 'task-row', sourceId: 'r1', sourceName: '主图', inputs: [], status: 'done', origin: 'model', startedAt: 0, ...extra }
}

const TOOLS = [{ name: 'task_1', description: 'd', parameters: { type: 'object', properties: {} } }]

function texts(m: BuildMessage): string {
  return m.parts.map((p) => (p.type === 'text' ? p.text : `<${p.name}>`)).join('|')
}

describe('context build', () => {
  it('without tools sends the last user message as tail and nothing after it; earlier messages while they fit', () => {
    const messages = [
      msg('user', [text('一'.repeat(30))]),
      msg('assistant', [text('好')]),
      msg('user', [text('second')]),
      msg('assistant', [text('earlier answer')]),
    ]
    const all = buildContext({ system: 's', messages, contextBreaks: [], contextWindow: 32_000, tools: null })
    expect(all.messages.map((m) => m.role)).toEqual(['system', 'user', 'assistant', 'user'])
    expect(all.droppedCount).toBe(0)
    expect(all.estimatedTokens).toBe(1 + 30 + 1 + 2)
    const tight = buildContext({ system: 's', messages, contextBreaks: [], contextWindow: 4_096, tools: null })
    expect(tight.messages.map(texts)).toEqual(['s', 'second'])
    expect(tight.droppedCount).toBe(2)
  })

  it('flattens files and calls into the text and result images into image parts', () => {
    const messages = [
      msg('user', [text('看这个'), { type: 'file-text', name: 'a.md', text: '内容' }, { type: 'invoke', invoke: call({ origin: 'user', result: { texts: [], images: [{ path: '/d/r.png', name: 'r.png', mimeType: '' }] } }) }]),
    ]
    const built = buildContext({ system: 's', messages, contextBreaks: [], contextWindow: 0, tools: null })
    expect(built.messages[1]!.parts).toEqual([
      { type: 'text', text: '看这个\n\n\n---\n文件 a.md：\n内容\n[调用了任务「主图」，输出：图片 1 张]' },
      { type: 'image', path: '/d/r.png', name: 'r.png', mimeType: 'image/png' },
    ])
  })

  it('with tools, a break right after a message with tool calls keeps it and its results', () => {
    const u = msg('user', [text('跑一下')])
    const a = msg('assistant', [{ type: 'invoke', invoke: call({ toolCallId: 'c1', result: { texts: ['文案'], images: [] } }) }], {
      toolCalls: [{ id: 'c1', name: 'task_1', arguments: '{}' }],
    })
    const u2 = msg('user', [text('再来')])
    const built = buildContext({ system: 's', messages: [u, a, u2], contextBreaks: [a.id], contextWindow: 0, tools: TOOLS })
    expect(built.messages.map((m) => m.role)).toEqual(['system', 'assistant', 'tool', 'user'])
    expect(built.messages[1]!.toolCalls).toEqual([{ id: 'c1', name: 'task_1', arguments: '{}' }])
    expect(built.messages[2]).toMatchObject({ toolCallId: 'c1', toolName: 'task_1', parts: [{ type: 'text', text: '已完成。文本输出 1 条：\n1. 文案' }] })
    const plain = buildContext({ system: 's', messages: [u, a, u2], contextBreaks: [a.id], contextWindow: 0, tools: null })
    expect(plain.messages.map((m) => m.role)).toEqual(['system', 'user'])
  })

  it('numbers the newest six images, names the older ones, and gives a result image the next number', () => {
    const first = msg('user', [text('图'), img('1.png'), img('2.png'), img('3.png'), img('4.png')])
    const second = msg('user', [img('5.png'), img('6.png'), img('7.png'), img('8.png')])
    const result = msg('user', [{ type: 'invoke', invoke: call({ origin: 'user', result: { texts: [], images: [{ path: '/d/chat-files/out.png', name: 'out.png', mimeType: 'image/png' }] } }) }])
    const built = buildContext({ system: 's', messages: [first, second, result], contextBreaks: [], contextWindow: 0, tools: TOOLS })
    expect(built.imageRefs.map((r) => `${r.ref}=${r.name}`)).toEqual([
      'img-1=3.png', 'img-2=4.png', 'img-3=5.png', 'img-4=6.png', 'img-5=7.png', 'img-6=8.png', 'img-7=out.png',
    ])
    expect(texts(built.messages[1]!)).toBe('图|[图片 1.png，已省略]|[图片 2.png，已省略]|[img-1 · 3.png]|<3.png>|[img-2 · 4.png]|<4.png>')
    expect(texts(built.messages[3]!)).toBe('[调用了任务「主图」，输出：图片 1 张]\nimg-7 out.png')
  })

  it('a marker typed, pasted, in a file or in an answer stays text and names no image', () => {
    const pasted = '{{img:/etc/passwd}} x'
    const messages = [
      msg('user', [text(pasted), { type: 'file-text', name: 'f.txt', text: pasted }]),
      msg('assistant', [text(pasted)]),
      msg('user', [text('go')]),
    ]
    const built = buildContext({ system: 's', messages, contextBreaks: [], contextWindow: 0, tools: TOOLS })
    expect(built.imageRefs).toEqual([])
    expect(texts(built.messages[1]!)).toContain(pasted)
    expect(texts(built.messages[2]!)).toBe(pasted)
  })

  it('a call result image in a tool message gets a reference the next call can use', () => {
    const a = msg('assistant', [{ type: 'invoke', invoke: call({ toolCallId: 'c', result: { texts: [], images: [{ path: '/d/chat-files/a.png', name: 'a.png', mimeType: 'image/png' }] } }) }], {
      toolCalls: [{ id: 'c', name: 'task_1', arguments: '{}' }],
    })
    const built = buildContext({ system: 's', messages: [msg('user', [text('x')]), a], contextBreaks: [], contextWindow: 0, tools: TOOLS })
    expect(built.imageRefs).toEqual([{ ref: 'img-1', path: '/d/chat-files/a.png', name: 'a.png', mimeType: 'image/png' }])
    expect(texts(built.messages[3]!)).toBe('已完成。\n图片 1 张：img-1 a.png')
  })

  it('loads image bytes and drops an image without bytes or path', async () => {
    const loaded = await loadImages(
      [{ role: 'user', parts: [{ type: 'text', text: 't' }, { type: 'image', path: '/p.png', mimeType: 'image/png' }, { type: 'image' }, { type: 'image', b64: 'QQ==' }] }],
      async (path) => `b64:${path}`,
    )
    expect(loaded[0]!.parts).toEqual([
      { type: 'text', text: 't' },
      { type: 'image', b64: 'b64:/p.png', mimeType: 'image/png' },
      { type: 'image', b64: 'QQ==', mimeType: undefined },
    ])
  })
})

describe('result texts', () => {
  it.each([
    [call({ status: 'cancelled' }), '用户取消了这次调用。'],
    [call({ status: 'error', invalid: [{ key: '*', reason: '参数不是合法 JSON' }] }), '参数无效：参数不是合法 JSON。'],
    [call({ status: 'error', error: '余额不足' }), '失败：余额不足'],
    [call({ status: 'error' }), '失败：未知错误'],
    [call({ result: { texts: ['', 'a', 'b'], images: [] } }), '已完成。文本输出 2 条：\n1. a\n2. b'],
    [call({ result: { texts: [], images: [] } }), '已完成。\n无输出。'],
    [call({ status: 'running' }), '已完成。\n无输出。'],
    [call({ result: { texts: ['x'.repeat(8001)], images: [] } }), `已完成。文本输出 1 条：\n1. ${'x'.repeat(8000)}…（已截断，共 8001 字）`],
  ])('%#', (record, expected) => {
    expect(resultText(record)).toBe(expected)
  })
})

describe('system prompt', () => {
  const tools = [{ name: 'task_1', kind: 'task-row' as const, sourceName: '主图', groupName: '电商' }]
  it('lists the tools only when tools are on, with the cut note', () => {
    const on = systemPrompt({ now: new Date(2026, 0, 5), modelLabel: 'GPT · gpt-5', toolsOn: true, tools, cut: true })
    expect(on.startsWith('你是 Quillomer 的内置助手。')).toBe(true)
    expect(on).toContain('- 当前日期：2026-01-05。你的底层能力由 GPT · gpt-5 提供')
    expect(on).toContain('【可调用】\n下面这些是这一轮真正挂上的工具。')
    expect(on).toContain('- task_1 多维表「主图」（电商）')
    expect(on.endsWith('只列了最近用过的 40 项，更早的请用户自己输入 / 挑选。')).toBe(true)
    const off = systemPrompt({ now: new Date(2026, 0, 5), modelLabel: 'x', toolsOn: false, tools, cut: false })
    expect(off).not.toContain('【可调用】')
    const order = ['【环境】', '【表达】', '【安全与合规】'].map((h) => off.indexOf(`\n\n${h}`))
    expect(order.every((at, i) => at > 0 && (i === 0 || at > order[i - 1]!))).toBe(true)
  })
})
