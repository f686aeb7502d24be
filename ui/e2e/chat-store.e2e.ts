// The chat store in the real program: a model that calls a grid row as a tool, through the real
// native relay, against the fake vendor program.
import { existsSync, readdirSync } from 'node:fs'
import { createServer, type Server } from 'node:http'
import { join } from 'node:path'
import { afterEach, expect, test } from 'vitest'
import { startProgram, type Program } from './harness'
import { aiBundle } from './ai/bundle'
import { startFakeVendor, VENDOR_KEY, type FakeVendorProcess } from './ai/fakeVendor'
import { startKeyring } from './ai/keyring'
import { gridCell } from './studio/setup'

let program: Program | null = null
let vendor: FakeVendorProcess | null = null
let clock: Server | null = null

afterEach(async () => {
  await program?.stop()
  await vendor?.stop()
  if (clock) await new Promise((r) => clock!.close(r))
  delete process.env.QUILLOMER_TEST_CLOCK_SITES
  program = vendor = clock = null
})

const sse = (delta: unknown) => `data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', choices: [{ index: 0, delta }] })}\n\n`

test('tools "auto": the model calls a row, the row runs on the image route, the closing answer streams', async () => {
  // The trusted clock reads a Date header on 127.0.0.1 only.
  clock = createServer((_q, r) => r.writeHead(200, { Date: 'Sun, 06 Nov 1994 08:49:37 GMT' }).end())
  await new Promise<void>((r) => clock!.listen(0, '127.0.0.1', r))
  const port = (clock.address() as { port: number }).port
  process.env.QUILLOMER_TEST_CLOCK_SITES = `http://127.0.0.1:${port}`
  vendor = await startFakeVendor()
  program = await startProgram()
  await startKeyring(program)
  await program.driver.executeScript(await aiBundle())

  const tasks = {
    version: 3,
    groups: [{ id: 'group-1', name: '电商', shared: false, collapsed: false }],
    rows: [{
      id: 'row-1', name: '猫图', groupId: 'group-1', shared: false, imageHistory: [],
      cells: [
        gridCell(1, 'text-input-single', { moduleType: 'input', moduleName: '单条文本' }),
        gridCell(2, 'ai-image-generation', { moduleType: 'ai', moduleName: '生成图片', vendor: 'gpt', model: 'gpt-image-2', inputSources: [1] }),
        gridCell(3, 'output-image', { moduleType: 'output', moduleName: '输出图片' }),
      ],
    }],
  }
  const prepared = await program.inPage<{ error?: string }>(
    `const [baseUrl, key, tasks, done] = arguments;
     (async () => {
       await __ai.ready;
       await __ai.invoke('save_channel', { config: { id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl }, apiKey: key, clearKey: false });
       await __ai.invoke('account_send_email_code', { email: 'chat@example.cn' });
       await __ai.invoke('account_verify_email_code', { email: 'chat@example.cn', code: '482913' });
       await __ai.invoke('write_data_json', { fileName: 'models.prefs.json', value: { version: 2, models: [
         { id: 'gpt-5.5', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat', chat: true },
         { id: 'gpt-image-2', vendor: 'gpt', mode: 'image', providerKind: 'openai-image' },
       ] } });
       await __ai.invoke('write_data_json', { fileName: 'appearance.json', value: { chatTools: 'auto', aiWatermark: false } });
       await __ai.invoke('write_data_json', { fileName: 'tasks.json', value: tasks });
     })().then(() => done({}), (e) => done({ error: String(e) }))`,
    vendor.baseUrl,
    VENDOR_KEY,
    tasks,
  )
  expect(prepared.error).toBeUndefined()

  await vendor.next({
    path: '/v1/chat/completions',
    sse: [
      sse({ role: 'assistant', content: '' }),
      sse({ tool_calls: [{ index: 0, id: 'call_cat', type: 'function', function: { name: 'task_1', arguments: '{"cell-1":' } }] }),
      sse({ tool_calls: [{ index: 0, function: { arguments: '"一只橘猫"}' } }] }),
      'data: [DONE]\n\n',
    ],
  })
  await vendor.next({ path: '/v1/chat/completions', sse: [sse({ content: '画好了，' }), sse({ content: '是一只橘猫。' }), 'data: [DONE]\n\n'] })

  const outcome = await program.inPage<{ id?: string; error?: string }>(
    `const done = arguments[0];
     (async () => {
       const store = __ai.createChatStore();
       await store.boot();
       await store.send([{ type: 'text', text: '用猫图画一只橘猫' }]);
       await store.idle();
       return store.current.id;
     })().then((id) => done({ id }), (e) => done({ error: String(e) }))`,
  )
  expect(outcome.error).toBeUndefined()
  const id = outcome.id!

  const file = await program.inPage<{ chat: { messages: Record<string, any>[] }; history: Record<string, unknown>[]; index: { items: { id: string; title: string }[] } }>(
    `const [id, done] = arguments;
     Promise.all([
       __ai.invoke('read_data_json', { fileName: 'chats/' + id + '.json' }),
       __ai.invoke('read_data_json', { fileName: 'history.json' }),
       __ai.invoke('read_data_json', { fileName: 'chats/index.json' }),
     ]).then(([chat, history, index]) => done({ chat, history, index }))`,
    id,
  )
  const [user, first, second] = file.chat.messages
  expect(user).toMatchObject({ role: 'user', status: 'done' })
  expect(first).toMatchObject({ role: 'assistant', status: 'done', toolCalls: [{ id: 'call_cat', name: 'task_1' }] })
  const call = first!.parts.find((p: { type: string }) => p.type === 'invoke').invoke
  expect(call).toMatchObject({ status: 'done', origin: 'model', toolCallId: 'call_cat', inputs: [{ key: 'cell-1', text: '一只橘猫' }] })
  const imagePath: string = call.result.images[0].path
  expect(imagePath.startsWith(join(program.dataDir, 'chat-files') + '/')).toBe(true)
  expect(existsSync(imagePath)).toBe(true)
  expect(readdirSync(join(program.dataDir, 'chat-files'))).toHaveLength(1)
  expect(second).toMatchObject({ role: 'assistant', status: 'done', parts: [{ type: 'text', text: '画好了，是一只橘猫。' }] })
  expect(file.history.some((e) => e.source === 'chat' && e.resultPath === imagePath)).toBe(true)
  expect(file.index.items[0]).toMatchObject({ id, title: '用猫图画一只橘猫' })

  // The second request carried the call and its result back to the model.
  const chats = (await vendor.requests()).filter((r) => r.target === '/v1/chat/completions')
  expect(chats).toHaveLength(2)
  const messages = JSON.parse(chats[1]!.body).messages as Record<string, unknown>[]
  expect(messages.at(-2)).toMatchObject({ role: 'assistant', tool_calls: [{ id: 'call_cat', function: { name: 'task_1' } }] })
  expect(messages.at(-1)).toMatchObject({ role: 'tool', tool_call_id: 'call_cat' })
  expect((await vendor.requests()).some((r) => r.target === '/v1/images/generations')).toBe(true)
})
