// Whatever the service or the stored document holds, the notice list keeps its shape.
import fc from 'fast-check'
import { describe, expect, it } from 'vitest'
import { anyJsonText, jsonListIn, jsonOneOf, jsonRecord, jsonString, jsonTime } from '../test-support/jsonAnswers'
import { MAX_NOTICES, MAX_READ_MARKS, normalizeNoticeList, normalizeNoticesState, type Notice } from './normalize'

const id = fc.oneof(fc.constantFrom('"a"', '" a "', '"b"', '1', '"1"', '""', '0'), anyJsonText)
const notice = jsonRecord({
  id,
  kind: jsonOneOf('notice', 'update', ' update', 'Update'),
  title: fc.oneof(jsonString, anyJsonText),
  body: fc.oneof(jsonString, anyJsonText),
  createdAt: jsonTime,
  created_at: jsonTime,
})

function expectNoticeShape(list: Notice[]) {
  expect(list.length).toBeLessThanOrEqual(MAX_NOTICES)
  expect(new Set(list.map((n) => n.id)).size).toBe(list.length)
  for (const n of list) {
    expect(Object.keys(n).sort()).toEqual(['body', 'createdAt', 'id', 'kind', 'title'])
    expect(typeof n.id).toBe('string')
    expect(n.id).not.toBe('')
    expect(n.id).toBe(n.id.trim())
    expect(['notice', 'update']).toContain(n.kind)
    expect(typeof n.title).toBe('string')
    expect(n.title).toBe(n.title.trim())
    expect(typeof n.body).toBe('string')
    // Above 0, then rounded down: a time below 1 ms reads as 0.
    expect(Number.isInteger(n.createdAt) && n.createdAt >= 0).toBe(true)
  }
  for (let i = 1; i < list.length; i++) expect(list[i - 1]!.createdAt).toBeGreaterThanOrEqual(list[i]!.createdAt)
}

describe('notices from any answer', () => {
  it('a list is an object with an items array; its notices are valid, unique, newest first, at most 30', () => {
    fc.assert(
      fc.property(jsonListIn('items', notice), (text) => {
        const value: unknown = JSON.parse(text)
        const list = normalizeNoticeList(value)
        const isList = typeof value === 'object' && value !== null && !Array.isArray(value) && Array.isArray((value as { items?: unknown }).items)
        expect(list !== undefined).toBe(isList)
        if (!list) return
        expectNoticeShape(list)
        // Every kept notice is the first of its id in the answer.
        const items = (value as { items: unknown[] }).items
        for (const n of list) {
          const first = items.find((raw) => normalizeNoticeList({ items: [raw] })?.[0]?.id === n.id)
          expect(normalizeNoticeList({ items: [first] })![0]).toEqual(n)
        }
      }),
      { numRuns: 400 },
    )
  })

  it('the stored document always reads as a state of the documented shape', () => {
    const ids = fc.oneof(fc.array(fc.oneof(jsonString, anyJsonText), { maxLength: 6 }).map((xs) => `[${xs.join(',')}]`), anyJsonText)
    const doc = fc.oneof(
      jsonRecord({ version: anyJsonText, readIds: ids, promptedUpdateIds: ids, items: jsonListIn('x', notice).map((t) => `${t}`), fetchedAt: jsonTime }),
      jsonRecord({ items: fc.array(notice, { maxLength: 5 }).map((xs) => `[${xs.join(',')}]`), readIds: ids }),
      anyJsonText,
    )
    fc.assert(
      fc.property(doc, (text) => {
        const state = normalizeNoticesState(JSON.parse(text))
        expect(state.version).toBe(1)
        expectNoticeShape(state.items)
        for (const marks of [state.readIds, state.promptedUpdateIds]) {
          expect(marks.length).toBeLessThanOrEqual(MAX_READ_MARKS)
          expect(new Set(marks).size).toBe(marks.length)
          for (const m of marks) expect(typeof m === 'string' && m !== '' && m === m.trim()).toBe(true)
        }
        if (state.fetchedAt !== undefined) expect(Number.isInteger(state.fetchedAt) && state.fetchedAt >= 0).toBe(true)
      }),
      { numRuns: 400 },
    )
  })
})

describe('values that cannot become text', () => {
  it('an id or title whose own toString is not a function counts as missing instead of failing the list', () => {
    const list = normalizeNoticeList(
      JSON.parse('{"items":[{"id":"a","kind":"notice","title":[{"toString":{}}],"createdAt":5},{"id":{"valueOf":1,"toString":2},"kind":"notice","createdAt":6}]}'),
    )
    expect(list).toEqual([{ id: 'a', kind: 'notice', title: '', body: '', createdAt: 5 }])
  })
})
