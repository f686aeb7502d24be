// The calls of rows and workflows from a chat: their sources, the checks of their inputs, running
// them as queue tasks, and confirming, skipping, cancelling and pausing them. A call that ends or
// is skipped wakes the answer cycle waiting for it through the state's hooks.

import { markRaw } from 'vue'
import { invokeCommand } from '../bridge'
import { loadCatalog, type ModelCatalog, type PromptStyle } from '../catalog'
import { isFinalStatus, requireRelayChannel, taskQueue } from '../relay-client'
import { loadTasksDocument, normalizeTasks, type GridRow } from '../grid'
import { loadUserStyles } from '../prompt-styles'
import { chatId } from './documents'
import { chatImageSaver, runRowCall } from './invoke'
import {
  checkRecord,
  checkRowCall,
  completeSource,
  rowSource,
  SOURCE_GONE_TEXT,
  type InvokeIssue,
  type InvokeSource,
} from './tools'
import type { ChatMsg, InvokeInput, InvokeRecord, InvokeResult, InvokeStep } from './types'
import { workflowCalls, type WorkflowContext } from './workflows'
import { callKey, checkAccount, invokeAt, type CallHandle } from './chatRuntime'
import type { ChatState, InvokePosition, InvokeSources } from './chatState'
import { fresh, hold, release, scheduleSave, saveNow, saveQuietly, touchIndex, createChat } from './chatList'

export const CANCELLED_TEXT = '已取消'

export function sourceOf(store: ChatState, call: Pick<InvokeRecord, 'kind' | 'sourceId'>): InvokeSource | undefined {
  const list = call.kind === 'graph' ? store.invokeSources?.graphs : store.invokeSources?.rows
  return list?.find((s) => s.id === call.sourceId)
}

export function checkSource(store: ChatState, source: InvokeSource, inputs: InvokeInput[]): InvokeIssue[] {
  const ctx = store.invokeSources?.ctx
  if (source.kind === 'task-row') return checkRowCall(source.row!, inputs, ctx?.catalog ?? store.catalog!, ctx?.styles ?? [])
  const engine = workflowCalls()
  return engine && ctx ? engine.check(source, inputs, ctx) : [{ level: 'hard', key: '*', reason: SOURCE_GONE_TEXT }]
}

export function issuesOf(store: ChatState, call: InvokeRecord): InvokeIssue[] {
  return checkRecord(call, sourceOf(store, call), (source, inputs) => checkSource(store, source, inputs))
}

