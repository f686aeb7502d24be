import { afterEach, describe, expect, it, vi } from 'vitest'
import { FakeShell, withDocuments } from '../test-support/fakeShell'
import { FakeRelay } from '../test-support/fakeRelay'
import { resetCatalogStoreForTests } from '../catalog/store'
import { setWatermarkEnabled } from '../watermark'
import { IMAGE_MODEL, edge, graphOf, node, testContext } from '../canvas/testkit'
import { PNG_B64 } from '../grid/testkit'
import { checkGraphCall, graphFields, progressOf, stepOf } from './graphCalls'
import { createChatStore, type ChatStore } from './store'
import type { InvokeRecord, InvokeStep } from './types'

const ctx = () => {
  const c = testContext()
  return { catalog: c.catalog, styles: c.styles, rows: [], webhooks: [] }
}

describe('workflow fields and checks', () => {
  it('one field per input node; untitled ones numbered', () => {
    const graph = graphOf([
      node('a', 'input.text', { value: 'x' }),
      node('b', 'input.text', { value: '', multiline: true }),
      node('c', 'input.image', { files: [{ name: '', path: '/p.png', mimeType: '' }, { name: 'no path', path: '' }] }),
      node('d', 'input.text', {}, { title: '  标题 ' }),
    ])
    expect(graphFields(graph).map((f) => [f.key, f.label, f.kind, f.maxImages])).toEqual([
      ['a', '文本', 'text', 0],
      ['b', '文本 2', 'multiline', 0],
      ['c', '图片', 'image', 8],
      ['d', '标题', 'text', 0],
    ])
    expect(graphFields(graph)[2]!.images).toEqual([{ path: '/p.png', name: 'image.png', mimeType: 'image/png' }])
  })

  it('an empty prompt feeding an image node is soft; a text given by the call clears it', () => {
    const graph = graphOf(
      [node('t', 'input.text', { value: '' }), node('g', 'ai.image', { vendor: 'gpt', model: IMAGE_MODEL.id }), node('o', 'output.preview')],
      [edge('t', 'text', 'g', 'prompt'), edge('g', 'image', 'o', 'value')],
    )
    expect(checkGraphCall(graph, [], ctx(), [graph])).toContainEqual({ level: 'soft', key: 't', reason: '还没填写文本' })
    expect(checkGraphCall(graph, [{ key: 't', label: '文本', text: '猫' }], ctx(), [graph])).toEqual([])
  })

  const step: InvokeStep = { id: 'n', label: 'N', tone: 'waiting', detail: '旧' }
  it.each([
    ['queued', {}, 'waiting', '旧'],
    ['running', {}, 'running', '旧'],
    ['paused', {}, 'paused', '旧'],
    ['cached', {}, 'done', undefined],
    ['failed', { error: '额度不足' }, 'error', '额度不足'],
    ['failed', {}, 'error', '失败'],
    ['skipped', {}, 'idle', '跳过'],
    ['cancelled', {}, 'idle', '已取消'],
  ] as const)('node state %s gives a step %s', (status, extra, tone, detail) => {
    const next = stepOf(step, { status, ...extra })
    expect([next.tone, next.detail]).toEqual([tone, detail])
  })

  it('progress: waiting for approval, a node\'s own line, or finished / all', () => {
    const s = (tone: InvokeStep['tone'], detail?: string): InvokeStep => ({ id: tone, label: '', tone, ...(detail ? { detail } : {}) })
    expect(progressOf([s('paused'), s('running')], '3/5')).toBe('等待确认')
    expect(progressOf([s('running'), s('waiting')], '生成 1/2')).toBe('生成 1/2')
    expect(progressOf([s('done'), s('idle', '跳过'), s('running'), s('waiting')], undefined)).toBe('2 / 4')
    expect(progressOf([s('waiting')], undefined)).toBe('')
  })
})

