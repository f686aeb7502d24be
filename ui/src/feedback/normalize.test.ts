import { describe, expect, it } from 'vitest'
import { acceptInbox, acceptThread, readStoredFeedback } from './normalize'

const T = Date.UTC(2026, 2, 7, 1, 5)
function summary(id: string, at: number, extra: Record<string, unknown> = {}) {
  return { id, kind: 'bug', status: 'open', title: `t-${id}`, updatedAt: at, unread: false, ...extra }
}

describe('accepting what the service answers', () => {
  it('counts unread threads and keeps the first of a repeated id', () => {
    const cases: { name: string; inbox: unknown; unread: number | undefined; ids?: string[] }[] = [
      { name: 'count 0 but two unread', inbox: { items: [summary('a', T, { unread: true }), summary('b', T - 1, { unread: true })], unreadCount: 0 }, unread: 2 },
      { name: 'count 9 with three kept', inbox: { items: [summary('a', T), summary('b', T), summary('c', T)], unreadCount: 9 }, unread: 3 },
      { name: 'count 1.7 floored', inbox: { items: [summary('a', T), summary('b', T)], unreadCount: 1.7 }, unread: 1 },
      { name: 'repeated id', inbox: { items: [summary('a', T - 5, { title: 'first' }), summary('a', T)] }, unread: 0, ids: ['a'] },
      {
        name: 'unknown kind dropped, snake-case time kept',
        inbox: { items: [summary('x', T, { kind: 'question' }), { ...summary('y', 0), updatedAt: null, updated_at: '2026-03-07T01:05:00Z' }] },
        unread: 0,
        ids: ['y'],
      },
      { name: 'no items', inbox: { threads: [] }, unread: undefined },
    ]
    for (const c of cases) {
      const got = acceptInbox(c.inbox)
      expect(got?.unreadCount, c.name).toBe(c.unread)
      if (c.ids) expect(got?.items.map((t) => t.id), c.name).toEqual(c.ids)
    }
    expect(acceptInbox({ items: [summary('a', T - 5, { title: 'first' }), summary('a', T)] })!.items[0]!.title).toBe('first')
    expect(acceptInbox({ items: [summary('a', T, { title: '  ' })] })!.items[0]!.title).toBe('未命名反馈')
  })

  it('keeps the 50 newest of 60', () => {
    const items = Array.from({ length: 60 }, (_, i) => summary(`t${i}`, T + i))
    const kept = acceptInbox({ items })!.items
    expect(kept).toHaveLength(50)
    expect(kept[0]!.id).toBe('t59')
    expect(kept.at(-1)!.id).toBe('t10')
  })

  it('reads a thread with its messages oldest first', () => {
    const thread = acceptThread({
      ...summary('t', T),
      closed_at: T + 9,
      appVersion: '0.1.3',
      os: 7,
      messages: [
        { id: 'm2', author: 'admin', body: '好', createdAt: T + 2, images: [{ id: 'i', url: ' http://x/i ', content_type: 'image/png' }, { id: 'j' }] },
        { id: 'm1', author: 'user', body: 5, created_at: T + 1 },
        { id: 'm3', author: 'staff', body: 'x', createdAt: T + 3 },
      ],
    })!
    expect(thread.messages.map((m) => m.id)).toEqual(['m1', 'm2'])
    expect(thread.messages[0]!.body).toBe('')
    expect(thread.messages[1]!.images).toEqual([{ id: 'i', url: 'http://x/i', contentType: 'image/png' }])
    expect(thread.closedAt).toBe(T + 9)
    expect(thread.createdAt).toBe(T)
    expect(thread.appVersion).toBe('0.1.3')
    expect(thread.os).toBeUndefined()
    expect(acceptThread(summary('t', T))).toBeUndefined()
  })

  it('reads the stored document through the inbox rule', () => {
    expect(readStoredFeedback({ items: 'x', fetchedAt: 12.9 })).toEqual({ version: 1, unreadCount: 0, items: [], fetchedAt: 12 })
    expect(readStoredFeedback(null)).toEqual({ version: 1, unreadCount: 0, items: [] })
  })
})
