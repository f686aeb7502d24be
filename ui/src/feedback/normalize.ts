// Reading the feedback service's answers and the stored inbox from untrusted JSON.

export type FeedbackKind = 'feature' | 'bug'
export type FeedbackStatus = 'open' | 'replied' | 'closed'

export interface FeedbackThreadSummary {
  id: string
  kind: FeedbackKind
  status: FeedbackStatus
  title: string
  updatedAt: number
  unread: boolean
}

export interface FeedbackImage {
  id: string
  url: string
  contentType: string
}

export interface FeedbackMessage {
  id: string
  author: 'user' | 'admin'
  body: string
  createdAt: number
  images: FeedbackImage[]
}

export interface FeedbackThread extends FeedbackThreadSummary {
  appVersion?: string
  os?: string
  createdAt: number
  closedAt: number | null
  messages: FeedbackMessage[]
}

export interface FeedbackState {
  version: 1
  unreadCount: number
  items: FeedbackThreadSummary[]
  fetchedAt?: number
}

export const MAX_THREADS = 50
export const UNTITLED = '未命名反馈'

type Json = Record<string, unknown>

function isRecord(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** A number above 0 (floored), or a non-blank date text after 1970; else undefined. */
export function readTime(value: unknown): number | undefined {
  if (typeof value === 'number') return Number.isFinite(value) && value > 0 ? Math.floor(value) : undefined
  if (typeof value === 'string' && value.trim() !== '') {
    const t = Date.parse(value)
    return Number.isFinite(t) && t > 0 ? t : undefined
  }
  return undefined
}

/** Ids, titles, addresses: a number becomes its text; a missing value or 0 becomes empty. */
function readText(value: unknown): string {
  if (value === undefined || value === null || value === 0 || value === false) return ''
  if (typeof value === 'string') return value.trim()
  if (typeof value === 'number') return String(value)
  return ''
}

/** The value of `camel`, or of `snake` when `camel` is missing or null. */
function either(record: Json, camel: string, snake: string): unknown {
  const v = record[camel]
  return v === undefined || v === null ? record[snake] : v
}

export function acceptSummary(value: unknown): FeedbackThreadSummary | undefined {
  if (!isRecord(value)) return undefined
  const id = readText(value.id)
  const kind = value.kind
  const status = value.status
  const updatedAt = readTime(either(value, 'updatedAt', 'updated_at'))
  if (id === '' || (kind !== 'feature' && kind !== 'bug')) return undefined
  if (status !== 'open' && status !== 'replied' && status !== 'closed') return undefined
  if (updatedAt === undefined) return undefined
  return { id, kind, status, title: readText(value.title) || UNTITLED, updatedAt, unread: value.unread === true }
}

/** An inbox: an object with an `items` list; undefined when rejected. */
export function acceptInbox(value: unknown): { unreadCount: number; items: FeedbackThreadSummary[] } | undefined {
  if (!isRecord(value) || !Array.isArray(value.items)) return undefined
  const seen = new Set<string>()
  const items: FeedbackThreadSummary[] = []
  for (const raw of value.items) {
    const summary = acceptSummary(raw)
    if (!summary || seen.has(summary.id)) continue
    seen.add(summary.id)
    items.push(summary)
  }
  items.sort((a, b) => b.updatedAt - a.updatedAt)
  const kept = items.slice(0, MAX_THREADS)
  const counted = value.unreadCount
  const unreadCount =
    typeof counted === 'number' && Number.isFinite(counted) && counted > 0
      ? Math.min(Math.floor(counted), kept.length)
      : kept.filter((t) => t.unread).length
  return { unreadCount, items: kept }
}

function acceptImage(value: unknown): FeedbackImage | undefined {
  if (!isRecord(value)) return undefined
  const id = readText(value.id)
  const url = readText(value.url)
  if (id === '' || url === '') return undefined
  const own = typeof value.contentType === 'string' ? value.contentType.trim() : ''
  const contentType = own || (typeof value.content_type === 'string' ? value.content_type.trim() : '')
  return { id, url, contentType }
}

function acceptMessage(value: unknown): FeedbackMessage | undefined {
  if (!isRecord(value)) return undefined
  const id = readText(value.id)
  const author = value.author
  const createdAt = readTime(either(value, 'createdAt', 'created_at'))
  if (id === '' || (author !== 'user' && author !== 'admin') || createdAt === undefined) return undefined
  const images = Array.isArray(value.images)
    ? value.images.map(acceptImage).filter((i): i is FeedbackImage => i !== undefined)
    : []
  return { id, author, body: typeof value.body === 'string' ? value.body : '', createdAt, images }
}

export function acceptThread(value: unknown): FeedbackThread | undefined {
  const summary = acceptSummary(value)
  if (!summary || !isRecord(value) || !Array.isArray(value.messages)) return undefined
  const createdAt = readTime(either(value, 'createdAt', 'created_at')) ?? summary.updatedAt
  const closedRaw = either(value, 'closedAt', 'closed_at')
  const closedAt = closedRaw === undefined || closedRaw === null ? null : (readTime(closedRaw) ?? null)
  const messages = value.messages
    .map(acceptMessage)
    .filter((m): m is FeedbackMessage => m !== undefined)
    .sort((a, b) => a.createdAt - b.createdAt)
  const thread: FeedbackThread = { ...summary, createdAt, closedAt, messages }
  if (typeof value.appVersion === 'string') thread.appVersion = value.appVersion
  if (typeof value.os === 'string') thread.os = value.os
  return thread
}

export function emptyFeedbackState(): FeedbackState {
  return { version: 1, unreadCount: 0, items: [] }
}

/** The stored document, read back through the inbox rule. */
export function readStoredFeedback(value: unknown): FeedbackState {
  const inbox = acceptInbox(isRecord(value) ? { items: value.items, unreadCount: value.unreadCount } : undefined)
  const state: FeedbackState = { version: 1, unreadCount: inbox?.unreadCount ?? 0, items: inbox?.items ?? [] }
  if (isRecord(value)) {
    const fetchedAt = typeof value.fetchedAt === 'number' ? readTime(value.fetchedAt) : undefined
    if (fetchedAt !== undefined) state.fetchedAt = fetchedAt
  }
  return state
}

export function kindLabel(kind: string): string {
  return kind === 'bug' ? '问题' : '需求'
}

export function statusLabel(status: string): string {
  if (status === 'replied') return '已回复'
  if (status === 'closed') return '已关闭'
  return '待回复'
}
