import { describe, expect, it } from 'vitest'
import { cleanTitle, derivedTitle, readChat, readIndex, repairChat, updatedIndex } from './documents'
import type { ChatDoc, ChatMsg } from './types'

describe('reading the index', () => {
  it.each([
    ['not an object', 'x', { version: 1, currentId: null, items: [] }],
    ['null', null, { version: 1, currentId: null, items: [] }],
  ])('%s reads as the empty index', (_, value, expected) => {
    expect(readIndex(value)).toEqual(expected)
  })

  it('drops items with bad ids, repairs fields and forgets a dangling currentId', () => {
    const index = readIndex({
      currentId: 'chat-9',
      items: [
        { id: 'chat-1', title: '  旅行  ', model: 'm', pinned: 'yes', createdAt: 5 },
        { id: 'conv-2', title: 'gone' },
        { id: 7 },
        { id: 'chat-3', title: '   ', model: 42, pinned: true },
      ],
    })
    expect(index.currentId).toBeNull()
    expect(index.items).toEqual([
      { id: 'chat-1', title: '旅行', model: 'm', pinned: false, createdAt: 5, updatedAt: 0, messageCount: 0 },
      { id: 'chat-3', title: '新对话', model: '', pinned: true, createdAt: 0, updatedAt: 0, messageCount: 0 },
    ])
    expect(readIndex({ currentId: 'chat-3', items: [{ id: 'chat-3' }] }).currentId).toBe('chat-3')
  })
})

describe('reading a chat', () => {
  it('keeps only user and assistant messages with ids, repairing status, parts and optional fields', () => {
    const chat = readChat(
      {
        id: 'chat-file',
        messages: [
          { id: 'a', role: 'system', parts: [] },
          { role: 'user', parts: [] },
          { id: 'b', role: 'user', status: 'queued', parts: 'x' },
          { id: 'c', role: 'assistant', status: 'error', parts: [{ type: 'text', text: 'hi' }], toolCalls: {}, usage: 3, vendorMeta: [] },
        ],
        contextBreaks: ['b', 4],
      },
      'chat-asked',
    )
    expect(chat.id).toBe('chat-file')
    expect(chat.messages.map((m) => [m.id, m.status, m.parts.length])).toEqual([
      ['b', 'done', 0],
      ['c', 'error', 1],
    ])
    expect(chat.messages[1]!.toolCalls).toBeUndefined()
    expect(chat.messages[1]!.usage).toBeNull()
    expect(chat.messages[1]!.vendorMeta).toBeUndefined()
    expect(chat.contextBreaks).toEqual(['b'])
    expect(readChat(null, 'chat-x')).toEqual({ version: 1, id: 'chat-x', messages: [], contextBreaks: [] })
    expect(readChat({ id: 3 }, 'chat-y').id).toBe('chat-y')
  })

  it('repairs what a closed program left: streaming becomes stopped, unfinished calls cancelled', () => {
    const call = (status: string, extra = {}) => ({
      type: 'invoke',
      invoke: { kind: 'task-row', sourceId: 'r', sourceName: 'R', inputs: [], status, origin: 'model', startedAt: 1, ...extra },
    })
    const chat = readChat(
      {
        messages: [
          { id: 'm1', role: 'assistant', status: 'streaming', parts: [call('pending'), call('running', { error: '旧', finishedAt: 3 }), call('done')] },
          { id: 'm2', role: 'assistant', status: 'streaming', error: '原因', finishedAt: 2, parts: [] },
        ],
      },
      'chat-1',
    )
    expect(repairChat(chat, 100)).toBe(true)
    const [m1, m2] = chat.messages as [ChatMsg, ChatMsg]
    expect([m1.status, m1.error, m1.finishedAt]).toEqual(['stopped', '已停止', 100])
    expect([m2.status, m2.error, m2.finishedAt]).toEqual(['stopped', '原因', 2])
    const calls = m1.parts.map((p) => (p.type === 'invoke' ? [p.invoke.status, p.invoke.error, p.invoke.finishedAt] : null))
    expect(calls).toEqual([
      ['cancelled', '已停止', 100],
      ['cancelled', '旧', 3],
      ['done', undefined, undefined],
    ])
    expect(repairChat(chat, 200)).toBe(false)
  })
})

function chatWith(first: ChatMsg['parts']): ChatDoc {
  return { version: 1, id: 'chat-1', contextBreaks: [], messages: [{ id: 'u', role: 'user', createdAt: 0, status: 'done', parts: first }] }
}

describe('titles', () => {
  it.each([
    ['blanks collapse', [{ type: 'text', text: '  帮我  写\n文案  ' }], '帮我 写 文案'],
    ['a call of a row', [{ type: 'invoke', invoke: { sourceName: '商品主图', kind: 'task-row', sourceId: 'r', inputs: [], status: 'done', origin: 'user', startedAt: 0 } }], '商品主图'],
    ['30 CJK characters keep 20', [{ type: 'text', text: '一二三四五六七八九十'.repeat(3) }], '一二三四五六七八九十'.repeat(2)],
    ['a file name joins the text', [{ type: 'text', text: '看看' }, { type: 'file-text', name: 'a.md', text: 'x' }], '看看 a.md'],
    ['nothing gives the default', [], '新对话'],
  ] as const)('%s', (_, parts, title) => {
    expect(derivedTitle(chatWith(parts as unknown as ChatMsg['parts']))).toBe(title)
  })

  it.each([
    ['   ', '新对话'],
    ['x'.repeat(50), 'x'.repeat(40)],
    ['  好名字 ', '好名字'],
  ])('rename %j gives %j', (given, title) => {
    expect(cleanTitle(given)).toBe(title)
  })

  it('a rebuilt item keeps a given title, takes the derived one over "新对话" and goes first', () => {
    const chat = chatWith([{ type: 'text', text: '你好' }])
    const index = {
      version: 1 as const,
      currentId: 'chat-0',
      items: [
        { id: 'chat-0', title: 'A', model: 'x', pinned: false, createdAt: 1, updatedAt: 1, messageCount: 0 },
        { id: 'chat-1', title: '新对话', model: '', pinned: true, createdAt: 2, updatedAt: 2, messageCount: 0 },
      ],
    }
    const next = updatedIndex(index, chat, {}, 'fallback', false, 50)
    expect(next.items[0]).toEqual({ id: 'chat-1', title: '你好', model: '', pinned: true, createdAt: 2, updatedAt: 50, messageCount: 1 })
    expect(next.currentId).toBe('chat-0')
    expect(updatedIndex(index, chat, { model: 'm2' }, 'f', true, 60).currentId).toBe('chat-1')
    const fresh = updatedIndex({ version: 1, currentId: null, items: [] }, chat, {}, 'fallback', true, 70)
    expect(fresh.items[0]!.model).toBe('fallback')
  })
})
