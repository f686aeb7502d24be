// Reading the chat documents forgivingly, repairing what a closed program left behind, and the
// pure rules of the index: ids, titles and the rebuilt item.

import type { ChatDoc, ChatIndex, ChatIndexItem, ChatMsg, ChatPart, MessageStatus } from './types'
import { randomBase36 } from '../widgets/names'

export const INDEX_FILE = 'chats/index.json'
export const NEW_CHAT_TITLE = '新对话'
export const STOPPED_TEXT = '已停止'
export const TITLE_MAX = 20
export const RENAME_MAX = 40
export const CHAT_FILES_DIR = 'chat-files'

export function chatFile(id: string): string {
  return `chats/${id}.json`
}

/** "{prefix}-", the time in decimal milliseconds, "-", six random base-36 characters. */
export function chatId(prefix: 'chat' | 'msg' | 'call', now = Date.now()): string {
  return `${prefix}-${now}-${randomBase36(6)}`
}

type Raw = Record<string, unknown>

function isObject(value: unknown): value is Raw {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function num(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0
}

export function emptyIndex(): ChatIndex {
  return { version: 1, currentId: null, items: [] }
}

export function emptyChat(id: string): ChatDoc {
  return { version: 1, id, messages: [], contextBreaks: [] }
}

export function readIndex(value: unknown): ChatIndex {
  if (!isObject(value)) return emptyIndex()
  const items: ChatIndexItem[] = []
  for (const raw of Array.isArray(value.items) ? value.items : []) {
    if (!isObject(raw) || typeof raw.id !== 'string' || !raw.id.startsWith('chat-')) continue
    const title = typeof raw.title === 'string' ? raw.title.trim() : ''
    items.push({
      id: raw.id,
      title: title || NEW_CHAT_TITLE,
      model: typeof raw.model === 'string' ? raw.model : '',
      pinned: raw.pinned === true,
      createdAt: num(raw.createdAt),
      updatedAt: num(raw.updatedAt),
      messageCount: num(raw.messageCount),
    })
  }
  const current = typeof value.currentId === 'string' && items.some((i) => i.id === value.currentId) ? value.currentId : null
  return { version: 1, currentId: current, items }
}

const STATUSES: readonly MessageStatus[] = ['streaming', 'done', 'error', 'stopped']

function readMessage(raw: unknown): ChatMsg | null {
  if (!isObject(raw) || typeof raw.id !== 'string') return null
  if (raw.role !== 'user' && raw.role !== 'assistant') return null
  const msg: ChatMsg = {
    ...(raw as object),
    id: raw.id,
    role: raw.role,
    createdAt: num(raw.createdAt),
    status: STATUSES.includes(raw.status as MessageStatus) ? (raw.status as MessageStatus) : 'done',
    parts: Array.isArray(raw.parts) ? (raw.parts.filter(isObject) as unknown as ChatPart[]) : [],
  }
  if ('toolCalls' in raw && !Array.isArray(raw.toolCalls)) delete msg.toolCalls
  if ('usage' in raw && !isObject(raw.usage)) msg.usage = null
  if ('vendorMeta' in raw && !isObject(raw.vendorMeta)) delete msg.vendorMeta
  return msg
}

export function readChat(value: unknown, id: string): ChatDoc {
  if (!isObject(value)) return emptyChat(id)
  const messages: ChatMsg[] = []
  for (const raw of Array.isArray(value.messages) ? value.messages : []) {
    const msg = readMessage(raw)
    if (msg) messages.push(msg)
  }
  const breaks = Array.isArray(value.contextBreaks) ? value.contextBreaks.filter((b): b is string => typeof b === 'string') : []
  return { version: 1, id: typeof value.id === 'string' ? value.id : id, messages, contextBreaks: breaks }
}

/**
 * What a program that closed mid-answer left behind: streaming messages become stopped and
 * unfinished calls cancelled. Answers whether anything changed.
 */
export function repairChat(chat: ChatDoc, now = Date.now()): boolean {
  let changed = false
  for (const msg of chat.messages) {
    if (msg.status === 'streaming') {
      msg.status = 'stopped'
      msg.finishedAt ??= now
      msg.error ??= STOPPED_TEXT
      changed = true
    }
    for (const part of msg.parts) {
      if (part.type !== 'invoke' || !isObject(part.invoke)) continue
      const call = part.invoke
      if (call.status === 'pending' || call.status === 'running') {
        call.status = 'cancelled'
        call.finishedAt ??= now
        call.error ??= STOPPED_TEXT
        changed = true
      }
    }
  }
  return changed
}

/** The first user message's texts, call names and file names, white space collapsed, 20 characters. */
export function derivedTitle(chat: ChatDoc | null | undefined): string {
  const first = chat?.messages.find((m) => m.role === 'user')
  if (!first) return NEW_CHAT_TITLE
  const pieces: string[] = []
  for (const part of first.parts) {
    if (part.type === 'text') pieces.push(part.text)
    else if (part.type === 'invoke') pieces.push(part.invoke.sourceName)
    else if (part.type === 'file-text') pieces.push(part.name)
  }
  const text = [...pieces.join(' ').replace(/\s+/g, ' ').trim()].slice(0, TITLE_MAX).join('')
  return text || NEW_CHAT_TITLE
}

/** A title as the user gives it: trimmed, 40 characters, blank gives "新对话". */
export function cleanTitle(title: string): string {
  return [...title.trim()].slice(0, RENAME_MAX).join('') || NEW_CHAT_TITLE
}

export interface ItemChange {
  title?: string
  model?: string
  pinned?: boolean
  createdAt?: number
}

/** The rebuilt index item of a chat, put first; `currentId` follows when the chat is open. */
export function updatedIndex(
  index: ChatIndex,
  chat: ChatDoc,
  change: ItemChange,
  fallbackModel: string,
  isOpen: boolean,
  now = Date.now(),
): ChatIndex {
  const present = index.items.find((i) => i.id === chat.id)
  const title =
    change.title ?? (present && present.title !== NEW_CHAT_TITLE ? present.title : derivedTitle(chat))
  const item: ChatIndexItem = {
    id: chat.id,
    title,
    model: change.model ?? (present ? present.model : fallbackModel),
    pinned: change.pinned ?? present?.pinned ?? false,
    createdAt: change.createdAt ?? present?.createdAt ?? now,
    updatedAt: now,
    messageCount: chat.messages.length,
  }
  return {
    version: 1,
    currentId: isOpen ? chat.id : index.currentId,
    items: [item, ...index.items.filter((i) => i.id !== chat.id)],
  }
}
