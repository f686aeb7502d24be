// Small helpers for file paths, times and picture boxes that the studio shows.

import { lastPathSegment, randomBase36 } from '../widgets/names'

/** The text after the last slash or backslash, or "image.png" when that is empty. */
export function baseName(path: string): string {
  const last = lastPathSegment(path)
  return last === '' ? 'image.png' : last
}

/** The picture type by the extension after the last dot; PNG when unknown. */
export function mimeTypeFromPath(path: string): string {
  const dot = path.lastIndexOf('.')
  const ext = dot < 0 ? '' : path.slice(dot + 1).toLowerCase()
  if (ext === 'jpg' || ext === 'jpeg') return 'image/jpeg'
  if (ext === 'webp') return 'image/webp'
  if (ext === 'gif') return 'image/gif'
  return 'image/png'
}

function pad2(n: number): string {
  return String(n).padStart(2, '0')
}

/** Year, month and day joined by "-": 2024-03-07. */
export function formatDate(ms: number): string {
  const d = new Date(ms)
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`
}

/** The date followed by hours:minutes: 2024-03-07 09:05. */
export function formatDateTime(ms: number): string {
  const d = new Date(ms)
  return `${formatDate(ms)} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`
}

function startOfDay(ms: number): number {
  const d = new Date(ms)
  d.setHours(0, 0, 0, 0)
  return d.getTime()
}

/** "刚刚", "{m} 分钟前", "{h} 小时前" (same day), "昨天", else the date; empty for no time. */
export function relativeTime(ms: number | undefined | null, now: number = Date.now()): string {
  if (!ms) return ''
  const diff = now - ms
  if (diff < 60_000) return '刚刚'
  if (diff < 3_600_000) return `${Math.max(1, Math.floor(diff / 60_000))} 分钟前`
  const today = startOfDay(now)
  if (ms >= today) return `${Math.max(1, Math.floor(diff / 3_600_000))} 小时前`
  const yesterday = new Date(today)
  yesterday.setDate(yesterday.getDate() - 1)
  if (ms >= yesterday.getTime()) return '昨天'
  return formatDate(ms)
}

function ratioParts(ratio: string): [number, number] | null {
  const match = /^\s*([0-9]*\.?[0-9]+)\s*:\s*([0-9]*\.?[0-9]+)\s*$/.exec(ratio ?? '')
  if (!match) return null
  const w = Number(match[1])
  const h = Number(match[2])
  return w > 0 && h > 0 ? [w, h] : null
}

/** The CSS box ratio of a picture placeholder: "{w} / {h}", else "1 / 1". */
export function aspectRatioCss(ratio: string | undefined | null): string {
  const parts = ratioParts(ratio ?? '')
  return parts ? `${parts[0]} / ${parts[1]}` : '1 / 1'
}

/** The small box drawn in an aspect pill, at most 20 x 14 pixels. */
export function aspectBox(ratio: string): { width: number; height: number } {
  const [w, h] = ratioParts(ratio) ?? [1, 1]
  const scale = Math.min(20 / w, 14 / h)
  const side = (length: number, limit: number) => Math.min(limit, Math.max(2, Math.round(length * scale * 100) / 100))
  return { width: side(w, 20), height: side(h, 14) }
}

const FORBIDDEN_NAME_CHARS = /[\\/:*?"<>|]/g

/** A file name made safe for every file system the program meets. */
export function safeFileName(name: string): string {
  return name.replace(FORBIDDEN_NAME_CHARS, '_')
}

/** "{time in base 36}-{four random}-{safe name}" for a reference image stored under refs. */
export function referenceFileName(name: string | undefined, now: number = Date.now()): string {
  return `${now.toString(36)}-${randomBase36(4)}-${safeFileName(name || 'ref.png')}`
}
