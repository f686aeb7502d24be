// The streamed answer: a turn of answer cycles, each streaming one assistant message, turning the
// model's tool calls into call records and waiting for them before the next cycle; and the context
// every request sends.

import { errorText, readAppDataFile } from '../bridge'
import type { StreamEvent } from '../adapters'
import { modelTitle, type ModelEntry } from '../catalog'
import { officialDeepSeekModel, requireRelayChannel } from '../relay-client'
import { getDirectChannel } from '../relay/channels'
import { buildContext, contextWindowOf, loadImages, systemPrompt, type ContextBuild } from './context'
import { chatFile, chatId, readChat } from './documents'
import { buildToolList, parseToolCall, toolSpecs, type ToolList } from './tools'
import type { ChatDoc, ChatMsg, ChatPart, ImageRef, InvokeRecord, ToolCallRecord } from './types'
import { checkAccount, readDoc } from './chatRuntime'
import type { ChatState } from './chatState'
import { fresh, hold, release, scheduleSave, saveNow, saveQuietly, touchIndex, createChat } from './chatList'
import { issuesOf, refreshInvokeSources, runInvoke, abortCall, cancelPending, failInvalid } from './chatCalls'

export const MAX_CYCLES = 6
export const NO_MODEL_TEXT = '清单里没有可对话的模型'
export const NO_STREAM_TEXT = '该模型还不能流式对话'
export const NO_DEEPSEEK_KEY_TEXT = '请先在「账号 › DeepSeek 官方」保存 Key'
export const NOT_ON_DEEPSEEK_TEXT = '这个型号还不能走 DeepSeek 官方'
export const CYCLES_DONE_TEXT = '已连续调用 6 轮，先停一下；继续说话我再接着做'

export function toolList(store: ChatState): ToolList | null {
  if (store.chatTools === 'off' || !store.invokeSources) return null
  const list = buildToolList(store.invokeSources.rows, store.invokeSources.graphs)
  return list.tools.length > 0 ? list : null
}

