// What the chat store keeps outside Vue's reactivity: the live copies of chats with work under way,
// save timers, running answers and calls; and the store's reads and writes of its documents and its
// account check.

import { markRaw } from 'vue'
import { errorText, invokeCommand } from '../bridge'
import { requireVerifiedEmail } from '../account/gate'
import type { ChatDoc, InvokeRecord } from './types'

export interface CallHandle {
  chatId: string
  controller: AbortController
  taskId?: string
  resolver?: ((stepId: string, decision: 'approve' | 'reject') => void) | null
}

export interface Runtime {
  live: Map<string, ChatDoc>
  holds: Map<string, number>
  timers: Map<string, ReturnType<typeof setTimeout>>
  answers: Map<string, AbortController>
  turns: Map<string, number>
  calls: Map<string, CallHandle>
  waiters: Map<string, { chatId: string; messageId: string; turn: number; resolve: () => void }>
  removed: Set<string>
  running: Set<Promise<void>>
  unlisten: (() => void) | null
}

export function callKey(messageId: string, partIndex: number): string {
  return `${messageId}:${partIndex}`
}

export function asError(error: unknown): Error {
  return error instanceof Error ? error : new Error(errorText(error))
}

/** Answers and calls both need a verified account first. */
export async function checkAccount(): Promise<void> {
  try {
    await requireVerifiedEmail()
  } catch (error) {
    throw asError(error)
  }
}

export async function readDoc(fileName: string): Promise<unknown> {
  try {
    return await invokeCommand('read_data_json', { fileName })
  } catch {
    return null
  }
}

export async function writeDoc(fileName: string, value: unknown): Promise<void> {
  try {
    await invokeCommand('write_data_json', { fileName, value })
  } catch (error) {
    throw asError(error)
  }
}

export function invokeAt(chat: ChatDoc | null | undefined, messageId: string, partIndex: number): InvokeRecord | null {
  const part = chat?.messages.find((m) => m.id === messageId)?.parts[partIndex]
  return part?.type === 'invoke' ? part.invoke : null
}

export function createRuntime(): Runtime {
  return markRaw({
    live: new Map(),
    holds: new Map(),
    timers: new Map(),
    answers: new Map(),
    turns: new Map(),
    calls: new Map(),
    waiters: new Map(),
    removed: new Set(),
    running: new Set(),
    unlisten: null,
  }) as Runtime
}
