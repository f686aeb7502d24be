// Whatever the feedback service or the stored inbox holds, threads keep their shape.
import fc from 'fast-check'
import { describe, expect, it } from 'vitest'
import { anyJsonText, jsonListIn, jsonOneOf, jsonRecord, jsonString, jsonTime, jsonNumber } from '../test-support/jsonAnswers'
import {
  MAX_THREADS,
  UNTITLED,
  acceptInbox,
  acceptThread,
  readStoredFeedback,
  type FeedbackThreadSummary,
} from './normalize'

const id = fc.oneof(fc.constantFrom('"a"', '" a "', '"b"', '7', '"7"', '""', '0', 'false'), anyJsonText)
const summaryFields = {
  id,
  kind: jsonOneOf('feature', 'bug', 'Bug'),
  status: jsonOneOf('open', 'replied', 'closed', 'Open'),
  title: fc.oneof(jsonString, anyJsonText),
  updatedAt: jsonTime,
  updated_at: jsonTime,
  unread: fc.oneof(fc.constantFrom('true', 'false', '"true"', '1'), anyJsonText),
}
const likely = ['id', 'kind', 'status', 'updatedAt']
const likelyValues = {
  kind: fc.constantFrom('"feature"', '"bug"'),
  status: fc.constantFrom('"open"', '"replied"', '"closed"'),
  updatedAt: fc.integer({ min: 1, max: 2_000_000_000_000 }).map(String),
}
// Mostly records that carry the keys a thread needs, some of anything.
const summary = fc.oneof({ weight: 3, arbitrary: jsonRecord({ ...summaryFields, ...likelyValues }, likely) }, { weight: 1, arbitrary: jsonRecord(summaryFields) })
const image = jsonRecord({ id, url: fc.oneof(jsonString, anyJsonText), contentType: fc.oneof(jsonString, anyJsonText), content_type: jsonString })
const message = jsonRecord({
  id,
  author: jsonOneOf('user', 'admin', 'bot'),
  body: fc.oneof(jsonString, anyJsonText),
  createdAt: jsonTime,
  created_at: jsonTime,
  images: fc.oneof(fc.array(image, { maxLength: 3 }).map((xs) => `[${xs.join(',')}]`), anyJsonText),
})
const threadFields = {
  ...summaryFields,
  createdAt: jsonTime,
  closedAt: fc.oneof(fc.constant('null'), jsonTime),
  appVersion: fc.oneof(jsonString, anyJsonText),
  os: fc.oneof(jsonString, anyJsonText),
  messages: fc.oneof(fc.array(message, { maxLength: 5 }).map((xs) => `[${xs.join(',')}]`), anyJsonText),
}
const thread = fc.oneof(
  { weight: 3, arbitrary: jsonRecord({ ...threadFields, ...likelyValues }, [...likely, 'messages']) },
  { weight: 1, arbitrary: jsonRecord(threadFields) },
)

const isTime = (t: unknown) => typeof t === 'number' && Number.isInteger(t) && t >= 0

function expectSummary(s: FeedbackThreadSummary) {
  expect(typeof s.id === 'string' && s.id !== '' && s.id === s.id.trim()).toBe(true)
  expect(['feature', 'bug']).toContain(s.kind)
  expect(['open', 'replied', 'closed']).toContain(s.status)
  expect(typeof s.title === 'string' && s.title !== '').toBe(true)
  expect(s.title === UNTITLED || s.title === s.title.trim()).toBe(true)
  expect(isTime(s.updatedAt)).toBe(true)
  expect(typeof s.unread).toBe('boolean')
}

function expectInbox(inbox: { unreadCount: number; items: FeedbackThreadSummary[] }) {
  expect(inbox.items.length).toBeLessThanOrEqual(MAX_THREADS)
  expect(new Set(inbox.items.map((t) => t.id)).size).toBe(inbox.items.length)
  inbox.items.forEach(expectSummary)
  for (let i = 1; i < inbox.items.length; i++) expect(inbox.items[i - 1]!.updatedAt).toBeGreaterThanOrEqual(inbox.items[i]!.updatedAt)
  expect(Number.isInteger(inbox.unreadCount) && inbox.unreadCount >= 0 && inbox.unreadCount <= inbox.items.length).toBe(true)
}

describe('feedback from any answer', () => {
  it('an inbox keeps valid, unique threads, newest first, at most 50, with an unread count it can show', () => {
    const answer = fc.oneof(
      jsonListIn('items', summary, 60),
      fc.tuple(fc.array(summary, { maxLength: 8 }), fc.oneof(jsonNumber, anyJsonText)).map(([xs, n]) => `{"items":[${xs.join(',')}],"unreadCount":${n}}`),
    )
    fc.assert(
      fc.property(answer, (text) => {
        const value: unknown = JSON.parse(text)
        const inbox = acceptInbox(value)
        const isInbox = typeof value === 'object' && value !== null && !Array.isArray(value) && Array.isArray((value as { items?: unknown }).items)
        expect(inbox !== undefined).toBe(isInbox)
        if (inbox) expectInbox(inbox)
      }),
      { numRuns: 400 },
    )
  })

  it('a thread carries its summary, its messages oldest first and only usable images', () => {
    let accepted = 0
    fc.assert(
      fc.property(fc.oneof(thread, anyJsonText), (text) => {
        const t = acceptThread(JSON.parse(text))
        if (!t) return
        accepted++
        expectSummary(t)
        expect(isTime(t.createdAt)).toBe(true)
        expect(t.closedAt === null || isTime(t.closedAt)).toBe(true)
        if ('appVersion' in t) expect(typeof t.appVersion).toBe('string')
        if ('os' in t) expect(typeof t.os).toBe('string')
        for (let i = 1; i < t.messages.length; i++) expect(t.messages[i - 1]!.createdAt).toBeLessThanOrEqual(t.messages[i]!.createdAt)
        for (const m of t.messages) {
          expect(typeof m.id === 'string' && m.id !== '').toBe(true)
          expect(['user', 'admin']).toContain(m.author)
          expect(typeof m.body).toBe('string')
          expect(isTime(m.createdAt)).toBe(true)
          for (const img of m.images) {
            expect(typeof img.id === 'string' && img.id !== '' && typeof img.url === 'string' && img.url !== '').toBe(true)
            expect(typeof img.contentType).toBe('string')
          }
        }
      }),
      { numRuns: 400 },
    )
    expect(accepted).toBeGreaterThan(20)
  })

  it('the stored inbox always reads back as a state', () => {
    const doc = fc.oneof(
      jsonRecord({ version: anyJsonText, unreadCount: fc.oneof(jsonNumber, anyJsonText), items: fc.array(summary, { maxLength: 6 }).map((xs) => `[${xs.join(',')}]`), fetchedAt: jsonTime }),
      anyJsonText,
    )
    fc.assert(
      fc.property(doc, (text) => {
        const state = readStoredFeedback(JSON.parse(text))
        expect(state.version).toBe(1)
        expectInbox(state)
        if (state.fetchedAt !== undefined) expect(isTime(state.fetchedAt)).toBe(true)
      }),
      { numRuns: 400 },
    )
  })
})
