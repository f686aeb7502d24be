import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeShell, withDocuments } from '../test-support/fakeShell'
import { FakeRelay } from '../test-support/fakeRelay'
import { resetCatalogStoreForTests } from '../catalog/store'
import { setWatermarkEnabled } from '../watermark'
import { GPT_IMAGE, PNG_B64, buildRow } from '../grid/testkit'
import { serializeTasks } from '../grid'
import { taskQueue } from '../relay-client'
import type { Adapter, StreamEvent, StreamRequest } from '../adapters'
import { createChatStore, type ChatStore } from './store'
import type { ChatDoc, ChatMsg, InvokeRecord } from './types'

const CHAT_MODEL = { id: 'gpt-5.5', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat', chat: true, thinking: true, contextWindow: 0 }

type Reply = StreamEvent[] | { events: StreamEvent[]; stallAfter?: boolean; gapMs?: number } | Error

/** A stand-in adapter: each request takes the next reply; a stalled one waits for its signal. */
class ScriptedAdapter {
  readonly requests: StreamRequest[] = []
  replies: Reply[] = []
  fallback: Reply = [{ type: 'text', delta: '好' }]

  adapter(): Adapter {
    const self = this
    return {
      kind: 'openai-chat',
      async *streamText(request, options) {
        self.requests.push(structuredClone(request))
        const reply = self.replies.shift() ?? self.fallback
        if (reply instanceof Error) throw reply
        const script = Array.isArray(reply) ? { events: reply } : reply
        for (const event of script.events) {
          if (options?.signal?.aborted) return
          if (script.gapMs) await new Promise((r) => setTimeout(r, script.gapMs))
          yield event
        }
        if (script.stallAfter) {
          await new Promise<void>((resolve) => {
            if (options?.signal?.aborted) resolve()
            options?.signal?.addEventListener('abort', () => resolve(), { once: true })
          })
        }
      },
    }
  }
}

let shell: FakeShell
let relay: FakeRelay
let docs: Map<string, unknown>
let script: ScriptedAdapter
let store: ChatStore

const row = () => ({
  ...buildRow([{ key: 'text-input-single', texts: ['一只猫'] }, { key: 'ai-image-generation', sources: [1] }, { key: 'output-image' }]),
  name: '主图',
})

function setUp(options: { tasks?: boolean; appearance?: Record<string, unknown>; realAdapter?: boolean } = {}) {
  resetCatalogStoreForTests()
  setWatermarkEnabled(false)
  shell = new FakeShell()
  relay = new FakeRelay(shell)
  docs = withDocuments(shell)
  docs.set('models.prefs.json', { version: 2, models: [CHAT_MODEL, GPT_IMAGE] })
  if (options.appearance) docs.set('appearance.json', options.appearance)
  if (options.tasks !== false) {
    docs.set('tasks.json', serializeTasks({ groups: [{ id: 'group-1', name: '电商', shared: false, collapsed: false }], rows: [row()] }))
  }
  shell.on('get_catalog_paths', () => ({ dataDir: '/d', modelsPath: '/d/models.json', cachePath: '/d/models.cache.json' }))
  shell.on('catalog_has_remote', () => false)
  shell.on('account_get', () => ({ nickname: '', email: 'a@b.cn', mode: 'local' }))
  shell.on('get_channel', () => ({ config: { id: 'custom-default', kind: 'custom', name: '中转', baseUrl: 'https://relay.example' }, hasApiKey: true }))
  shell.on('save_local_file', (a) => `/d/${String(a.subdirectory)}/${String(a.suggestedName)}`)
  shell.on('append_history', () => null)
  shell.on('delete_app_data_file', () => null)
  shell.on('append_log', () => null)
  shell.on('read_app_data_file', () => PNG_B64)
  relay.fetchReply = () => ({ json: { data: [{ b64_json: PNG_B64 }] } })
  script = new ScriptedAdapter()
  store = createChatStore(options.realAdapter ? {} : { adapterFor: () => script.adapter() })
}

afterEach(async () => {
  store?.dispose()
  vi.useRealTimers()
  shell?.dispose()
})

function chatWrites(id: string): number {
  return shell.argsOf('write_data_json').filter((a) => a.fileName === `chats/${id}.json`).length
}

function stored(id: string): ChatDoc {
  return docs.get(`chats/${id}.json`) as ChatDoc
}

function lastAssistant(chat: ChatDoc | null): ChatMsg {
  return chat!.messages.filter((m) => m.role === 'assistant').at(-1)!
}

function invokes(msg: ChatMsg): InvokeRecord[] {
  return msg.parts.flatMap((p) => (p.type === 'invoke' ? [p.invoke] : []))
}

const text = (t: string) => [{ type: 'text' as const, text: t }]
const toolCall = (index: number, id: string, args: string): StreamEvent => ({ type: 'toolCall', index, id, name: 'task_1', argumentsDelta: args })

describe('booting', () => {
  beforeEach(() => setUp())

  it('repairs chats a closed program left streaming, opens the current one and gives it a model', async () => {
    docs.set('chats/index.json', {
      version: 1,
      currentId: 'chat-1',
      items: [{ id: 'chat-1', title: 't', model: '' }, { id: 'bad' }],
    })
    docs.set('chats/chat-1.json', {
      version: 1,
      id: 'chat-1',
      messages: [
        { id: 'm1', role: 'assistant', status: 'streaming', parts: [{ type: 'invoke', invoke: { kind: 'task-row', sourceId: 'r', sourceName: 'R', inputs: [], status: 'pending', origin: 'model', startedAt: 1 } }] },
      ],
      contextBreaks: [],
    })
    await store.boot()
    const m1 = stored('chat-1').messages[0]!
    expect([m1.status, m1.error]).toEqual(['stopped', '已停止'])
    expect(invokes(m1).map((c) => [c.status, c.error])).toEqual([['cancelled', '已停止']])
    expect(store.current?.id).toBe('chat-1')
    expect(store.index.items.map((i) => i.id)).toEqual(['chat-1'])
    expect(store.meta?.model).toBe('gpt-5.5')
    expect(store.ready).toBe(true)
    expect(store.chatTools).toBe('confirm')
  })

  it('on the DeepSeek channel without DeepSeek models nothing changes and no chat is possible', async () => {
    docs.set('appearance.json', { chatChannel: 'deepseek' })
    await store.boot()
    await store.createChat()
    expect(store.meta?.model).toBe('gpt-5.5')
    expect(store.canChat).toBe(false)
    await expect(store.send(text('hi'))).rejects.toThrow('清单里没有可对话的模型')
  })
})

describe('saving while streaming', () => {
  beforeEach(() => setUp())

  it('twenty deltas within 300 ms give one write, one second after the first', async () => {
    vi.useFakeTimers()
    await store.boot()
    const deltas: StreamEvent[] = Array.from({ length: 20 }, (_, i) => ({ type: 'text', delta: `${i} ` }))
    script.replies = [{ events: deltas, gapMs: 15, stallAfter: true }]
    await store.send(text('hi'))
    const id = store.current!.id
    const before = chatWrites(id)
    await vi.advanceTimersByTimeAsync(300)
    expect(lastAssistant(store.current).parts).toEqual(text(deltas.map((d) => (d as { delta: string }).delta).join('')))
    expect(chatWrites(id)).toBe(before)
    await vi.advanceTimersByTimeAsync(720)
    expect(chatWrites(id)).toBe(before + 1)
    await vi.advanceTimersByTimeAsync(3000)
    expect(chatWrites(id)).toBe(before + 1)
    store.stop()
    await store.idle()
    expect(stored(id).messages[1]!.status).toBe('stopped')
  })

  it('an answer goes on while another chat is open and shows as far as it came when opened again', async () => {
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    script.adapter = () => ({
      kind: 'openai-chat',
      async *streamText() {
        yield { type: 'text', delta: '第一段' }
        await gate
        yield { type: 'text', delta: '，第二段' }
      },
    })
    store.dispose()
    store = createChatStore({ adapterFor: () => script.adapter() })
    await store.boot()
    await store.send(text('写点东西'))
    const a = store.current!.id
    await vi.waitFor(() => expect(lastAssistant(store.current).parts).toEqual(text('第一段')))
    await store.createChat()
    expect(store.current!.id).not.toBe(a)
    release()
    await store.openChat(a)
    await store.idle()
    expect(lastAssistant(store.current).parts).toEqual(text('第一段，第二段'))
    expect(lastAssistant(store.current).status).toBe('done')
    expect(stored(a).messages[1]!.parts).toEqual(text('第一段，第二段'))
    expect(store.index.items[0]!.title).toBe('写点东西')
  })

  it('a chat deleted while its answer streams is not written again', async () => {
    await store.boot()
    script.replies = [{ events: [{ type: 'text', delta: 'x' }], stallAfter: true }]
    await store.send(text('hi'))
    const id = store.current!.id
    await vi.waitFor(() => expect(lastAssistant(store.current).parts.length).toBe(1))
    await store.removeChat(id)
    const writes = chatWrites(id)
    await store.idle()
    await new Promise((r) => setTimeout(r, 1100))
    expect(chatWrites(id)).toBe(writes)
    expect(store.index.items).toEqual([])
    expect((docs.get('chats/index.json') as { items: unknown[] }).items).toEqual([])
    expect(shell.argsOf('delete_app_data_file').map((a) => a.path)).toContain(`/d/chats/${id}.json`)
  })
})

describe('deleting a chat', () => {
  beforeEach(() => setUp())

  it('deletes the chat\'s own images and file, never an image a call borrowed from a row', async () => {
    await store.boot()
    const chat = await store.createChat()
    const call: InvokeRecord = {
      kind: 'task-row',
      sourceId: 'r',
      sourceName: 'R',
      status: 'done',
      origin: 'user',
      startedAt: 0,
      inputs: [{ key: 'cell-1', label: '', images: [{ path: '/d/grid-files/ref.png', name: 'ref.png', mimeType: 'image/png' }] }],
      result: { texts: [], images: [{ path: '/d/chat-files/out.png', name: 'out.png', mimeType: 'image/png' }] },
    }
    chat.messages.push({
      id: 'm1',
      role: 'user',
      createdAt: 0,
      status: 'done',
      parts: [
        { type: 'image', path: '/d/chat-files/a.png', name: 'a.png', mimeType: 'image/png' },
        { type: 'image', path: '/d/chat-files/../tasks.json', name: 'x', mimeType: 'image/png' },
        { type: 'invoke', invoke: call },
      ],
    })
    await store.removeChat(chat.id)
    expect(shell.argsOf('delete_app_data_file').map((a) => a.path)).toEqual([
      '/d/chat-files/a.png',
      '/d/chat-files/out.png',
      `/d/chats/${chat.id}.json`,
    ])
    expect(store.current).toBeNull()
  })

  it('renames and pins in place', async () => {
    await store.boot()
    const a = await store.createChat()
    await store.createChat()
    await store.renameChat(a.id, '   ')
    await store.pinChat(a.id)
    expect(store.index.items.map((i) => [i.title, i.pinned])).toEqual([
      ['新对话', false],
      ['新对话', true],
    ])
    await store.renameChat(a.id, '名'.repeat(45))
    expect(store.index.items[1]!.title).toBe('名'.repeat(40))
  })
})

describe('answer cycles', () => {
  it('records tool calls in index order though index 1 streamed first, as pending calls in mode "confirm"', async () => {
    setUp()
    await store.boot()
    script.replies = [[toolCall(1, 'c-b', '{"cell-1":"狗"}'), toolCall(0, 'c-a', '{"cell-1":"猫"}'), { type: 'usage', prompt: 5, completion: 2 }]]
    await store.send(text('画两张'))
    await vi.waitFor(() => expect(lastAssistant(store.current).status).toBe('done'))
    const msg = lastAssistant(store.current)
    expect(msg.toolCalls!.map((c) => c.id)).toEqual(['c-a', 'c-b'])
    expect(invokes(msg).map((c) => [c.status, c.toolCallId, c.inputs[0]!.text])).toEqual([
      ['pending', 'c-a', '猫'],
      ['pending', 'c-b', '狗'],
    ])
    expect(msg.usage).toEqual({ prompt: 5, completion: 2, reasoning: undefined })
    expect(script.requests[0]!.tools!.map((t) => t.name)).toEqual(['task_1'])
    expect(script.requests[0]!.thinking).toBe(true)
    // A new message cancels the calls still waiting and starts the next turn.
    await store.send(text('算了'))
    await store.idle()
    expect(invokes(msg).map((c) => [c.status, c.error])).toEqual([
      ['cancelled', '已取消'],
      ['cancelled', '已取消'],
    ])
    expect(script.requests).toHaveLength(2)
    expect(store.current!.messages.map((m) => m.role)).toEqual(['user', 'assistant', 'user', 'assistant'])
  })

  it('in mode "auto" runs the calls and stops after six cycles', async () => {
    setUp({ appearance: { chatTools: 'auto' } })
    await store.boot()
    script.fallback = [toolCall(0, '', '{}')]
    await store.send(text('一直画'))
    await store.idle()
    const answers = store.current!.messages.filter((m) => m.role === 'assistant')
    expect(answers).toHaveLength(6)
    expect(script.requests).toHaveLength(6)
    expect(answers.every((m) => invokes(m)[0]?.status === 'done')).toBe(true)
    expect(invokes(answers[0]!)[0]!.result!.images[0]!.path).toMatch(/^\/d\/chat-files\/chat-\d+-\d+\.png$/)
    expect(answers[0]!.toolCalls![0]!.id).toMatch(/^call-\d+-[0-9a-z]{6}$/)
    expect(answers[5]!.parts.at(-1)).toEqual({ type: 'text', text: '已连续调用 6 轮，先停一下；继续说话我再接着做' })
    // The second request carries the first call and its result.
    const second = script.requests[1]!.messages
    expect(second.map((m) => m.role)).toEqual(['system', 'user', 'assistant', 'tool'])
    expect(second[3]!.parts[0]).toMatchObject({ type: 'text', text: expect.stringMatching(/^已完成。\n图片 1 张：img-1 \S+\.png$/) })
    expect(taskQueue.list().filter((t) => t.title === '对话调用 · 主图').length).toBeGreaterThanOrEqual(6)
  })

  it('a call with bad arguments in mode "auto" fails at once and the model reads why', async () => {
    setUp({ appearance: { chatTools: 'auto' } })
    await store.boot()
    script.replies = [[toolCall(0, 'c1', '{nope')], [{ type: 'text', delta: '抱歉' }]]
    await store.send(text('跑'))
    await store.idle()
    const first = store.current!.messages[1]!
    expect(invokes(first)[0]).toMatchObject({ status: 'error', error: '参数无效：参数不是合法 JSON' })
    expect(script.requests[1]!.messages.at(-1)!.parts).toEqual([{ type: 'text', text: '参数无效：参数不是合法 JSON。' }])
  })

  it('stopping while the model reasons leaves the answer stopped with its thinking time', async () => {
    setUp()
    await store.boot()
    script.replies = [{ events: [{ type: 'reasoning', delta: '想' }], stallAfter: true }]
    await store.send(text('问'))
    await vi.waitFor(() => expect(lastAssistant(store.current).parts[0]).toMatchObject({ type: 'reasoning', text: '想' }))
    store.stop()
    await store.idle()
    const msg = stored(store.current!.id).messages[1]!
    expect(msg.status).toBe('stopped')
    expect(msg.error).toBeUndefined()
    expect(msg.parts[0]).toMatchObject({ type: 'reasoning', durationMs: expect.any(Number) })
  })

  it('an adapter failure keeps what streamed and shows the error; retry answers again', async () => {
    setUp()
    await store.boot()
    script.replies = [new Error('中转站连接失败')]
    await store.send(text('问'))
    await store.idle()
    const msg = lastAssistant(store.current)
    expect([msg.status, msg.error]).toEqual(['error', '中转站连接失败'])
    // Retried (and regenerated) long after the question, the answer's time counts from the new start.
    const retriedAt = Date.now()
    msg.createdAt = retriedAt - 18_400
    await store.retry(msg.id)
    await store.idle()
    expect(lastAssistant(store.current)).toMatchObject({ status: 'done', parts: text('好') })
    expect(lastAssistant(store.current).error).toBeUndefined()
    expect(lastAssistant(store.current).createdAt).toBeGreaterThanOrEqual(retriedAt)
    expect(stored(store.current!.id).messages[1]!.createdAt).toBeGreaterThanOrEqual(retriedAt)
  })

  it('edit and resend drops what followed and answers the new text', async () => {
    setUp()
    await store.boot()
    await store.send(text('第一句'))
    await store.idle()
    await store.send(text('第二句'))
    await store.idle()
    const first = store.current!.messages[0]!
    await store.editResend(first.id, text('改过的'))
    await store.idle()
    expect(store.current!.messages.map((m) => m.role)).toEqual(['user', 'assistant'])
    expect(script.requests.at(-1)!.messages.at(-1)!.parts).toEqual(text('改过的'))
  })
})

describe('calls', () => {
  it('a call with a missing input asks first; "仍要跑" runs it anyway', async () => {
    setUp()
    docs.set(
      'tasks.json',
      serializeTasks({
        groups: [{ id: 'group-1', name: '电商', shared: false, collapsed: false }],
        rows: [{ ...row(), cells: buildRow([{ key: 'text-input-single', texts: [''] }, { key: 'ai-image-generation', sources: [1] }, { key: 'output-image' }]).cells }],
      }),
    )
    await store.boot()
    await store.refreshInvokeSources()
    const source = store.invokeSources!.rows[0]!
    await store.runInvoke({ kind: 'task-row', sourceId: source.id, sourceName: source.name, inputs: [{ key: 'cell-1', label: '单条文本', text: '' }] })
    const msg = store.current!.messages[0]!
    expect(invokes(msg)[0]!.status).toBe('pending')
    expect(store.invokePrompt).toEqual({ messageId: msg.id, partIndex: 0, reasons: ['还没填写文本', '生成图片 缺少输入'] })
    expect(store.hardReasonOf(invokes(msg)[0]!)).toBe('')
    relay.fetchReply = () => ({ json: { data: [{ b64_json: PNG_B64 }] } })
    store.updateInvokeInput(msg.id, 0, 'cell-1', { text: '猫' })
    await store.forceInvokePrompt()
    expect(store.invokePrompt).toBeNull()
    await vi.waitFor(() => expect(invokes(store.current!.messages[0]!)[0]!.status).toBe('done'))
    expect(stored(store.current!.id).messages[0]!.parts[0]).toMatchObject({ invoke: { status: 'done' } })
  })

  it('cancelling a running row call keeps its steps', async () => {
    setUp()
    shell.on('relay_fetch', () => new Promise(() => {}))
    await store.boot()
    await store.refreshInvokeSources()
    const source = store.invokeSources!.rows[0]!
    await store.runInvoke({ kind: 'task-row', sourceId: source.id, sourceName: source.name, inputs: [{ key: 'cell-1', label: '', text: '猫' }] })
    const msgId = store.current!.messages[0]!.id
    await vi.waitFor(() => expect(invokes(store.current!.messages[0]!)[0]!.steps).toEqual([{ id: 'cell-2', label: '生成图片', tone: 'running' }]))
    expect(invokes(store.current!.messages[0]!)[0]!.progress).toBe('正在跑第 2 格')
    expect(store.invoking).toBe(true)
    store.cancelInvoke(msgId)
    await vi.waitFor(() => expect(invokes(store.current!.messages[0]!)[0]!.status).toBe('cancelled'))
    const call = invokes(store.current!.messages[0]!)[0]!
    expect(call.error).toBe('已取消')
    expect(call.steps).toEqual([{ id: 'cell-2', label: '生成图片', tone: 'running' }])
    expect(call.progress).toBeUndefined()
  })

  it('an attempt the queue retries (429) leaves the call running; the final outcome ends it', async () => {
    setUp()
    vi.useFakeTimers()
    let n = 0
    relay.fetchReply = () => (++n === 1 ? { status: 429, json: { error: { message: 'rate limited' } } } : { json: { data: [{ b64_json: PNG_B64 }] } })
    await store.boot()
    await store.refreshInvokeSources()
    const source = store.invokeSources!.rows[0]!
    await store.runInvoke({ kind: 'task-row', sourceId: source.id, sourceName: source.name, inputs: [{ key: 'cell-1', label: '', text: '猫' }] })
    await vi.advanceTimersByTimeAsync(500)
    expect(n).toBe(1)
    expect(invokes(store.current!.messages[0]!)[0]!.status).toBe('running')
    await vi.advanceTimersByTimeAsync(5000)
    expect(n).toBe(2)
    await vi.waitFor(() => expect(invokes(store.current!.messages[0]!)[0]!.status).toBe('done'))
  })
})

describe('the real chat completions adapter', () => {
  it('the second request of a tool round trip holds the call and its "tool" message', async () => {
    setUp({ appearance: { chatTools: 'auto' }, realAdapter: true })
    const chunk = (delta: unknown) => JSON.stringify({ choices: [{ index: 0, delta }] })
    relay.streamReply = (_call, n) =>
      n === 1
        ? { data: [chunk({ tool_calls: [{ index: 0, id: 'call_1', type: 'function', function: { name: 'task_1', arguments: '{"cell-1":' } }] }), chunk({ tool_calls: [{ index: 0, function: { arguments: '"猫"}' } }] }), '[DONE]'] }
        : { data: [chunk({ content: '画好了' }), '[DONE]'] }
    await store.boot()
    await store.send(text('画只猫'))
    await store.idle()
    const streams = relay.calls.filter((c) => c.command === 'relay_stream')
    expect(streams).toHaveLength(2)
    const messages = (streams[1]!.body as { messages: Record<string, unknown>[] }).messages
    expect(messages.slice(-2)).toEqual([
      { role: 'assistant', content: '', reasoning_content: '', tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'task_1', arguments: '{"cell-1":"猫"}' } }] },
      { role: 'tool', tool_call_id: 'call_1', content: expect.stringMatching(/^已完成。\n图片 1 张：img-1 \S+\.png$/) },
    ])
    expect(lastAssistant(store.current).parts).toEqual(text('画好了'))
  })
})
