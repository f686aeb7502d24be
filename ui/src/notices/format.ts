import type { Notice } from './normalize'

export const EXCERPT_LENGTH = 40

/** The list's one-line preview of a Markdown body. */
export function noticeExcerpt(body: string): string {
  const text = body
    .replace(/```[\s\S]*?```/g, ' ')
    .replace(/`([^`]*)`/g, '$1')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/[#*_>~]/g, '')
    .replace(/\s+/g, ' ')
    .trim()
  const chars = [...text]
  return chars.length > EXCERPT_LENGTH ? `${chars.slice(0, EXCERPT_LENGTH).join('')}…` : text
}

export function noticeKindLabel(kind: Notice['kind'] | string): string {
  return kind === 'update' ? '更新' : '通知'
}

/** Local time as "3月7日 09:05". */
export function formatNoticeTime(ms: number): string {
  const d = new Date(ms)
  const two = (n: number) => String(n).padStart(2, '0')
  return `${d.getMonth() + 1}月${d.getDate()}日 ${two(d.getHours())}:${two(d.getMinutes())}`
}

export function noticeTitle(notice: Pick<Notice, 'title'>): string {
  return notice.title.trim() || '通知'
}
