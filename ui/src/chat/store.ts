// The chat store: the chat list, the open chat and the chat settings, the streamed answers and the
// calls of rows and workflows. Answers and calls go on while another chat is open: a chat with
// work under way is held as a live copy, and every change lands on the freshest copy of its chat.
//
// The class holds the state the page shows and names every operation; each concern lives in a
// module of its own, whose functions take the store:
//   chatList.ts      the list and documents: live copies, saving, the index, the chat settings
//   answerStream.ts  the streamed answer: turns, answer cycles, the context a request sends
//   chatCalls.ts     the calls of rows and workflows: sources, checks, queue tasks, decisions
//   chatRuntime.ts   what the store keeps outside reactivity, and its document reads and writes

import { reactive } from 'vue'
import { getAdapter, type Adapter } from '../adapters'
import { chatModels, modelAllowedOnChannel, type ModelCatalog, type ModelEntry, type PromptStyle } from '../catalog'
import { STOPPED_TEXT, type ItemChange } from './documents'
import type { InvokeIssue } from './tools'
import type {
  ChatChannel,
  ChatDoc,
  ChatIndex,
  ChatPart,
  ChatToolsMode,
  InvokeInput,
  InvokeRecord,
  LastBuild,
} from './types'
import './graphCalls'
import * as list from './chatList'
import * as answer from './answerStream'
import * as calls from './chatCalls'
import { createRuntime, type Runtime } from './chatRuntime'
import { lastPathSegment as fileNameOf } from '../widgets/names'
import type { InvokePosition, InvokePrompt, InvokeSources } from './chatCalls'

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
export type { InvokeSources, InvokePrompt, InvokePosition } from './chatCalls'

export interface ChatStoreOptions {
  /** The adapter of a protocol kind (tests give a fake one). */
  adapterFor?: (kind: string) => Adapter
}

export class ChatStore {
  index: ChatIndex = { version: 1, currentId: null, items: [] }
  current: ChatDoc | null = null
  catalog: ModelCatalog | null = null
  styles: PromptStyle[] = []
  ready = false
  thinking = true
  chatTools: ChatToolsMode = 'confirm'
  chatChannel: ChatChannel = 'relay'
  lastBuild: LastBuild | null = null
  invokeSources: InvokeSources | null = null
  invokePrompt: InvokePrompt | null = null

  /** For the store's own modules only: the state outside reactivity. */
  readonly rt: Runtime
  /** For the store's own modules only. */
  readonly adapterFor: (kind: string) => Adapter

  constructor(options: ChatStoreOptions = {}) {
    this.adapterFor = options.adapterFor ?? getAdapter
    this.rt = createRuntime()
  }

  // -------------------------------------------------------------------------
  // Derived values

  get models(): ModelEntry[] {
    return this.catalog ? chatModels(this.catalog) : []
  }

  get meta() {
    const id = this.current?.id
    return id ? this.index.items.find((i) => i.id === id) : undefined
  }

  get currentModel(): ModelEntry | undefined {
    const id = this.meta?.model
    return (id ? this.models.find((m) => m.id === id) : undefined) ?? this.models[0]
  }

  get streaming(): boolean {
    return this.current?.messages.some((m) => m.status === 'streaming') ?? false
  }

  get invoking(): boolean {
    return (
      this.current?.messages.some((m) => m.parts.some((p) => p.type === 'invoke' && p.invoke.status === 'running')) ?? false
    )
  }

  get canChat(): boolean {
    return this.models.some((m) => modelAllowedOnChannel(m, this.chatChannel))
  }

  /** The model that answers in a chat: its item's model, else the open chat's. */
  modelOfChat(id: string): ModelEntry | undefined {
    const modelId = this.index.items.find((i) => i.id === id)?.model
    return (modelId ? this.models.find((m) => m.id === modelId) : undefined) ?? this.currentModel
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
