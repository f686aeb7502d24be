// The chat store: the chat list, the open chat and the chat settings, the streamed answers and the
// calls of rows and workflows. Answers and calls go on while another chat is open: a chat with
// work under way is held as a live copy, and every change lands on the freshest copy of its chat.

import { markRaw, reactive } from 'vue'
import { errorText, invokeCommand, readAppDataFile } from '../bridge'
import { getAdapter, type Adapter, type StreamEvent } from '../adapters'
import {
  chatModels,
  loadCatalog,
  modelAllowedOnChannel,
  modelTitle,
  onCatalogChanged,
  type ModelCatalog,
  type ModelEntry,
  type PromptStyle,
} from '../catalog'
import { loadAppearance, updateAppearance } from '../appearance/appearance'
import { requireVerifiedEmail } from '../account/gate'
import { isFinalStatus, officialDeepSeekModel, requireRelayChannel, taskQueue } from '../relay-client'
import { getDirectChannel } from '../relay/channels'
import { loadTasksDocument, normalizeTasks, type GridRow } from '../grid'
import { loadUserStyles } from '../prompt-styles'
import {
  buildContext,
  contextWindowOf,
  loadImages,
  systemPrompt,
  type ContextBuild,
} from './context'
import {
  CHAT_FILES_DIR,
  INDEX_FILE,
  STOPPED_TEXT,
  chatFile,
  chatId,
  cleanTitle,
  emptyChat,
  readChat,
  readIndex,
  repairChat,
  updatedIndex,
  type ItemChange,
} from './documents'
import { runRowCall } from './invoke'
import {
  buildToolList,
  checkRecord,
  checkRowCall,
  completeSource,
  parseToolCall,
  rowSource,
  toolSpecs,
  SOURCE_GONE_TEXT,
  type InvokeIssue,
  type InvokeSource,
  type ToolList,
} from './tools'
import type {
  ChatChannel,
  ChatDoc,
  ChatIndex,
  ChatMsg,
  ChatPart,
  ChatToolsMode,
  ImageRef,
  InvokeInput,
  InvokeRecord,
  InvokeResult,
  InvokeStep,
  LastBuild,
  ToolCallRecord,
} from './types'
import { workflowCalls, type WorkflowContext } from './workflows'
import './graphCalls'
import { chatImageSaver } from './invoke'

export const SAVE_DELAY_MS = 1000
export const MAX_CYCLES = 6
export const NO_MODEL_TEXT = '清单里没有可对话的模型'
export const NO_STREAM_TEXT = '该模型还不能流式对话'
export const NO_DEEPSEEK_KEY_TEXT = '请先在「账号 › DeepSeek 官方」保存 Key'
export const NOT_ON_DEEPSEEK_TEXT = '这个型号还不能走 DeepSeek 官方'
export const CYCLES_DONE_TEXT = '已连续调用 6 轮，先停一下；继续说话我再接着做'
export const CANCELLED_TEXT = '已取消'

export interface InvokeSources {
  rows: InvokeSource[]
  graphs: InvokeSource[]
  ctx: WorkflowContext
}

export interface InvokePrompt {
  messageId: string
  partIndex: number
  reasons: string[]
}

export interface InvokePosition {
  messageId: string
  partIndex: number
}

export interface ChatStoreOptions {
  /** The adapter of a protocol kind (tests give a fake one). */
  adapterFor?: (kind: string) => Adapter
}

interface CallHandle {
  chatId: string
  controller: AbortController
  taskId?: string
  resolver?: ((stepId: string, decision: 'approve' | 'reject') => void) | null
}