export function buildFor(store: ChatState, chat: ChatDoc, answerId: string | null, model: ModelEntry | undefined, list: ToolList | null): ContextBuild {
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

export function setLastBuild(store: ChatState, build: ContextBuild, model: ModelEntry | undefined): void {
  store.lastBuild = {
    estimatedTokens: build.estimatedTokens,
    droppedCount: build.droppedCount,
    contextWindow: contextWindowOf(model),
    imageRefs: build.imageRefs,
  }
}

/** The open chat's context as the next request would send it. */
export function rebuildLastBuild(store: ChatState): void {
  const chat = store.current
  if (!chat) {
    store.lastBuild = null
    return
  }
  const model = store.modelOfChat(chat.id)
  setLastBuild(store, buildFor(store, chat, null, model, toolList(store)), model)
}

export function turnOf(store: ChatState, id: string): number {
  return store.rt.turns.get(id) ?? 0
}

export function raiseTurn(store: ChatState, id: string): number {
  const next = turnOf(store, id) + 1
  store.rt.turns.set(id, next)
  wake(store, id)
  return next
}

export async function send(store: ChatState, parts: ChatPart[]): Promise<void> {
  if (store.streaming) return
  if (!store.canChat) throw new Error(NO_MODEL_TEXT)
  await checkAccount()
  const chat = store.current ?? (await createChat(store))
  const turn = raiseTurn(store, chat.id)
  cancelPending(store, chat.id)
  const now = Date.now()
  const answer: ChatMsg = { id: chatId('msg', now), role: 'assistant', model: store.currentModel?.id ?? '', createdAt: now, status: 'streaming', parts: [] }
  chat.messages.push({ id: chatId('msg', now), role: 'user', createdAt: now, status: 'done', parts }, answer)
  await saveNow(store, chat.id)
  await touchIndex(store, chat)
  startTurn(store, chat.id, answer.id, turn)
}

export function stop(store: ChatState): void {
  const chat = store.current
  if (!chat) return
  raiseTurn(store, chat.id)
  store.rt.answers.get(chat.id)?.abort()
  for (const handle of store.rt.calls.values()) if (handle.chatId === chat.id) abortCall(store, handle)
  cancelPending(store, chat.id)
  const now = Date.now()
  let changed = false
  for (const msg of chat.messages) {
    if (msg.status === 'streaming') {
      msg.status = 'stopped'
      msg.finishedAt = now
      changed = true
    }
  }
  if (changed) saveQuietly(store, chat.id)
}

export async function retry(store: ChatState, messageId: string): Promise<void> {
  const chat = store.current
  if (!chat || store.streaming) return
  const msg = chat.messages.find((m) => m.id === messageId)
  if (!msg) return
  msg.status = 'streaming'
  msg.parts = []
  delete msg.error
  delete msg.finishedAt
  // The answer's time counts from this new start, not from the question it first answered.
  msg.createdAt = Date.now()
  await saveNow(store, chat.id)
  const turn = raiseTurn(store, chat.id)
  startTurn(store, chat.id, msg.id, turn)
}

export async function regenerate(store: ChatState): Promise<void> {
  const last = store.current?.messages.filter((m) => m.role === 'assistant').at(-1)
  if (last) await retry(store, last.id)
}

export async function editResend(store: ChatState, messageId: string, parts: ChatPart[]): Promise<void> {
  const chat = store.current
  if (!chat || store.streaming) return
  const at = chat.messages.findIndex((m) => m.id === messageId)
  if (at < 0) return
  const msg = chat.messages[at]!
  chat.messages.splice(at + 1)
  msg.parts = parts
  msg.status = 'done'
  delete msg.error
  const now = Date.now()
  const answer: ChatMsg = { id: chatId('msg', now), role: 'assistant', model: store.currentModel?.id ?? '', createdAt: now, status: 'streaming', parts: [] }
  chat.messages.push(answer)
  await saveNow(store, chat.id)
  await touchIndex(store, chat)
  const turn = raiseTurn(store, chat.id)
  startTurn(store, chat.id, answer.id, turn)
}

/** Resolves when every answer running now has ended (for callers that must wait, like tests). */
export async function idle(store: ChatState): Promise<void> {
  while (store.rt.running.size > 0) await Promise.all([...store.rt.running])
}

export function startTurn(store: ChatState, id: string, answerId: string, turn: number): void {
  const run = runTurn(store, id, answerId, turn).finally(() => store.rt.running.delete(run))
  store.rt.running.add(run)
}

export async function runTurn(store: ChatState, id: string, firstAnswer: string, turn: number): Promise<void> {
  hold(store, id)
  try {
    let answerId: string | null = firstAnswer
    for (let cycle = 1; answerId !== null; cycle++) answerId = await runCycle(store, id, answerId, cycle, turn)
  } finally {
    release(store, id)
    const chat = id === store.current?.id ? store.current : null
    if (chat && !store.rt.removed.has(id)) {
      await touchIndex(store, chat).catch(() => {})
      rebuildLastBuild(store)
    } else if (!store.rt.removed.has(id)) {
      // The chat is not open: its item follows from the file.
      const stored = readChat(await readDoc(chatFile(id)), id)
      await touchIndex(store, stored).catch(() => {})
    }
  }
}

export function message(store: ChatState, id: string, messageId: string): ChatMsg | null {
  const chat = fresh(store, id)
  if (!chat) return null
  for (let i = chat.messages.length - 1; i >= 0; i--) if (chat.messages[i]!.id === messageId) return chat.messages[i]!
  return null
}

/** One answer cycle; answers the id of the next cycle's message, or null when the turn ends. */
export async function runCycle(store: ChatState, id: string, answerId: string, cycle: number, turn: number): Promise<string | null> {
  const controller = new AbortController()
  store.rt.answers.set(id, controller)
  let firstReasoningAt: number | null = null
  let next: string | null = null
  const model = store.modelOfChat(id)
  const stale = () => controller.signal.aborted || turnOf(store, id) !== turn || store.rt.removed.has(id)
  try {
    if (!model) throw new Error(NO_MODEL_TEXT)
    const adapter = store.adapterFor(model.providerKind)
    if (!adapter.streamText) throw new Error(NO_STREAM_TEXT)
    await checkAccount()
    if (store.chatChannel === 'deepseek') {
      const key = await getDirectChannel('deepseek').catch(() => ({ hasApiKey: false }))
      if (!key.hasApiKey) throw new Error(NO_DEEPSEEK_KEY_TEXT)
    } else {
      await requireRelayChannel()
    }
    if (!store.invokeSources) await refreshInvokeSources(store)
    const chat = fresh(store, id)
    if (!chat) return null
    const list = toolList(store)
    const build = buildFor(store, chat, answerId, model, list)
    const imageRefs: ImageRef[] = build.imageRefs
    if (store.current?.id === id) setLastBuild(store, build, model)
    const messages = await loadImages(build.messages, readAppDataFile)
    let requestModel = model.id
    if (store.chatChannel === 'deepseek') {
      const official = officialDeepSeekModel(model.id)
      if (!official) throw new Error(NOT_ON_DEEPSEEK_TEXT)
      requestModel = official
    }
    const request = {
      model: requestModel,
      messages,
      ...(model.thinking === true ? { thinking: store.thinking } : {}),
      ...(list ? { tools: toolSpecs(list) } : {}),
    }
    const calls = new Map<number, { id: string; name: string; arguments: string; thoughtSignature?: string }>()
    const stream = adapter.streamText(request, {
      signal: controller.signal,
      ...(store.chatChannel === 'deepseek' ? { channel: 'deepseek' } : {}),
    })
    for await (const event of stream) {
      if (stale()) break
      const msg = message(store, id, answerId)
      if (!msg) break
      if (event.type === 'reasoning' && firstReasoningAt === null) firstReasoningAt = Date.now()
      applyEvent(msg, event, calls)
      scheduleSave(store, id)
    }
    const msg = message(store, id, answerId)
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
      ? toolCalls.map((call) => ({ type: 'invoke' as const, invoke: recordOfToolCall(store, call, list, imageRefs) }))
      : []
    msg.status = 'done'
    msg.finishedAt = Date.now()
    msg.model = model.id
    if (toolCalls.length > 0) msg.toolCalls = toolCalls
    else delete msg.toolCalls
    const firstInvoke = msg.parts.length
    msg.parts.push(...invokes)
    if (invokes.length === 0) return null
    await saveNow(store, id).catch(() => {})
    if (store.chatTools === 'auto') {
      invokes.forEach((part, i) => {
        const call = (part as { invoke: InvokeRecord }).invoke
        if (call.status === 'pending' && !call.invalid) {
          runInvoke(store, call, { messageId: answerId, partIndex: firstInvoke + i }, { fromAuto: true, chatId: id }).catch(() => {})
        }
      })
    }
    await waitForCalls(store, id, answerId)
    if (turnOf(store, id) !== turn || store.rt.removed.has(id)) return null
    const done = message(store, id, answerId)
    if (!done) return null
    if (cycle >= MAX_CYCLES) {
      done.parts.push({ type: 'text', text: CYCLES_DONE_TEXT })
      return null
    }
    const follow: ChatMsg = { id: chatId('msg'), role: 'assistant', model: done.model, createdAt: Date.now(), status: 'streaming', parts: [] }
    fresh(store, id)?.messages.push(follow)
    next = follow.id
    return next
  } catch (error) {
    const msg = message(store, id, answerId)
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
    const msg = message(store, id, answerId)
    const reasoning = msg?.parts[0]
    if (reasoning?.type === 'reasoning' && reasoning.durationMs === undefined && firstReasoningAt !== null) {
      reasoning.durationMs = Date.now() - firstReasoningAt
    }
    if (store.rt.answers.get(id) === controller) store.rt.answers.delete(id)
    if (!store.rt.removed.has(id)) await saveNow(store, id).catch(() => {})
  }
}

export function recordOfToolCall(store: ChatState, call: ToolCallRecord, list: ToolList, imageRefs: ImageRef[]): InvokeRecord {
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
  const issues = issuesOf(store, record)
  const hard = issues.filter((i) => i.level === 'hard')
  if (store.chatTools === 'auto' && hard.length > 0) {
    failInvalid(record, hard)
    return record
  }
  const soft = issues.filter((i) => i.level === 'soft').map(({ key, reason }) => ({ key, reason }))
  if (soft.length > 0) record.invalid = soft
  else delete record.invalid
  return record
}

export function waitForCalls(store: ChatState, id: string, messageId: string): Promise<void> {
  return new Promise((resolve) => {
    const key = `${id}\n${messageId}`
    store.rt.waiters.set(key, { chatId: id, messageId, turn: turnOf(store, id), resolve })
    wake(store, id)
  })
}

/** Lets every answer cycle of the chat go on whose message's model calls are all final (or whose turn is over). */
export function wake(store: ChatState, id: string): void {
  for (const [key, waiter] of [...store.rt.waiters]) {
    if (waiter.chatId !== id) continue
    const msg = message(store, id, waiter.messageId)
    const open = msg?.parts.some(
      (p) => p.type === 'invoke' && p.invoke.origin === 'model' && (p.invoke.status === 'pending' || p.invoke.status === 'running'),
    )
    if (msg && open && turnOf(store, id) === waiter.turn) continue
    store.rt.waiters.delete(key)
    waiter.resolve()
  }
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
