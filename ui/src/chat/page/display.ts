// Pure rules of the chat page: how a streamed answer is revealed and split, and the texts the
// page shows (usage, thinking time, durations, list sections, errors).

import type { ChatIndexItem } from '../types'

// ---------------------------------------------------------------------------
// Revealing a streamed answer

/** Characters added per frame, by how much is still hidden. */
export function pieceSize(hidden: number): number {
  if (hidden > 200) return 12
  if (hidden > 80) return 5
  if (hidden > 30) return 2
  return 1
}

const CJK = '\\u3400-\\u9fff\\uf900-\\ufaff\\u3040-\\u30ff\\uac00-\\ud7af'
const TOKEN = new RegExp(`\\s+|[${CJK}]{1,2}|[\\p{L}\\p{N}]+(?:'[\\p{L}\\p{N}]+)?|[\\s\\S]`, 'gu')
const WORD = /^[\p{L}\p{N}]/u
const CJK_START = new RegExp(`^[${CJK}]`)

/** The hidden text cut into runs of white space, CJK pairs, words and single characters. */
export function tokens(text: string): string[] {
  return text.match(TOKEN) ?? []
}

/** The next piece of the hidden text to show. */
export function nextPiece(hidden: string): string {
  if (hidden === '') return ''
  const size = pieceSize(hidden.length)
  const list = tokens(hidden.slice(0, Math.max(size * 4, 64)))
  let piece = ''
  for (let i = 0; i < list.length; i++) {
    const token = list[i]!
    const space = /^\s/.test(token)
    if (space && piece !== '') break
    if (i === 0 && WORD.test(token) && !CJK_START.test(token) && token.length <= 16) return token
    const room = size - piece.length
    if (token.length > room) {
      piece += token.slice(0, Math.max(1, room))
      break
    }
    piece += token
    if (piece.length >= size) break
  }
  return piece
}

/**
 * The shown text as a settled part (up to the last blank line outside a code block, and before a
 * code block still open) and a live part. `fence` tells that the live part holds a fence line.
 */