interface Runtime {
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

function callKey(messageId: string, partIndex: number): string {
  return `${messageId}:${partIndex}`
}

function asError(error: unknown): Error {
  return error instanceof Error ? error : new Error(errorText(error))
}

async function readDoc(fileName: string): Promise<unknown> {
  try {
    return await invokeCommand('read_data_json', { fileName })
  } catch {
    return null
  }
}

async function writeDoc(fileName: string, value: unknown): Promise<void> {
  try {
    await invokeCommand('write_data_json', { fileName, value })
  } catch (error) {
    throw asError(error)
  }
}

function invokeAt(chat: ChatDoc | null | undefined, messageId: string, partIndex: number): InvokeRecord | null {
  const part = chat?.messages.find((m) => m.id === messageId)?.parts[partIndex]
  return part?.type === 'invoke' ? part.invoke : null
}

function fileNameOf(path: string): string {
  const parts = path.split(/[\\/]/)
  return parts[parts.length - 1] ?? ''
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

  private readonly rt: Runtime
  private readonly adapterFor: (kind: string) => Adapter

  constructor(options: ChatStoreOptions = {}) {
    this.adapterFor = options.adapterFor ?? getAdapter
    this.rt = markRaw({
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
  // Live copies and saving

  /** The freshest copy of a chat: its live copy, else the open chat; null when neither. */
  fresh(id: string): ChatDoc | null {
    if (this.rt.removed.has(id)) return null
    const live = this.rt.live.get(id)
    if (live) return live
    return this.current?.id === id ? this.current : null
  }

  private hold(id: string, given?: ChatDoc): void {
    const count = this.rt.holds.get(id) ?? 0
    this.rt.holds.set(id, count + 1)
    if (count === 0) {
      const copy = this.current?.id === id ? this.current : (this.rt.live.get(id) ?? given)
      if (copy) this.rt.live.set(id, reactive(copy) as ChatDoc)
    }
  }

  private release(id: string): void {
    const count = (this.rt.holds.get(id) ?? 0) - 1
    if (count > 0) {
      this.rt.holds.set(id, count)
      return
    }
    this.rt.holds.delete(id)
    this.rt.live.delete(id)
  }

  private scheduleSave(id: string): void {
    if (this.rt.timers.has(id)) return
    this.rt.timers.set(
      id,
      setTimeout(() => {
        this.rt.timers.delete(id)
        const chat = this.fresh(id)
        if (chat) writeDoc(chatFile(id), chat).catch(() => {})
      }, SAVE_DELAY_MS),
    )
  }

  /** Writes the chat at once, in place of a scheduled write. */
  async saveNow(id: string): Promise<void> {
    const timer = this.rt.timers.get(id)
    if (timer !== undefined) clearTimeout(timer)
    this.rt.timers.delete(id)
    const chat = this.fresh(id)
    if (chat) await writeDoc(chatFile(id), chat)
  }

  private saveQuietly(id: string): void {
    this.saveNow(id).catch(() => {})
  }

  private async writeIndex(): Promise<void> {
    await writeDoc(INDEX_FILE, this.index)
  }

  /** Rebuilds the chat's index item, puts it first and writes the index. */
  async touchIndex(chat: ChatDoc, change: ItemChange = {}): Promise<void> {
    if (this.rt.removed.has(chat.id)) return
    this.index = updatedIndex(this.index, chat, change, this.currentModel?.id ?? '', this.current?.id === chat.id)
    await this.writeIndex()
  }

  // -------------------------------------------------------------------------
  // Documents

  async boot(): Promise<void> {
    await this.loadCatalogAndSettings()
    const first = readIndex(await readDoc(INDEX_FILE))
    for (const item of first.items) {
      const chat = readChat(await readDoc(chatFile(item.id)), item.id)
      if (repairChat(chat)) await writeDoc(chatFile(item.id), chat).catch(() => {})
    }
    this.index = readIndex(await readDoc(INDEX_FILE))
    const openId = this.index.currentId
    this.current = openId ? (reactive(readChat(await readDoc(chatFile(openId)), openId)) as ChatDoc) : null
    const meta = this.meta
    if (this.current && meta && !meta.model && this.currentModel) {
      meta.model = this.currentModel.id
      await this.writeIndex().catch(() => {})
    }
    await this.alignDeepSeek()
    this.rebuildLastBuild()
    this.ready = true
    if (!this.rt.unlisten) {
      this.rt.unlisten = onCatalogChanged(() => {
        void this.loadCatalogAndSettings(false).then(() => this.alignDeepSeek())
      })
    }
  }

  private async loadCatalogAndSettings(settings = true): Promise<void> {
    try {
      this.catalog = (await loadCatalog()).catalog
    } catch {
      this.catalog = { version: 1, models: [], styles: [] }
    }
    if (!settings) return
    const appearance = await loadAppearance()
    this.chatTools = appearance.chatTools
    this.chatChannel = appearance.chatChannel
  }

  private async alignDeepSeek(): Promise<void> {
    if (this.chatChannel !== 'deepseek' || this.currentModel?.vendor === 'deepseek' || !this.current) return
    const model = this.models.find((m) => m.vendor === 'deepseek')
    if (model) await this.touchIndex(this.current, { model: model.id }).catch(() => {})
  }

  async createChat(modelId?: string): Promise<ChatDoc> {
    const id = chatId('chat')
    const chat = reactive(emptyChat(id)) as ChatDoc
    const model =
      modelId ??
      (this.chatChannel === 'deepseek' ? this.models.find((m) => m.vendor === 'deepseek')?.id : undefined) ??
      this.currentModel?.id ??
      ''
    await writeDoc(chatFile(id), chat)
    const now = Date.now()
    this.index = {
      version: 1,
      currentId: id,
      items: [{ id, title: '新对话', model, pinned: false, createdAt: now, updatedAt: now, messageCount: 0 }, ...this.index.items],
    }
    this.current = chat
    this.lastBuild = null
    await this.writeIndex()
    return chat
  }

  async openChat(id: string): Promise<void> {
    const chat = this.rt.live.get(id) ?? (reactive(readChat(await readDoc(chatFile(id)), id)) as ChatDoc)
    await this.setCurrent(chat)
  }

  async setCurrent(chat: ChatDoc | null): Promise<void> {
    this.current = chat ? (reactive(chat) as ChatDoc) : null
    this.index = { ...this.index, currentId: chat?.id ?? null }
    this.rebuildLastBuild()
    await this.writeIndex()
  }

  async renameChat(id: string, title: string): Promise<void> {
    this.index = {
      ...this.index,
      items: this.index.items.map((i) => (i.id === id ? { ...i, title: cleanTitle(title), updatedAt: Date.now() } : i)),
    }
    await this.writeIndex()
  }

  async pinChat(id: string): Promise<void> {
    this.index = {
      ...this.index,
      items: this.index.items.map((i) => (i.id === id ? { ...i, pinned: !i.pinned, updatedAt: Date.now() } : i)),
    }
    await this.writeIndex()
  }

  async removeChat(id: string): Promise<void> {
    this.rt.answers.get(id)?.abort()
    this.raiseTurn(id)
    const wasOpen = this.current?.id === id
    const chat = this.rt.live.get(id) ?? (wasOpen ? this.current : readChat(await readDoc(chatFile(id)), id))
    this.rt.live.delete(id)
    this.rt.removed.add(id)
    const timer = this.rt.timers.get(id)
    if (timer !== undefined) clearTimeout(timer)
    this.rt.timers.delete(id)
    this.wake(id)
    let dataDir = ''
    try {
      const paths = await invokeCommand<{ dataDir?: string }>('get_catalog_paths')
      dataDir = (paths?.dataDir ?? '').replace(/[\\/]+$/, '')
    } catch {
      dataDir = ''
    }
    if (chat && dataDir) {
      // Only the chat's own files: call inputs may borrow images of rows and workflows, which
      // other documents still use.
      for (const path of this.chatOwnFiles(chat, dataDir)) {
        await invokeCommand('delete_app_data_file', { path }).catch(() => {})
      }
    }
    if (dataDir) {
      const sep = dataDir.includes('\\') ? '\\' : '/'
      await invokeCommand('delete_app_data_file', { path: [dataDir, 'chats', `${id}.json`].join(sep) }).catch(() => {})
    }
    this.index = {
      version: 1,
      currentId: this.index.currentId === id ? null : this.index.currentId,
      items: this.index.items.filter((i) => i.id !== id),
    }
    if (wasOpen) {
      this.current = null
      this.lastBuild = null
    }
    await this.writeIndex()
  }

  /** Image paths of the chat that lie in its data folder's chat-files. */
  chatOwnFiles(chat: ChatDoc, dataDir: string): string[] {
    const folder = `${dataDir}/${CHAT_FILES_DIR}/`
    const paths = new Set<string>()
    const add = (path: string | undefined) => {
      if (typeof path !== 'string') return
      const normal = path.replace(/\\/g, '/')
      const rest = normal.startsWith(folder.replace(/\\/g, '/')) ? normal.slice(folder.length) : null
      if (rest && !rest.split('/').includes('..') && rest !== '') paths.add(path)
    }
    for (const msg of chat.messages) {
      for (const part of msg.parts) {
        if (part.type === 'image') add(part.path)
        else if (part.type === 'invoke') {
          for (const image of part.invoke.result?.images ?? []) add(image.path)
          for (const input of part.invoke.inputs ?? []) for (const image of input.images ?? []) add(image.path)
        }
      }
    }
    return [...paths]
  }

  async setModel(modelId: string): Promise<void> {
    const model = this.models.find((m) => m.id === modelId)
    if (model && !modelAllowedOnChannel(model, this.chatChannel)) return
    if (!this.current) {
      await this.createChat(modelId)
      return
    }
    await this.touchIndex(this.current, { model: modelId })
    this.rebuildLastBuild()
  }

  async setChatChannel(channel: ChatChannel): Promise<void> {
    this.chatChannel = channel
    await this.alignDeepSeek()
    await updateAppearance(() => ({ chatChannel: channel }))
  }

  async setChatTools(mode: ChatToolsMode): Promise<void> {
    this.chatTools = mode
    await updateAppearance(() => ({ chatTools: mode }))
    this.rebuildLastBuild()
  }

  async clearContext(): Promise<void> {
    const chat = this.current
    const last = chat?.messages.at(-1)
    if (!chat || !last || chat.contextBreaks.includes(last.id)) return
    chat.contextBreaks.push(last.id)
    await this.saveNow(chat.id)
  }

  // -------------------------------------------------------------------------
  // Context

  private toolList(): ToolList | null {
    if (this.chatTools === 'off' || !this.invokeSources) return null
    const list = buildToolList(this.invokeSources.rows, this.invokeSources.graphs)
    return list.tools.length > 0 ? list : null
  }

  private buildFor(chat: ChatDoc, answerId: string | null, model: ModelEntry | undefined, list: ToolList | null): ContextBuild {
    const toolsOn = list !== null
    const system = systemPrompt({
      now: new Date(),
      modelLabel: model ? modelTitle(model) : '',
      toolsOn,
      tools: (list?.tools ?? []).map((t) => ({
        name: t.name,
        kind: t.source.kind,
        sourceName: t.source.name,
        groupName: t.source.groupName,
      })),
      cut: list?.cut ?? false,
    })
    return buildContext({
      system,
      messages: chat.messages.filter((m) => m.id !== answerId && m.status !== 'streaming'),
      contextBreaks: chat.contextBreaks,
      contextWindow: contextWindowOf(model),
      tools: toolsOn ? toolSpecs(list) : null,
    })
  }

  private setLastBuild(build: ContextBuild, model: ModelEntry | undefined): void {
    this.lastBuild = {
      estimatedTokens: build.estimatedTokens,
      droppedCount: build.droppedCount,
      contextWindow: contextWindowOf(model),
      imageRefs: build.imageRefs,
    }
  }

  /** The open chat's context as the next request would send it. */
  rebuildLastBuild(): void {
    const chat = this.current
    if (!chat) {
      this.lastBuild = null
      return
    }
    const model = this.modelOfChat(chat.id)
    this.setLastBuild(this.buildFor(chat, null, model, this.toolList()), model)
  }

  // -------------------------------------------------------------------------
  // Conversation

  private turnOf(id: string): number {
    return this.rt.turns.get(id) ?? 0
  }

  private raiseTurn(id: string): number {
    const next = this.turnOf(id) + 1
    this.rt.turns.set(id, next)
    this.wake(id)
    return next
  }

  private async checkAccount(): Promise<void> {
    try {
      await requireVerifiedEmail()
    } catch (error) {
      throw asError(error)
    }
  }

  async send(parts: ChatPart[]): Promise<void> {
    if (this.streaming) return
    if (!this.canChat) throw new Error(NO_MODEL_TEXT)
    await this.checkAccount()
    const chat = this.current ?? (await this.createChat())
    const turn = this.raiseTurn(chat.id)
    this.cancelPending(chat.id)
    const now = Date.now()
    const answer: ChatMsg = { id: chatId('msg', now), role: 'assistant', model: this.currentModel?.id ?? '', createdAt: now, status: 'streaming', parts: [] }
    chat.messages.push({ id: chatId('msg', now), role: 'user', createdAt: now, status: 'done', parts }, answer)
    await this.saveNow(chat.id)
    await this.touchIndex(chat)
    this.startTurn(chat.id, answer.id, turn)
  }

  stop(): void {
    const chat = this.current
    if (!chat) return
    this.raiseTurn(chat.id)
    this.rt.answers.get(chat.id)?.abort()
    for (const handle of this.rt.calls.values()) if (handle.chatId === chat.id) this.abortCall(handle)
    this.cancelPending(chat.id)
    const now = Date.now()
    let changed = false
    for (const msg of chat.messages) {
      if (msg.status === 'streaming') {
        msg.status = 'stopped'
        msg.finishedAt = now
        changed = true
      }
    }
    if (changed) this.saveQuietly(chat.id)
  }

  async retry(messageId: string): Promise<void> {
    const chat = this.current
    if (!chat || this.streaming) return
    const msg = chat.messages.find((m) => m.id === messageId)
    if (!msg) return
    msg.status = 'streaming'
    msg.parts = []
    delete msg.error
    delete msg.finishedAt
    // The answer's time counts from this new start, not from the question it first answered.
    msg.createdAt = Date.now()
    await this.saveNow(chat.id)
    const turn = this.raiseTurn(chat.id)
    this.startTurn(chat.id, msg.id, turn)
  }

  async regenerate(): Promise<void> {
    const last = this.current?.messages.filter((m) => m.role === 'assistant').at(-1)
    if (last) await this.retry(last.id)
  }

  async editResend(messageId: string, parts: ChatPart[]): Promise<void> {
    const chat = this.current
    if (!chat || this.streaming) return
    const at = chat.messages.findIndex((m) => m.id === messageId)
    if (at < 0) return
    const msg = chat.messages[at]!
    chat.messages.splice(at + 1)
    msg.parts = parts
    msg.status = 'done'
    delete msg.error
    const now = Date.now()
    const answer: ChatMsg = { id: chatId('msg', now), role: 'assistant', model: this.currentModel?.id ?? '', createdAt: now, status: 'streaming', parts: [] }
    chat.messages.push(answer)
    await this.saveNow(chat.id)
    await this.touchIndex(chat)
    const turn = this.raiseTurn(chat.id)
    this.startTurn(chat.id, answer.id, turn)
  }

  /** Resolves when every answer running now has ended (for callers that must wait, like tests). */
  async idle(): Promise<void> {
    while (this.rt.running.size > 0) await Promise.all([...this.rt.running])
  }

  private startTurn(id: string, answerId: string, turn: number): void {
    const run = this.runTurn(id, answerId, turn).finally(() => this.rt.running.delete(run))
    this.rt.running.add(run)
  }

  private async runTurn(id: string, firstAnswer: string, turn: number): Promise<void> {
    this.hold(id)
    try {
      let answerId: string | null = firstAnswer
      for (let cycle = 1; answerId !== null; cycle++) answerId = await this.runCycle(id, answerId, cycle, turn)
    } finally {
      this.release(id)
      const chat = id === this.current?.id ? this.current : null
      if (chat && !this.rt.removed.has(id)) {
        await this.touchIndex(chat).catch(() => {})
        this.rebuildLastBuild()
      } else if (!this.rt.removed.has(id)) {
        // The chat is not open: its item follows from the file.
        const stored = readChat(await readDoc(chatFile(id)), id)
        await this.touchIndex(stored).catch(() => {})
      }
    }
  }

  private message(id: string, messageId: string): ChatMsg | null {
    const chat = this.fresh(id)
    if (!chat) return null
    for (let i = chat.messages.length - 1; i >= 0; i--) if (chat.messages[i]!.id === messageId) return chat.messages[i]!
    return null
  }

  /** One answer cycle; answers the id of the next cycle's message, or null when the turn ends. */
  private async runCycle(id: string, answerId: string, cycle: number, turn: number): Promise<string | null> {
    const controller = new AbortController()
    this.rt.answers.set(id, controller)
    let firstReasoningAt: number | null = null
    let next: string | null = null
    const model = this.modelOfChat(id)
    const stale = () => controller.signal.aborted || this.turnOf(id) !== turn || this.rt.removed.has(id)
    try {
      if (!model) throw new Error(NO_MODEL_TEXT)
      const adapter = this.adapterFor(model.providerKind)
      if (!adapter.streamText) throw new Error(NO_STREAM_TEXT)
      await this.checkAccount()
      if (this.chatChannel === 'deepseek') {
        const key = await getDirectChannel('deepseek').catch(() => ({ hasApiKey: false }))
        if (!key.hasApiKey) throw new Error(NO_DEEPSEEK_KEY_TEXT)
      } else {
        await requireRelayChannel()
      }
      if (!this.invokeSources) await this.refreshInvokeSources()
      const chat = this.fresh(id)
      if (!chat) return null
      const list = this.toolList()
      const build = this.buildFor(chat, answerId, model, list)
      const imageRefs: ImageRef[] = build.imageRefs
      if (this.current?.id === id) this.setLastBuild(build, model)
      const messages = await loadImages(build.messages, readAppDataFile)
      let requestModel = model.id
      if (this.chatChannel === 'deepseek') {
        const official = officialDeepSeekModel(model.id)
        if (!official) throw new Error(NOT_ON_DEEPSEEK_TEXT)
        requestModel = official
      }
      const request = {
        model: requestModel,
        messages,
        ...(model.thinking === true ? { thinking: this.thinking } : {}),
        ...(list ? { tools: toolSpecs(list) } : {}),
      }
      const calls = new Map<number, { id: string; name: string; arguments: string; thoughtSignature?: string }>()
      const stream = adapter.streamText(request, {
        signal: controller.signal,
        ...(this.chatChannel === 'deepseek' ? { channel: 'deepseek' } : {}),
      })
      for await (const event of stream) {
        if (stale()) break
        const msg = this.message(id, answerId)
        if (!msg) break
        if (event.type === 'reasoning' && firstReasoningAt === null) firstReasoningAt = Date.now()
        applyEvent(msg, event, calls)
        this.scheduleSave(id)
      }
      const msg = this.message(id, answerId)
      if (!msg) return null
      // The thinking time is known once the stream has ended.
      const thought = msg.parts[0]
      if (thought?.type === 'reasoning' && thought.durationMs === undefined && firstReasoningAt !== null) {
        thought.durationMs = Date.now() - firstReasoningAt
      }
      if (stale()) {
        msg.status = 'stopped'
        msg.finishedAt = Date.now()
        msg.model = model.id
        return null
      }
      const toolCalls: ToolCallRecord[] = [...calls.entries()]
        .sort((a, b) => a[0] - b[0])
        .map(([, c]) => {
          const call: ToolCallRecord = { id: c.id || chatId('call'), name: c.name, arguments: c.arguments }
          if (c.thoughtSignature) call.thoughtSignature = c.thoughtSignature
          return call
        })
      const invokes: ChatPart[] = list
        ? toolCalls.map((call) => ({ type: 'invoke' as const, invoke: this.recordOfToolCall(call, list, imageRefs) }))
        : []
      msg.status = 'done'
      msg.finishedAt = Date.now()
      msg.model = model.id
      if (toolCalls.length > 0) msg.toolCalls = toolCalls
      else delete msg.toolCalls
      const firstInvoke = msg.parts.length
      msg.parts.push(...invokes)
      if (invokes.length === 0) return null
      await this.saveNow(id).catch(() => {})
      if (this.chatTools === 'auto') {
        invokes.forEach((part, i) => {
          const call = (part as { invoke: InvokeRecord }).invoke
          if (call.status === 'pending' && !call.invalid) {
            this.runInvoke(call, { messageId: answerId, partIndex: firstInvoke + i }, { fromAuto: true, chatId: id }).catch(() => {})
          }
        })
      }
      await this.waitForCalls(id, answerId)
      if (this.turnOf(id) !== turn || this.rt.removed.has(id)) return null
      const done = this.message(id, answerId)
      if (!done) return null
      if (cycle >= MAX_CYCLES) {
        done.parts.push({ type: 'text', text: CYCLES_DONE_TEXT })
        return null
      }
      const follow: ChatMsg = { id: chatId('msg'), role: 'assistant', model: done.model, createdAt: Date.now(), status: 'streaming', parts: [] }
      this.fresh(id)?.messages.push(follow)
      next = follow.id
      return next
    } catch (error) {
      const msg = this.message(id, answerId)
      if (msg) {
        if (controller.signal.aborted) {
          msg.status = 'stopped'
          delete msg.error
        } else {
          msg.status = 'error'
          msg.error = errorText(error)
        }
        msg.finishedAt = Date.now()
        if (model) msg.model = model.id
      }
      return null
    } finally {
      const msg = this.message(id, answerId)
      const reasoning = msg?.parts[0]
      if (reasoning?.type === 'reasoning' && reasoning.durationMs === undefined && firstReasoningAt !== null) {
        reasoning.durationMs = Date.now() - firstReasoningAt
      }
      if (this.rt.answers.get(id) === controller) this.rt.answers.delete(id)
      if (!this.rt.removed.has(id)) await this.saveNow(id).catch(() => {})
    }
  }

  private recordOfToolCall(call: ToolCallRecord, list: ToolList, imageRefs: ImageRef[]): InvokeRecord {
    const tool = list.tools.find((t) => t.name === call.name)
    const parsed = parseToolCall(call.name, call.arguments, list.tools, imageRefs)
    const record: InvokeRecord = {
      kind: tool?.source.kind ?? (call.name.startsWith('graph_') ? 'graph' : 'task-row'),
      sourceId: tool?.source.id ?? '',
      sourceName: tool?.source.name ?? call.name,
      inputs: parsed.inputs,
      status: 'pending',
      origin: 'model',
      toolCallId: call.id,
      startedAt: Date.now(),
    }
    if (parsed.invalid.length > 0) record.invalid = parsed.invalid
    const issues = this.issuesOf(record)
    const hard = issues.filter((i) => i.level === 'hard')
    if (this.chatTools === 'auto' && hard.length > 0) {
      failInvalid(record, hard)
      return record
    }
    const soft = issues.filter((i) => i.level === 'soft').map(({ key, reason }) => ({ key, reason }))
    if (soft.length > 0) record.invalid = soft
    else delete record.invalid
    return record
  }

  private waitForCalls(id: string, messageId: string): Promise<void> {
    return new Promise((resolve) => {
      const key = `${id}\n${messageId}`
      this.rt.waiters.set(key, { chatId: id, messageId, turn: this.turnOf(id), resolve })
      this.wake(id)
    })
  }

  /** Lets every answer cycle of the chat go on whose message's model calls are all final (or whose turn is over). */
  private wake(id: string): void {
    for (const [key, waiter] of [...this.rt.waiters]) {
      if (waiter.chatId !== id) continue
      const msg = this.message(id, waiter.messageId)
      const open = msg?.parts.some(
        (p) => p.type === 'invoke' && p.invoke.origin === 'model' && (p.invoke.status === 'pending' || p.invoke.status === 'running'),
      )
      if (msg && open && this.turnOf(id) === waiter.turn) continue
      this.rt.waiters.delete(key)
      waiter.resolve()
    }
  }

  // -------------------------------------------------------------------------
  // Calls

  private sourceOf(call: Pick<InvokeRecord, 'kind' | 'sourceId'>): InvokeSource | undefined {
    const list = call.kind === 'graph' ? this.invokeSources?.graphs : this.invokeSources?.rows
    return list?.find((s) => s.id === call.sourceId)
  }

  private checkSource = (source: InvokeSource, inputs: InvokeInput[]): InvokeIssue[] => {
    const ctx = this.invokeSources?.ctx
    if (source.kind === 'task-row') return checkRowCall(source.row!, inputs, ctx?.catalog ?? this.catalog!, ctx?.styles ?? [])
    const engine = workflowCalls()
    return engine && ctx ? engine.check(source, inputs, ctx) : [{ level: 'hard', key: '*', reason: SOURCE_GONE_TEXT }]
  }

  issuesOf(call: InvokeRecord): InvokeIssue[] {
    return checkRecord(call, this.sourceOf(call), this.checkSource)
  }

  async refreshInvokeSources(): Promise<void> {
    let catalog: ModelCatalog
    try {
      catalog = (await loadCatalog()).catalog
    } catch {
      catalog = this.catalog ?? { version: 1, models: [], styles: [] }
    }
    let styles: PromptStyle[] = []
    try {
      styles = await loadUserStyles()
    } catch {
      styles = []
    }
    if (styles.length === 0) styles = catalog.styles
    const grid = normalizeTasks(await loadTasksDocument(), catalog)
    let webhooks: unknown[] = []
    try {
      const answer = await invokeCommand<unknown>('list_webhooks')
      webhooks = Array.isArray(answer) ? answer : []
    } catch {
      webhooks = []
    }
    const allRows: GridRow[] = grid.rows
    const ctx: WorkflowContext = { catalog, styles, rows: allRows, webhooks }
    const groupName = (groupId: string) => grid.groups.find((g) => g.id === groupId)?.name ?? ''
    const rows = allRows.map((row) => rowSource(row, groupName(row.groupId), catalog, styles))
    let graphs: InvokeSource[] = []
    const engine = workflowCalls()
    if (engine) {
      try {
        graphs = (await engine.loadSources(ctx)).map((s) => completeSource(s, (src, inputs) => engine.check(src, inputs, ctx)))
      } catch {
        graphs = []
      }
    }
    this.styles = styles
    this.invokeSources = markRaw({ rows, graphs, ctx }) as InvokeSources
  }

  hardReasonOf(call: InvokeRecord): string {
    if (!this.invokeSources) return ''
    return this.issuesOf(call)
      .filter((i) => i.level === 'hard')
      .map((i) => i.reason)
      .join('；')
  }

  /** Records a call and, when its inputs allow, starts it as a queue task. */
  async runInvoke(
    invoke: InvokeRecord | Omit<InvokeRecord, 'status' | 'origin' | 'startedAt'>,
    position?: InvokePosition,
    options: { fromAuto?: boolean; force?: boolean; chatId?: string } = {},
  ): Promise<void> {
    await this.checkAccount()
    await requireRelayChannel()
    let id = options.chatId ?? this.current?.id
    if (!id) id = (await this.createChat()).id
    if (!this.invokeSources) await this.refreshInvokeSources()
    const chat = this.fresh(id)
    if (!chat) return
    const record: InvokeRecord = {
      status: 'pending',
      startedAt: Date.now(),
      ...toPlain(invoke),
      origin: (invoke as InvokeRecord).origin ?? (position ? 'model' : 'user'),
    } as InvokeRecord
    const issues = this.issuesOf(record)
    const hard = issues.filter((i) => i.level === 'hard')
    const soft = issues.filter((i) => i.level === 'soft').map(({ key, reason }) => ({ key, reason }))

    let at: InvokePosition
    const put = async (value: InvokeRecord) => {
      const target = this.fresh(id)
      if (!target) return
      if (!position) {
        const msg: ChatMsg = { id: chatId('msg'), role: 'user', createdAt: Date.now(), status: 'done', parts: [{ type: 'invoke', invoke: value }] }
        target.messages.push(msg)
        position = { messageId: msg.id, partIndex: 0 }
        await this.saveNow(id)
        await this.touchIndex(target)
      } else {
        const msg = target.messages.find((m) => m.id === position!.messageId)
        const part = msg?.parts[position.partIndex]
        if (part?.type === 'invoke') part.invoke = value
        await this.saveNow(id)
      }
    }

    if (hard.length > 0) {
      if (options.fromAuto) {
        failInvalid(record, hard)
        await put(record)
        this.wake(id)
      } else {
        record.status = 'pending'
        if (soft.length > 0) record.invalid = soft
        else delete record.invalid
        await put(record)
      }
      return
    }
    if (soft.length > 0 && !options.force) {
      record.status = 'pending'
      record.invalid = soft
      await put(record)
      at = position!
      if (!options.fromAuto) this.invokePrompt = { messageId: at.messageId, partIndex: at.partIndex, reasons: soft.map((s) => s.reason) }
      return
    }
    record.status = 'running'
    record.startedAt = Date.now()
    delete record.invalid
    delete record.error
    delete record.progress
    delete record.finishedAt
    delete record.result
    delete record.steps
    await put(record)
    at = position!
    if (this.invokePrompt && this.invokePrompt.messageId === at.messageId && this.invokePrompt.partIndex === at.partIndex) {
      this.invokePrompt = null
    }
    this.hold(id)
    this.startCall(id, at, record)
  }

  private changeCall(id: string, at: InvokePosition, change: (call: InvokeRecord) => void): void {
    const call = invokeAt(this.fresh(id), at.messageId, at.partIndex)
    if (call) change(call)
  }

  private startCall(id: string, at: InvokePosition, record: InvokeRecord): void {
    const key = callKey(at.messageId, at.partIndex)
    const handle: CallHandle = { chatId: id, controller: new AbortController() }
    this.rt.calls.set(key, handle)
    const source = () => this.sourceOf(record)
    let result: InvokeResult | null = null
    const steps = (list: InvokeStep[], progress: string) =>
      this.changeCall(id, at, (call) => {
        call.steps = list
        if (progress) call.progress = progress
        else delete call.progress
        this.scheduleSave(id)
      })
    const title = `对话调用 · ${record.sourceName}`
    const taskId = taskQueue.enqueue({
      kind: 'workflow',
      title,
      // A workflow's own AI nodes queue too: its task gives its slot back while it runs.
      runsInnerTasks: record.kind === 'graph',
      run: async (signal) => {
        const both = anySignal(signal, handle.controller.signal)
        if (both.aborted) throw new Error(CANCELLED_TEXT)
        // A retried attempt starts from a running record again.
        this.changeCall(id, at, (call) => {
          call.status = 'running'
          delete call.error
        })
        const src = source()
        if (!src) throw Object.assign(new Error(SOURCE_GONE_TEXT), { noRetry: true })
        const ctx = this.invokeSources!.ctx
        if (src.kind === 'task-row') {
          result = await runRowCall(src.row!, record.inputs, { catalog: ctx.catalog, styles: ctx.styles, signal: both, onSteps: steps })
        } else {
          const engine = workflowCalls()
          if (!engine) throw Object.assign(new Error(SOURCE_GONE_TEXT), { noRetry: true })
          result = await engine.run(src, record.inputs, ctx, {
            signal: both,
            saveImage: chatImageSaver(src.name || '对话画布'),
            onSteps: steps,
            onPauseResolver: (resolve) => {
              handle.resolver = resolve
            },
          })
        }
      },
    })
    handle.taskId = taskId
    // Only the task's final outcome ends the call: an attempt the queue retries leaves it running.
    const unsubscribe = taskQueue.subscribe((tasks) => {
      const task = tasks.find((t) => t.id === taskId)
      if (!task || !isFinalStatus(task.status)) return
      queueMicrotask(() => unsubscribe())
      if (this.rt.calls.get(key) !== handle) return
      this.rt.calls.delete(key)
      this.finishCall(id, at, task.status === 'succeeded' ? result : null, task.status, task.error ?? '', handle)
    })
  }

  private finishCall(
    id: string,
    at: InvokePosition,
    result: InvokeResult | null,
    status: string,
    error: string,
    handle: CallHandle,
  ): void {
    const now = Date.now()
    this.changeCall(id, at, (call) => {
      delete call.progress
      call.finishedAt = now
      if (status === 'succeeded' && result) {
        call.status = 'done'
        call.result = result
        delete call.steps
        delete call.error
        return
      }
      const cancelled = status === 'cancelled' || handle.controller.signal.aborted || error === CANCELLED_TEXT
      call.error = cancelled ? CANCELLED_TEXT : error || '未知错误'
      if (cancelled) {
        call.status = 'cancelled'
        return
      }
      call.status = 'error'
      call.steps = (call.steps ?? []).map((step) => {
        if (step.tone === 'error' && !step.detail) return { ...step, detail: call.error }
        if (step.tone === 'running' || step.tone === 'paused') return { ...step, tone: 'error', detail: step.detail || call.error }
        return step
      })
    })
    this.saveQuietly(id)
    this.wake(id)
    this.release(id)
  }

  private abortCall(handle: CallHandle): void {
    handle.controller.abort()
    if (handle.taskId) taskQueue.cancel(handle.taskId)
  }

  /** Every pending call of the chat becomes cancelled. */
  private cancelPending(id: string): void {
    const chat = this.fresh(id)
    if (!chat) return
    const now = Date.now()
    let changed = false
    for (const msg of chat.messages) {
      for (const part of msg.parts) {
        if (part.type === 'invoke' && part.invoke.status === 'pending') {
          part.invoke.status = 'cancelled'
          part.invoke.error = CANCELLED_TEXT
          part.invoke.finishedAt = now
          changed = true
        }
      }
    }
    if (this.invokePrompt && chat.messages.some((m) => m.id === this.invokePrompt!.messageId)) this.invokePrompt = null
    if (changed) this.saveQuietly(id)
    this.wake(id)
  }

  async confirmInvoke(messageId: string, partIndex: number): Promise<void> {
    const call = invokeAt(this.current, messageId, partIndex)
    if (call?.status !== 'pending') return
    await this.runInvoke(call, { messageId, partIndex })
  }

  async confirmAllInvokes(messageId: string): Promise<void> {
    const msg = this.current?.messages.find((m) => m.id === messageId)
    if (!msg) return
    for (let i = 0; i < msg.parts.length; i++) {
      const part = msg.parts[i]!
      if (part.type !== 'invoke' || part.invoke.status !== 'pending') continue
      await this.runInvoke(part.invoke, { messageId, partIndex: i })
      if (this.invokePrompt) return
    }
  }

  async skipInvoke(messageId: string, partIndex: number): Promise<void> {
    const chat = this.current
    const call = invokeAt(chat, messageId, partIndex)
    if (!chat || call?.status !== 'pending') return
    call.status = 'cancelled'
    call.finishedAt = Date.now()
    call.error = CANCELLED_TEXT
    if (this.invokePrompt?.messageId === messageId && this.invokePrompt.partIndex === partIndex) this.invokePrompt = null
    this.wake(chat.id)
    await this.saveNow(chat.id)
  }

  async skipAllInvokes(messageId: string): Promise<void> {
    const msg = this.current?.messages.find((m) => m.id === messageId)
    if (!msg) return
    for (let i = 0; i < msg.parts.length; i++) {
      const part = msg.parts[i]!
      if (part.type === 'invoke' && part.invoke.status === 'pending') await this.skipInvoke(messageId, i)
    }
  }

  cancelInvoke(messageId: string, partIndex?: number): void {
    if (this.invokePrompt?.messageId === messageId && (partIndex === undefined || this.invokePrompt.partIndex === partIndex)) {
      this.invokePrompt = null
    }
    for (const [key, handle] of this.rt.calls) {
      const [msgId, index] = key.split(':')
      if (msgId === messageId && (partIndex === undefined || Number(index) === partIndex)) this.abortCall(handle)
    }
  }

  decidePause(messageId: string, partIndex: number, decision: 'approve' | 'reject'): void {
    const call = invokeAt(this.current, messageId, partIndex)
    const step = call?.steps?.find((s) => s.tone === 'paused')
    const handle = this.rt.calls.get(callKey(messageId, partIndex))
    if (step && handle?.resolver) handle.resolver(step.id, decision)
  }

  updateInvokeInput(messageId: string, partIndex: number, key: string, patch: { text?: string; images?: InvokeInput['images'] }): void {
    const call = invokeAt(this.current, messageId, partIndex)
    if (!call || call.status !== 'pending') return
    if (call.invalid) {
      call.invalid = call.invalid.filter((i) => i.key !== key)
      if (call.invalid.length === 0) delete call.invalid
    }
    const input = call.inputs.find((i) => i.key === key)
    if (input) Object.assign(input, patch)
  }

  dismissInvokePrompt(): void {
    this.invokePrompt = null
  }

  async forceInvokePrompt(): Promise<void> {
    const prompt = this.invokePrompt
    this.invokePrompt = null
    if (!prompt) return
    const call = invokeAt(this.current, prompt.messageId, prompt.partIndex)
    if (call?.status !== 'pending') return
    await this.runInvoke(call, { messageId: prompt.messageId, partIndex: prompt.partIndex }, { force: true })
  }

  /** For tests and shutdown: stops listening for catalog changes and forgets timers. */
  dispose(): void {
    this.rt.unlisten?.()
    this.rt.unlisten = null
    for (const timer of this.rt.timers.values()) clearTimeout(timer)
    this.rt.timers.clear()
  }
}

function anySignal(a: AbortSignal, b: AbortSignal): AbortSignal {
  if (a.aborted) return a
  if (b.aborted) return b
  const both = new AbortController()
  const abort = () => both.abort()
  a.addEventListener('abort', abort, { once: true })
  b.addEventListener('abort', abort, { once: true })
  return both.signal
}

function toPlain<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T
}

function failInvalid(record: InvokeRecord, hard: InvokeIssue[]): void {
  record.status = 'error'
  record.invalid = hard.map(({ key, reason }) => ({ key, reason }))
  record.error = `参数无效：${hard.map((i) => i.reason).join('；')}`
  record.finishedAt = Date.now()
}

/** One stream event applied to the answer. */
export function applyEvent(
  msg: ChatMsg,
  event: StreamEvent,
  calls: Map<number, { id: string; name: string; arguments: string; thoughtSignature?: string }>,
): void {
  switch (event.type) {
    case 'reasoning': {
      let first = msg.parts[0]
      if (first?.type !== 'reasoning') {
        first = { type: 'reasoning', text: '' }
        msg.parts.unshift(first)
      }
      first.text += event.delta
      break
    }
    case 'text': {
      const last = msg.parts.at(-1)
      if (last?.type === 'text') last.text += event.delta
      else msg.parts.push({ type: 'text', text: event.delta })
      break
    }
    case 'toolCall': {
      const call = calls.get(event.index) ?? { id: '', name: '', arguments: '' }
      if (event.id) call.id = event.id
      if (event.name) call.name = event.name
      if (event.thoughtSignature) call.thoughtSignature = event.thoughtSignature
      if (event.argumentsDelta) call.arguments += event.argumentsDelta
      calls.set(event.index, call)
      break
    }
    case 'usage':
      msg.usage = { prompt: event.prompt, completion: event.completion, reasoning: event.reasoning }
      break
    case 'vendorMeta':
      msg.vendorMeta = { ...(msg.vendorMeta ?? {}), ...event.data }
      break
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
