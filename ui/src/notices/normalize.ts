// Reading notices and the notices document from untrusted JSON.

export type NoticeKind = 'notice' | 'update'

export interface Notice {
  id: string
  kind: NoticeKind
  title: string
  body: string
  createdAt: number
}

export interface NoticesState {
  version: 1
  readIds: string[]
  promptedUpdateIds: string[]
  items: Notice[]
  fetchedAt?: number
}

export const MAX_NOTICES = 30
export const MAX_READ_MARKS = 200

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function asText(value: unknown): string {
  if (value === null || value === undefined) return ''
  try {
    return String(value).trim()
  } catch {
    // An object whose own "toString" or "valueOf" is not a function (JSON can carry one) has no
    // text: it counts as missing rather than failing the whole list.
    return ''
  }
}

/** Unix ms of a time value: a finite number above 0, or a date text after 1970. */
function readTime(value: unknown): number | undefined {
  if (typeof value === 'number') return Number.isFinite(value) && value > 0 ? Math.floor(value) : undefined
  if (typeof value === 'string' && value.trim() !== '') {
    const t = Date.parse(value)
    return Number.isFinite(t) && t > 0 ? t : undefined
  }
  return undefined
}

export function normalizeNotice(value: unknown): Notice | undefined {
  if (!isRecord(value)) return undefined
  const id = asText(value.id)
  if (id === '') return undefined
  const kind = typeof value.kind === 'string' ? value.kind.trim() : ''
  if (kind !== 'notice' && kind !== 'update') return undefined
  const raw = value.createdAt === undefined || value.createdAt === null ? value.created_at : value.createdAt
  const createdAt = readTime(raw)
  if (createdAt === undefined) return undefined
  return {
    id,
    kind,
    title: asText(value.title),
    body: typeof value.body === 'string' ? value.body : '',
    createdAt,
  }
}

/** The notices of a list (first of a repeated id wins), newest first, at most 30; undefined when not a list. */
export function normalizeNoticeList(value: unknown): Notice[] | undefined {
  if (!isRecord(value) || !Array.isArray(value.items)) return undefined
  const seen = new Set<string>()
  const notices: Notice[] = []
  for (const item of value.items) {
    const notice = normalizeNotice(item)
    if (!notice || seen.has(notice.id)) continue
    seen.add(notice.id)
    notices.push(notice)
  }
  // Array.prototype.sort is stable: equal times keep their order.
  notices.sort((a, b) => b.createdAt - a.createdAt)
  return notices.slice(0, MAX_NOTICES)
}

function normalizeIds(value: unknown): string[] {
  if (!Array.isArray(value)) return []
  const out: string[] = []
  for (const item of value) {
    if (typeof item !== 'string') continue
    const id = item.trim()
    if (id !== '' && !out.includes(id)) out.push(id)
  }
  return out.slice(-MAX_READ_MARKS)
}

export function defaultNoticesState(): NoticesState {
  return { version: 1, readIds: [], promptedUpdateIds: [], items: [] }
}

/** The document's state; anything unreadable falls back to the defaults. */
export function normalizeNoticesState(value: unknown): NoticesState {
  if (!isRecord(value)) return defaultNoticesState()
  const state: NoticesState = {
    version: 1,
    readIds: normalizeIds(value.readIds),
    promptedUpdateIds: normalizeIds(value.promptedUpdateIds),
    items: normalizeNoticeList({ items: value.items }) ?? [],
  }
  const fetchedAt = readTime(typeof value.fetchedAt === 'number' ? value.fetchedAt : undefined)
  if (fetchedAt !== undefined) state.fetchedAt = fetchedAt
  return state
}

/** Marks of notices that left the list are dropped. */
export function pruneMarks(state: NoticesState): NoticesState {
  const listed = new Set(state.items.map((n) => n.id))
  return {
    ...state,
    readIds: state.readIds.filter((id) => listed.has(id)),
    promptedUpdateIds: state.promptedUpdateIds.filter((id) => listed.has(id)),
  }
}

/** The marks with `id` moved to the end, the oldest dropped beyond 200. */
export function addReadMark(readIds: string[], id: string): string[] {
  const next = readIds.filter((x) => x !== id)
  next.push(id)
  return next.slice(-MAX_READ_MARKS)
}
