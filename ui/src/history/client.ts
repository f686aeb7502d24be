import { invokeCommand } from '../bridge'

// The history of results: every producer appends its results here, the studio and the grid read
// their own back, and the history page lists them.

export type HistoryKind = 'image' | 'text' | 'workflow'

export interface HistoryEntry {
  id: string
  kind: HistoryKind | string
  title: string
  createdAt: number
  resultText?: string | null
  resultPath?: string | null
  source?: string
}

/** "{prefix}-{uuid}"; without a crypto UUID, the time in base 36 and 8 random base-36 characters. */
export function newHistoryId(prefix: string): string {
  const c = globalThis.crypto
  if (c && typeof c.randomUUID === 'function') return `${prefix}-${c.randomUUID()}`
  let suffix = ''
  while (suffix.length < 8) suffix += Math.floor(Math.random() * 36).toString(36)
  return `${prefix}-${Date.now().toString(36)}-${suffix}`
}

export async function appendHistory(entry: HistoryEntry): Promise<void> {
  await invokeCommand('append_history', { entry })
}

/** The entries, newest first. */
export async function listHistory(): Promise<HistoryEntry[]> {
  const list = await invokeCommand<unknown>('list_history')
  return Array.isArray(list)
    ? (list.filter((e) => typeof e === 'object' && e !== null && !Array.isArray(e)) as HistoryEntry[])
    : []
}

/** Removes the entries of these ids; blank ids are dropped, and nothing is sent when none is left. */
export async function removeHistory(ids: readonly string[]): Promise<void> {
  const kept = ids.map((id) => (typeof id === 'string' ? id.trim() : '')).filter((id) => id !== '')
  if (kept.length === 0) return
  await invokeCommand('remove_history', { ids: kept })
}

/** Whether an entry is a studio shot (older entries carry no source but a "shot-" id). */
export function isStudioHistoryEntry(entry: Pick<HistoryEntry, 'id' | 'kind' | 'source'>): boolean {
  if (entry.source === 'studio') return true
  return entry.source == null && entry.kind === 'image' && typeof entry.id === 'string' && entry.id.startsWith('shot-')
}

export function isRowShotId(id: string): boolean {
  return typeof id === 'string' && id.startsWith('row-')
}

const KIND_LABELS: Record<string, string> = { image: '生图', text: '生文' }
const SOURCE_LABELS: Record<string, string> = {
  grid: '多维表',
  canvas: '画布流',
  chat: '对话',
  studio: '常规',
  template: '模板',
}

export function historyKindLabel(kind: unknown): string {
  return (typeof kind === 'string' && Object.prototype.hasOwnProperty.call(KIND_LABELS, kind) && KIND_LABELS[kind]) || '工作流'
}

/** The source's label; "" for none or an unknown one. */
export function historySourceLabel(source: unknown): string {
  return (typeof source === 'string' && Object.prototype.hasOwnProperty.call(SOURCE_LABELS, source) && SOURCE_LABELS[source]) || ''
}

const two = (n: number) => String(n).padStart(2, '0')

/** Month and day with a two-digit clock. */
export function listTime(ms: number): string {
  if (!ms) return ''
  const d = new Date(ms)
  return `${d.getMonth() + 1}月${d.getDate()}日 ${two(d.getHours())}:${two(d.getMinutes())}`
}

/** The full local date and time. */
export function detailTime(ms: number): string {
  if (!ms) return ''
  const d = new Date(ms)
  return `${d.getFullYear()}年${d.getMonth() + 1}月${d.getDate()}日 ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
}

/** The last segment of a path, or "image.png". */
export function fileNameOf(path: string | null | undefined): string {
  const name = (path ?? '').split(/[\\/]/).pop() ?? ''
  return name || 'image.png'
}