describe('workflow calls in a chat', () => {
  let shell: FakeShell
  let store: ChatStore
  afterEach(() => {
    store.dispose()
    shell.dispose()
  })

  async function setUp(graph: ReturnType<typeof graphOf>) {
    resetCatalogStoreForTests()
    setWatermarkEnabled(false)
    shell = new FakeShell()
    const relay = new FakeRelay(shell)
    const docs = withDocuments(shell)
    docs.set('models.prefs.json', { version: 2, models: [{ id: 'gpt-5.5', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat', chat: true }, IMAGE_MODEL] })
    docs.set('graphs.json', { version: 2, currentId: graph.id, groups: [{ id: 'group-1', name: '海报', shared: false }], graphs: [graph] })
    shell.on('get_catalog_paths', () => ({ dataDir: '/d' }))
    shell.on('catalog_has_remote', () => false)
    shell.on('account_get', () => ({ nickname: '', email: 'a@b.cn', mode: 'local' }))
    shell.on('get_channel', () => ({ config: { baseUrl: 'https://relay.example' }, hasApiKey: true }))
    shell.on('save_local_file', (a) => `/d/${String(a.subdirectory)}/${String(a.suggestedName)}`)
    shell.on('append_history', () => null)
    shell.on('append_log', () => null)
    shell.on('read_app_data_file', () => PNG_B64)
    relay.fetchReply = () => ({ json: { data: [{ b64_json: PNG_B64 }] } })
    store = createChatStore()
    await store.boot()
    await store.refreshInvokeSources()
    return relay
  }

  const poster = graphOf(
    [node('t', 'input.text', { value: '猫' }), node('g', 'ai.image', { vendor: 'gpt', model: IMAGE_MODEL.id }), node('o', 'output.preview'), node('m', 'misc.note', { text: '说明' })],
    [edge('t', 'text', 'g', 'prompt'), edge('g', 'image', 'o', 'value')],
    { name: '海报画布', updatedAt: 5 },
  )

  function modelCalls(count: number): InvokeRecord[] {
    return Array.from({ length: count }, (_, i) => ({
      kind: 'graph' as const,
      sourceId: poster.id,
      sourceName: '海报画布',
      inputs: [{ key: 't', label: '文本', text: `猫 ${i}` }],
      status: 'pending' as const,
      origin: 'model' as const,
      toolCallId: `c${i}`,
      startedAt: 0,
    }))
  }

  it('"全部运行" over eleven workflow calls runs them all: their image nodes get queue slots', async () => {
    const relay = await setUp(poster)
    expect(store.invokeSources!.graphs.map((g) => [g.name, g.groupName, g.disabled])).toEqual([['海报画布', '海报', undefined]])
    const chat = await store.createChat()
    const calls = modelCalls(11)
    chat.messages.push({ id: 'a1', role: 'assistant', createdAt: 0, status: 'done', parts: calls.map((invoke) => ({ type: 'invoke' as const, invoke })) })
    await store.confirmAllInvokes('a1')
    await vi.waitFor(
      () => expect(store.current!.messages[0]!.parts.map((p) => (p.type === 'invoke' ? p.invoke.status : ''))).toEqual(Array(11).fill('done')),
      { timeout: 15_000 },
    )
    expect(relay.calls.filter((c) => c.command === 'relay_fetch')).toHaveLength(11)
    const first = store.current!.messages[0]!.parts[0]!
    expect(first.type === 'invoke' && first.invoke.result!.images[0]!.path).toMatch(/^\/d\/chat-files\/chat-\d+-\d+\.png$/)
  })

  it('cancelling a running workflow call leaves its steps as they were', async () => {
    await setUp(poster)
    shell.on('relay_fetch', () => new Promise(() => {}))
    await store.runInvoke({ kind: 'graph', sourceId: poster.id, sourceName: '海报画布', inputs: [{ key: 't', label: '文本', text: '猫' }] })
    const call = () => (store.current!.messages[0]!.parts[0] as { invoke: InvokeRecord }).invoke
    await vi.waitFor(() => expect(call().steps?.find((s) => s.id === 'g')?.tone).toBe('running'))
    const before = call().steps!.map((s) => s.label)
    expect(before).toEqual(['文本', '生图', '预览'])
    store.cancelInvoke(store.current!.messages[0]!.id, 0)
    await vi.waitFor(() => expect(call().status).toBe('cancelled'))
    expect(call().error).toBe('已取消')
    expect(call().steps!.map((s) => [s.id, s.tone, s.detail])).toEqual([
      ['t', 'done', undefined],
      ['g', 'idle', '已取消'],
      ['o', expect.any(String), expect.anything()],
    ])
  })

  it('a workflow without output nodes answers what its last nodes made', async () => {
    const plain = graphOf(
      [node('t', 'input.text', { value: '猫' }), node('g', 'ai.image', { vendor: 'gpt', model: IMAGE_MODEL.id })],
      [edge('t', 'text', 'g', 'prompt')],
      { name: '没有输出', updatedAt: 1 },
    )
    await setUp(plain)
    await store.runInvoke({ kind: 'graph', sourceId: plain.id, sourceName: '没有输出', inputs: [{ key: 't', label: '文本', text: '狗' }] })
    const call = () => (store.current!.messages[0]!.parts[0] as { invoke: InvokeRecord }).invoke
    await vi.waitFor(() => expect(call().status).toBe('done'))
    expect(call().result!.texts).toEqual([])
    expect(call().result!.images).toHaveLength(1)
  })
})
