// The chat store: the chat list, the open chat and the chat settings, the streamed answers and the
// calls of rows and workflows. Answers and calls go on while another chat is open: a chat with
// work under way is held as a live copy, and every change lands on the freshest copy of its chat.
//
// The class names every operation on the state the page shows (chatState.ts); each concern lives
// in a module of its own below this one, whose functions take the state (the order is in
// chatState.ts). The store is the one module that knows them all.

import { reactive } from 'vue'
import { getAdapter, type Adapter } from '../adapters'
import { STOPPED_TEXT, type ItemChange } from './documents'
import type { InvokeIssue } from './tools'
import type { ChatChannel, ChatDoc, ChatPart, ChatToolsMode, InvokeInput, InvokeRecord } from './types'
import './graphCalls'
import { ChatState, type InvokePosition } from './chatState'
import * as list from './chatList'
import * as answer from './answerStream'
import * as calls from './chatCalls'
import { lastPathSegment as fileNameOf } from '../widgets/names'

export { SAVE_DELAY_MS } from './chatList'
export {
  MAX_CYCLES,
  NO_MODEL_TEXT,
  NO_STREAM_TEXT,
  NO_DEEPSEEK_KEY_TEXT,
  NOT_ON_DEEPSEEK_TEXT,
  CYCLES_DONE_TEXT,
  applyEvent,
} from './answerStream'
export { CANCELLED_TEXT } from './chatCalls'
export type { InvokeSources, InvokePrompt, InvokePosition } from './chatState'

export interface ChatStoreOptions {
  /** The adapter of a protocol kind (tests give a fake one). */
  adapterFor?: (kind: string) => Adapter
}

export class ChatStore extends ChatState {
  constructor(options: ChatStoreOptions = {}) {
    // The list and the calls make the answer loop act through these, not through imports.
    super(options.adapterFor ?? getAdapter, {
      wake: answer.wake,
      raiseTurn: answer.raiseTurn,
      rebuildLastBuild: answer.rebuildLastBuild,
    })
  }

  // -------------------------------------------------------------------------
  // The list and documents (chatList.ts), the streamed answer (answerStream.ts), the calls (chatCalls.ts)

  /** The freshest copy of a chat: its live copy, else the open chat; null when neither. */
  fresh(id: string): ChatDoc | null {
    return list.fresh(this, id)
  }

  /** Writes the chat at once, in place of a scheduled write. */
  saveNow(id: string): Promise<void> {
    return list.saveNow(this, id)
  }

  /** Rebuilds the chat's index item, puts it first and writes the index. */
  touchIndex(chat: ChatDoc, change: ItemChange = {}): Promise<void> {
    return list.touchIndex(this, chat, change)
  }

  boot(): Promise<void> {
    return list.boot(this)
  }

  createChat(modelId?: string): Promise<ChatDoc> {
    return list.createChat(this, modelId)
  }

  openChat(id: string): Promise<void> {
    return list.openChat(this, id)
  }

  setCurrent(chat: ChatDoc | null): Promise<void> {
    return list.setCurrent(this, chat)
  }

  renameChat(id: string, title: string): Promise<void> {
    return list.renameChat(this, id, title)
  }

  pinChat(id: string): Promise<void> {
    return list.pinChat(this, id)
  }

  removeChat(id: string): Promise<void> {
    return list.removeChat(this, id)
  }

  /** Image paths of the chat that lie in its data folder's chat-files. */
  chatOwnFiles(chat: ChatDoc, dataDir: string): string[] {
    return list.chatOwnFiles(this, chat, dataDir)
  }

  setModel(modelId: string): Promise<void> {
    return list.setModel(this, modelId)
  }

  setChatChannel(channel: ChatChannel): Promise<void> {
    return list.setChatChannel(this, channel)
  }

  setChatTools(mode: ChatToolsMode): Promise<void> {
    return list.setChatTools(this, mode)
  }

  clearContext(): Promise<void> {
    return list.clearContext(this)
  }

  /** The open chat's context as the next request would send it. */
  rebuildLastBuild(): void {
    answer.rebuildLastBuild(this)
  }

  send(parts: ChatPart[]): Promise<void> {
    return answer.send(this, parts)
  }

  stop(): void {
    answer.stop(this)
  }

  retry(messageId: string): Promise<void> {
    return answer.retry(this, messageId)
  }

  regenerate(): Promise<void> {
    return answer.regenerate(this)
  }

  editResend(messageId: string, parts: ChatPart[]): Promise<void> {
    return answer.editResend(this, messageId, parts)
  }

  /** Resolves when every answer running now has ended (for callers that must wait, like tests). */
  idle(): Promise<void> {
    return answer.idle(this)
  }

  issuesOf(call: InvokeRecord): InvokeIssue[] {
    return calls.issuesOf(this, call)
  }

  refreshInvokeSources(): Promise<void> {
    return calls.refreshInvokeSources(this)
  }

  hardReasonOf(call: InvokeRecord): string {
    return calls.hardReasonOf(this, call)
  }

  /** Records a call and, when its inputs allow, starts it as a queue task. */
  runInvoke(
    invoke: InvokeRecord | Omit<InvokeRecord, 'status' | 'origin' | 'startedAt'>,
    position?: InvokePosition,
    options: { fromAuto?: boolean; force?: boolean; chatId?: string } = {},
  ): Promise<void> {
    return calls.runInvoke(this, invoke, position, options)
  }

  confirmInvoke(messageId: string, partIndex: number): Promise<void> {
    return calls.confirmInvoke(this, messageId, partIndex)
  }

  confirmAllInvokes(messageId: string): Promise<void> {
    return calls.confirmAllInvokes(this, messageId)
  }

  skipInvoke(messageId: string, partIndex: number): Promise<void> {
    return calls.skipInvoke(this, messageId, partIndex)
  }

  skipAllInvokes(messageId: string): Promise<void> {
    return calls.skipAllInvokes(this, messageId)
  }

  cancelInvoke(messageId: string, partIndex?: number): void {
    calls.cancelInvoke(this, messageId, partIndex)
  }

  decidePause(messageId: string, partIndex: number, decision: 'approve' | 'reject'): void {
    calls.decidePause(this, messageId, partIndex, decision)
  }

  updateInvokeInput(messageId: string, partIndex: number, key: string, patch: { text?: string; images?: InvokeInput['images'] }): void {
    calls.updateInvokeInput(this, messageId, partIndex, key, patch)
  }

  dismissInvokePrompt(): void {
    calls.dismissInvokePrompt(this)
  }

  forceInvokePrompt(): Promise<void> {
    return calls.forceInvokePrompt(this)
  }

  /** For tests and shutdown: stops listening for catalog changes and forgets timers. */
  dispose(): void {
    this.rt.unlisten?.()
    this.rt.unlisten = null
    for (const timer of this.rt.timers.values()) clearTimeout(timer)
    this.rt.timers.clear()
  }
}

export { fileNameOf, STOPPED_TEXT }

let shared: ChatStore | null = null

/** The one store of the page, created on first use. */
export function useChatStore(): ChatStore {
  shared ??= reactive(new ChatStore()) as ChatStore
  return shared
}

export function createChatStore(options: ChatStoreOptions = {}): ChatStore {
  return reactive(new ChatStore(options)) as ChatStore
}
