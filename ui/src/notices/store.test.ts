import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { fakeCommands, type FakeCommands } from '../frame/testing'
import { addReadMark, normalizeNoticeList } from './normalize'
import { createNoticesStore, NOTICES_FILE } from './store'

let fake: FakeCommands
afterEach(() => fake?.restore())

const T = Date.UTC(2026, 2, 7, 1, 5)
function notice(id: string, at: number, extra: Record<string, unknown> = {}) {
  return { id, kind: 'notice', title: `t-${id}`, body: 'b', createdAt: at, ...extra }
}

describe('notice lists', () => {
  it('normalises what the service sends', () => {
    const cases: { name: string; value: unknown; ids: string[] | undefined }[] = [
      { name: 'first of two ids wins even when older', value: { items: [notice('a', T), notice('a', T + 9), notice('b', T + 1)] }, ids: ['b', 'a'] },
      {
        name: 'bad kind, empty id and time 0 dropped',
        value: { items: [notice('x', T, { kind: 'Update' }), notice(' ', T), notice('z', 0), notice('ok', T)] },
        ids: ['ok'],
      },
      {
        name: 'an ISO created_at is kept',
        value: { items: [{ id: 'iso', kind: 'update', created_at: '2026-03-07T01:05:00Z' }, notice('n', T - 1)] },
        ids: ['iso', 'n'],
      },
      { name: 'no items is no list', value: { notices: [] }, ids: undefined },
      { name: 'items not an array is no list', value: { items: {} }, ids: undefined },
    ]
    for (const c of cases) expect(normalizeNoticeList(c.value)?.map((n) => n.id), c.name).toEqual(c.ids)
    expect(normalizeNoticeList({ items: [{ id: 'iso', kind: 'update', created_at: '2026-03-07T01:05:00Z' }] })![0]!.createdAt).toBe(T)
  })

  it('keeps the 30 newest of 35', () => {
    const items = Array.from({ length: 35 }, (_, i) => notice(`n${i}`, T + i))
    const kept = normalizeNoticeList({ items })!
    expect(kept).toHaveLength(30)
    expect(kept[0]!.id).toBe('n34')
    expect(kept[29]!.id).toBe('n5')
  })
})

function remote(handlers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  fake = fakeCommands({ catalog_has_remote: () => true, fetch_notices: () => ({ items: [] }), ...handlers })
  return fake
}

describe('the notices store', () => {
  it('an empty list prunes every mark; an answer without items changes nothing', async () => {
    remote()
    fake.docs.set(NOTICES_FILE, { version: 1, readIds: ['a', 'b'], promptedUpdateIds: ['a'], items: [notice('a', T), notice('b', T)] })
    const store = createNoticesStore()
    await store.load()
    expect(store.unreadNoticeCount.value).toBe(0)

    fake.handlers.fetch_notices = () => ({ list: [] })
    expect(await store.refreshNotices()).toBe(false)
    expect(store.state.value.readIds).toEqual(['a', 'b'])

    fake.handlers.fetch_notices = () => ({ items: [] })
    expect(await store.refreshNotices()).toBe(true)
    expect(fake.docs.get(NOTICES_FILE)).toMatchObject({ version: 1, readIds: [], promptedUpdateIds: [], items: [] })
    expect((fake.docs.get(NOTICES_FILE) as { fetchedAt: number }).fetchedAt).toBeGreaterThan(0)
  })

  it('the 201st mark drops the oldest, and a mark clears the dot', async () => {
    // Marks are pruned to the 30 listed notices at each commit, so the limit lives in the mark list.
    const readIds = Array.from({ length: 200 }, (_, i) => `old${i}`)
    const next = addReadMark(readIds, 'new')
    expect(next).toHaveLength(200)
    expect(next[0]).toBe('old1')
    expect(next.at(-1)).toBe('new')
    expect(addReadMark(['a', 'b'], 'a')).toEqual(['b', 'a'])

    remote({ fetch_notices: () => ({ items: [notice('new', T)] }) })
    const store = createNoticesStore()
    await store.refreshNotices()
    expect(store.unreadNoticeCount.value).toBe(1)
    expect(await store.markNoticeRead(' new ')).toBe(true)
    expect(store.unreadNoticeCount.value).toBe(0)
    expect((fake.docs.get(NOTICES_FILE) as { readIds: string[] }).readIds).toEqual(['new'])
  })

  it('local mode reads the marks but never fetches, writes or shows a dot', async () => {
    fake = fakeCommands({ catalog_has_remote: () => false, fetch_notices: () => ({ items: [notice('a', T)] }) })
    const stored = { version: 1, readIds: ['a'], promptedUpdateIds: [], items: [notice('a', T), notice('b', T)] }
    fake.docs.set(NOTICES_FILE, stored)
    const store = createNoticesStore()
    store.startNoticesPolling()
    await flushPromises()
    expect(await store.refreshNotices()).toBe(false)
    await store.markNoticeRead('b')
    expect(store.state.value.items).toEqual([])
    expect(store.unreadNoticeCount.value).toBe(0)
    expect(fake.callsOf('fetch_notices')).toHaveLength(0)
    expect(fake.callsOf('write_data_json')).toHaveLength(0)
    expect(fake.callsOf('read_data_json')).toHaveLength(1)
    store.stopNoticesPolling()
  })

  it('overlapping refreshes share one fetch', async () => {
    let release: (v: unknown) => void = () => {}
    remote({ fetch_notices: () => new Promise((r) => (release = r)) })
    const store = createNoticesStore()
    const a = store.refreshNotices()
    const b = store.refreshNotices()
    await flushPromises()
    release({ items: [notice('a', T)] })
    expect(await Promise.all([a, b])).toEqual([true, true])
    expect(fake.callsOf('fetch_notices')).toHaveLength(1)
  })

  it('an update notice starts the download after loading and after each successful fetch, not after a failed write', async () => {
    const listed = { items: [notice('u', T, { kind: 'update' })] }
    remote({ fetch_notices: () => listed })
    fake.docs.set(NOTICES_FILE, { version: 1, readIds: ['u'], items: listed.items })
    const store = createNoticesStore()
    let started = 0
    store.setUpdateSeam({ startDownload: () => void started++, hint: () => '' })
    store.startNoticesPolling()
    await flushPromises()
    expect(started).toBe(2) // once after loading (a read mark does not matter), once after the fetch
    await store.refreshNotices()
    expect(started).toBe(3)
    fake.handlers.write_data_json = () => {
      throw '磁盘满了'
    }
    expect(await store.refreshNotices()).toBe(false)
    expect(started).toBe(3)
    store.stopNoticesPolling()
  })
})