export async function refreshInvokeSources(store: ChatState): Promise<void> {
  let catalog: ModelCatalog
  try {
    catalog = (await loadCatalog()).catalog
  } catch {
    catalog = store.catalog ?? { version: 1, models: [], styles: [] }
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
  store.styles = styles
  store.invokeSources = markRaw({ rows, graphs, ctx }) as InvokeSources
}

export function hardReasonOf(store: ChatState, call: InvokeRecord): string {
  if (!store.invokeSources) return ''
  return issuesOf(store, call)
    .filter((i) => i.level === 'hard')
    .map((i) => i.reason)
    .join('；')
}

/** Records a call and, when its inputs allow, starts it as a queue task. */
export async function runInvoke(
  store: ChatState,
  invoke: InvokeRecord | Omit<InvokeRecord, 'status' | 'origin' | 'startedAt'>,
  position?: InvokePosition,
  options: { fromAuto?: boolean; force?: boolean; chatId?: string } = {},
): Promise<void> {
  await checkAccount()
  await requireRelayChannel()
  let id = options.chatId ?? store.current?.id
  if (!id) id = (await createChat(store)).id
  if (!store.invokeSources) await refreshInvokeSources(store)
  const chat = fresh(store, id)
  if (!chat) return
  const record: InvokeRecord = {
    status: 'pending',
    startedAt: Date.now(),
    ...toPlain(invoke),
    origin: (invoke as InvokeRecord).origin ?? (position ? 'model' : 'user'),
  } as InvokeRecord
  const issues = issuesOf(store, record)
  const hard = issues.filter((i) => i.level === 'hard')
  const soft = issues.filter((i) => i.level === 'soft').map(({ key, reason }) => ({ key, reason }))

  let at: InvokePosition
  const put = async (value: InvokeRecord) => {
    const target = fresh(store, id)
    if (!target) return
    if (!position) {
      const msg: ChatMsg = { id: chatId('msg'), role: 'user', createdAt: Date.now(), status: 'done', parts: [{ type: 'invoke', invoke: value }] }
      target.messages.push(msg)
      position = { messageId: msg.id, partIndex: 0 }
      await saveNow(store, id)
      await touchIndex(store, target)
    } else {
      const msg = target.messages.find((m) => m.id === position!.messageId)
      const part = msg?.parts[position.partIndex]
      if (part?.type === 'invoke') part.invoke = value
      await saveNow(store, id)
    }
  }

  if (hard.length > 0) {
    if (options.fromAuto) {
      failInvalid(record, hard)
      await put(record)
      store.hooks.wake(store, id)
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
    if (!options.fromAuto) store.invokePrompt = { messageId: at.messageId, partIndex: at.partIndex, reasons: soft.map((s) => s.reason) }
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
  if (store.invokePrompt && store.invokePrompt.messageId === at.messageId && store.invokePrompt.partIndex === at.partIndex) {
    store.invokePrompt = null
  }
  hold(store, id)
  startCall(store, id, at, record)
}

export function changeCall(store: ChatState, id: string, at: InvokePosition, change: (call: InvokeRecord) => void): void {
  const call = invokeAt(fresh(store, id), at.messageId, at.partIndex)
  if (call) change(call)
}

export function startCall(store: ChatState, id: string, at: InvokePosition, record: InvokeRecord): void {
  const key = callKey(at.messageId, at.partIndex)
  const handle: CallHandle = { chatId: id, controller: new AbortController() }
  store.rt.calls.set(key, handle)
  const source = () => sourceOf(store, record)
  let result: InvokeResult | null = null
  const steps = (list: InvokeStep[], progress: string) =>
    changeCall(store, id, at, (call) => {
      call.steps = list
      if (progress) call.progress = progress
      else delete call.progress
      scheduleSave(store, id)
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
      changeCall(store, id, at, (call) => {
        call.status = 'running'
        delete call.error
      })
      const src = source()
      if (!src) throw Object.assign(new Error(SOURCE_GONE_TEXT), { noRetry: true })
      const ctx = store.invokeSources!.ctx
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
    if (store.rt.calls.get(key) !== handle) return
    store.rt.calls.delete(key)
    finishCall(store, id, at, task.status === 'succeeded' ? result : null, task.status, task.error ?? '', handle)
  })
}

export function finishCall(
  store: ChatState,
  id: string,
  at: InvokePosition,
  result: InvokeResult | null,
  status: string,
  error: string,
  handle: CallHandle,
): void {
  const now = Date.now()
  changeCall(store, id, at, (call) => {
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
  saveQuietly(store, id)
  store.hooks.wake(store, id)
  release(store, id)
}

export function abortCall(store: ChatState, handle: CallHandle): void {
  handle.controller.abort()
  if (handle.taskId) taskQueue.cancel(handle.taskId)
}

/** Every pending call of the chat becomes cancelled. */
export function cancelPending(store: ChatState, id: string): void {
  const chat = fresh(store, id)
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
  if (store.invokePrompt && chat.messages.some((m) => m.id === store.invokePrompt!.messageId)) store.invokePrompt = null
  if (changed) saveQuietly(store, id)
  store.hooks.wake(store, id)
}

export async function confirmInvoke(store: ChatState, messageId: string, partIndex: number): Promise<void> {
  const call = invokeAt(store.current, messageId, partIndex)
  if (call?.status !== 'pending') return
  await runInvoke(store, call, { messageId, partIndex })
}

export async function confirmAllInvokes(store: ChatState, messageId: string): Promise<void> {
  const msg = store.current?.messages.find((m) => m.id === messageId)
  if (!msg) return
  for (let i = 0; i < msg.parts.length; i++) {
    const part = msg.parts[i]!
    if (part.type !== 'invoke' || part.invoke.status !== 'pending') continue
    await runInvoke(store, part.invoke, { messageId, partIndex: i })
    if (store.invokePrompt) return
  }
}

export async function skipInvoke(store: ChatState, messageId: string, partIndex: number): Promise<void> {
  const chat = store.current
  const call = invokeAt(chat, messageId, partIndex)
  if (!chat || call?.status !== 'pending') return
  call.status = 'cancelled'
  call.finishedAt = Date.now()
  call.error = CANCELLED_TEXT
  if (store.invokePrompt?.messageId === messageId && store.invokePrompt.partIndex === partIndex) store.invokePrompt = null
  store.hooks.wake(store, chat.id)
  await saveNow(store, chat.id)
}

export async function skipAllInvokes(store: ChatState, messageId: string): Promise<void> {
  const msg = store.current?.messages.find((m) => m.id === messageId)
  if (!msg) return
  for (let i = 0; i < msg.parts.length; i++) {
    const part = msg.parts[i]!
    if (part.type === 'invoke' && part.invoke.status === 'pending') await skipInvoke(store, messageId, i)
  }
}

export function cancelInvoke(store: ChatState, messageId: string, partIndex?: number): void {
  if (store.invokePrompt?.messageId === messageId && (partIndex === undefined || store.invokePrompt.partIndex === partIndex)) {
    store.invokePrompt = null
  }
  for (const [key, handle] of store.rt.calls) {
    const [msgId, index] = key.split(':')
    if (msgId === messageId && (partIndex === undefined || Number(index) === partIndex)) abortCall(store, handle)
  }
}

export function decidePause(store: ChatState, messageId: string, partIndex: number, decision: 'approve' | 'reject'): void {
  const call = invokeAt(store.current, messageId, partIndex)
  const step = call?.steps?.find((s) => s.tone === 'paused')
  const handle = store.rt.calls.get(callKey(messageId, partIndex))
  if (step && handle?.resolver) handle.resolver(step.id, decision)
}

export function updateInvokeInput(store: ChatState, messageId: string, partIndex: number, key: string, patch: { text?: string; images?: InvokeInput['images'] }): void {
  const call = invokeAt(store.current, messageId, partIndex)
  if (!call || call.status !== 'pending') return
  if (call.invalid) {
    call.invalid = call.invalid.filter((i) => i.key !== key)
    if (call.invalid.length === 0) delete call.invalid
  }
  const input = call.inputs.find((i) => i.key === key)
  if (input) Object.assign(input, patch)
}

export function dismissInvokePrompt(store: ChatState): void {
  store.invokePrompt = null
}

export async function forceInvokePrompt(store: ChatState): Promise<void> {
  const prompt = store.invokePrompt
  store.invokePrompt = null
  if (!prompt) return
  const call = invokeAt(store.current, prompt.messageId, prompt.partIndex)
  if (call?.status !== 'pending') return
  await runInvoke(store, call, { messageId: prompt.messageId, partIndex: prompt.partIndex }, { force: true })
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

export function failInvalid(record: InvokeRecord, hard: InvokeIssue[]): void {
  record.status = 'error'
  record.invalid = hard.map(({ key, reason }) => ({ key, reason }))
  record.error = `参数无效：${hard.map((i) => i.reason).join('；')}`
  record.finishedAt = Date.now()
}