export function splitShown(text: string): { settled: number; live: string; fence: boolean } {
  let inFence = false
  let fenceStart = -1
  let settled = 0
  let at = 0
  const lines = text.split('\n')
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!
    if (line.startsWith('```')) {
      if (!inFence) fenceStart = at
      inFence = !inFence
    } else if (!inFence && line === '' && i > 0 && i < lines.length - 1) {
      // A blank line: everything up to and including its line break is settled.
      settled = at + 1
    }
    at += line.length + 1
  }
  if (inFence && fenceStart >= 0 && fenceStart < settled) settled = fenceStart
  if (inFence && fenceStart >= 0 && settled > fenceStart) settled = fenceStart
  const live = text.slice(settled)
  return { settled, live, fence: /(^|\n)```/.test(live) }
}

/** The escaped preformatted block of a live part that holds a code fence. */
export function plainBlock(text: string): string {
  const escaped = text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
  return `<pre class="chat-live-pre">${escaped}</pre>`
}

export const FADE_DELAYS = [0, 0, 160, 0, 220, 0, 90, 0, 0, 200, 0, 130, 0, 80]

export function fadeDelay(charIndex: number): number {
  return FADE_DELAYS[(charIndex * 5) % 14]!
}

// ---------------------------------------------------------------------------
// Texts

/** Thousands with one decimal and "k" from 1,000 on. */
export function shortCount(n: number): string {
  return n >= 1000 ? `${(n / 1000).toFixed(1)}k` : String(n)
}

export function usageText(estimate: number, window: number): string {
  return `约 ${shortCount(estimate)} / ${shortCount(window)}`
}

export function usageHint(estimate: number, window: number, dropped: number): string {
  const base = `上下文约 ${shortCount(estimate)} / ${shortCount(window)}`
  return dropped > 0 ? `${base}，已省略最早的 ${dropped} 条` : base
}

export function reasoningHead(streaming: boolean, hasText: boolean, durationMs: number | undefined): string {
  if (streaming && !hasText) return '正在思考'
  if (durationMs !== undefined) return `已思考 ${Math.max(1, Math.round(durationMs / 1000))} 秒`
  return '思考过程'
}

export const ERROR_CUT = 120

export function cutError(text: string, open: boolean): { text: string; cut: boolean } {
  if (text.length <= ERROR_CUT) return { text, cut: false }
  return { text: open ? text : `${text.slice(0, ERROR_CUT)}…`, cut: true }
}

/** The time an answer took: milliseconds below one second, else seconds with one decimal. */
export function answerTime(ms: number): string {
  return ms < 1000 ? `${Math.max(0, Math.round(ms))}ms` : `${(ms / 1000).toFixed(1)}s`
}

/** "完成" and the call's duration from one second on. */
export function callDoneText(ms: number): string {
  if (ms < 1000) return '完成'
  if (ms < 60_000) return `完成 · ${Math.round(ms / 1000)}s`
  const minutes = Math.floor(ms / 60_000)
  return `完成 · ${minutes}m${Math.round((ms - minutes * 60_000) / 1000)}s`
}

export type SectionId = '置顶' | '今天' | '7 天内' | '更早'

/** The list's sections in order, empty ones left out; items filtered by the search text. */
export function listSections(items: ChatIndexItem[], query: string, now: Date): { title: SectionId; items: ChatIndexItem[] }[] {
  const q = query.trim().toLowerCase()
  const kept = items.filter((i) => q === '' || i.title.toLowerCase().includes(q))
  kept.sort((a, b) => Number(b.pinned) - Number(a.pinned) || b.updatedAt - a.updatedAt)
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime()
  const weekStart = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 6).getTime()
  const sections: Record<SectionId, ChatIndexItem[]> = { 置顶: [], 今天: [], '7 天内': [], 更早: [] }
  for (const item of kept) {
    if (item.pinned) sections['置顶'].push(item)
    else if (item.updatedAt >= midnight) sections['今天'].push(item)
    else if (item.updatedAt >= weekStart) sections['7 天内'].push(item)
    else sections['更早'].push(item)
  }
  return (Object.keys(sections) as SectionId[]).filter((k) => sections[k].length > 0).map((k) => ({ title: k, items: sections[k] }))
}

/** The slash query of the composer's text, or null when the picker should not open for it. */
export function slashQuery(text: string): string | null {
  if (!text.startsWith('/') || text.includes('\n') || text.length > 40) return null
  return text.slice(1)
}

// ---------------------------------------------------------------------------
// Attachments

export const MAX_IMAGES = 4
export const MAX_TEXT_CHARS = 50_000
export const MAX_FILE_BYTES = 20 * 1024 * 1024
export const NO_VIDEO_TEXT = '对话不接收视频'
export const BLIND_MODEL_TEXT = '当前模型不支持看图，换一个模型或删掉图片'

export type FileKind = 'image' | 'text' | 'video' | 'other'

export function fileKind(file: { name: string; type: string }): FileKind {
  const name = file.name.toLowerCase()
  if (file.type.startsWith('image/')) return 'image'
  if (file.type.startsWith('video/')) return 'video'
  if (file.type.startsWith('text/') || name.endsWith('.txt') || name.endsWith('.md')) return 'text'
  if (/\.(png|jpe?g|webp|gif)$/.test(name)) return 'image'
  if (/\.(mp4|mov|webm|mkv|avi|m4v)$/.test(name)) return 'video'
  return 'other'
}

/** Why a dropped or pasted file is refused, or null when it is taken. */
export function refusal(file: { name: string; type: string; size: number }, imagesSoFar: number): string | null {
  const kind = fileKind(file)
  if (kind === 'video') return NO_VIDEO_TEXT
  if (kind === 'other') return `不支持「${file.name}」`
  if (file.size > MAX_FILE_BYTES) return `「${file.name}」超过 20MB`
  if (kind === 'image' && imagesSoFar >= MAX_IMAGES) return `一次最多 ${MAX_IMAGES} 张图`
  return null
}

/** A stored name for a dropped or pasted image: unique, keeping the file's own name at the end. */
export function storedImageName(name: string, now = Date.now()): string {
  const base = (name || 'image.png').replace(/[\\/:*?"<>|]/g, '_')
  return `${now.toString(36)}-${Math.random().toString(36).slice(2, 8)}-${base}`
}
