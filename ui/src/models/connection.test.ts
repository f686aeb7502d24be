import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { resetCatalogStoreForTests } from '../catalog/store'
import { FakeRelay } from '../test-support/fakeRelay'
import { FakeShell, withDocuments } from '../test-support/fakeShell'
import { testCustomModel, testDirectConnection, testRelayConnection } from './connection'

let shell: FakeShell
let relay: FakeRelay
let docs: Map<string, unknown>
let channel: { config: { baseUrl: string }; hasApiKey: boolean; keyHint: string }
let directKey: boolean

beforeEach(() => {
  resetCatalogStoreForTests()
  shell = new FakeShell()
  docs = withDocuments(shell)
  relay = new FakeRelay(shell)
  channel = { config: { baseUrl: 'https://relay.example' }, hasApiKey: true, keyHint: 'sk••••1234' }
  directKey = true
  shell.on('get_channel', () => channel)
  shell.on('get_direct_channel', () => ({ hasApiKey: directKey, keyHint: directKey ? '••••' : '' }))
  shell.on('get_catalog_paths', () => ({}))
  shell.on('catalog_has_remote', () => false)
})
afterEach(() => shell.dispose())

describe('testRelayConnection', () => {
  it('asks the built-in Gemini text model and answers its alias', async () => {
    relay.fetchReply = () => ({ json: { candidates: [] } })
    expect(await testRelayConnection({ baseUrl: ' https://relay.example// ', typedKey: '' })).toBe('Gemini Flash')
    expect(relay.last).toEqual({
      command: 'relay_fetch',
      method: 'POST',
      path: '/v1beta/models/gemini-3.7-flash:generateContent',
      body: {
        contents: [{ role: 'user', parts: [{ text: 'Reply with the single word ok' }] }],
        generationConfig: { thinkingConfig: { includeThoughts: false, thinkingLevel: 'low' } },
      },
      form: null,
      channel: null,
    })
  })

  it.each([
    ['an address that differs from the saved one', { baseUrl: 'https://other.example', typedKey: '' }],
    ['a typed key', { baseUrl: 'https://relay.example', typedKey: 'sk-new' }],
  ])('refuses %s', async (_name, form) => {
    await expect(testRelayConnection(form)).rejects.toThrow('请先保存 Base URL 和 Key，再测试连通')
    expect(relay.calls).toEqual([])
  })

  it('falls back to an image Gemini model and encodes its name', async () => {
    docs.set('models.json', {
      models: [
        { id: 'gpt-x', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat' },
        { id: 'g img', vendor: 'google', mode: 'image', providerKind: 'gemini', label: 'G Img' },
      ],
    })
    expect(await testRelayConnection({ baseUrl: 'https://relay.example', typedKey: '' })).toBe('G Img')
    expect(relay.last.path).toBe('/v1beta/models/g%20img:generateContent')
  })

  it('refuses when the catalog has no Gemini model', async () => {
    docs.set('models.json', { models: [{ id: 'gpt-x', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat' }] })
    await expect(testRelayConnection({ baseUrl: 'https://relay.example', typedKey: '' })).rejects.toThrow(
      '服务端清单里没有 Gemini 模型，无法测试连通',
    )
  })

  it('reports the vendor error text of a wrong key', async () => {
    relay.fetchReply = () => ({ status: 401, json: { error: { message: 'API key not valid', code: 401 } } })
    await expect(testRelayConnection({ baseUrl: 'https://relay.example', typedKey: '' })).rejects.toThrow('API key not valid')
  })
})

describe('testDirectConnection', () => {
  it('uses the official flash name on the direct channel', async () => {
    relay.fetchReply = () => ({ json: { choices: [] } })
    expect(await testDirectConnection({ typedKey: '' })).toBe('DeepSeek V4.1 Flash')
    expect(relay.last).toMatchObject({
      channel: 'deepseek',
      path: '/chat/completions',
      body: {
        model: 'deepseek-flash',
        messages: [{ role: 'user', content: 'Reply with the single word ok' }],
        max_tokens: 16,
        thinking: { type: 'disabled' },
      },
    })
  })

  it('prefers a flash model even when a pro model comes first', async () => {
    docs.set('models.json', {
      models: [
        { id: 'deepseek-v4-pro', vendor: 'deepseek', mode: 'text', providerKind: 'openai-chat' },
        { id: 'deepseek-v4-flash', vendor: 'deepseek', mode: 'text', providerKind: 'openai-chat', alias: 'Flash' },
      ],
    })
    expect(await testDirectConnection({ typedKey: '' })).toBe('Flash')
  })

  it.each([
    ['with a typed key', true, 'sk-typed'],
    ['without a stored key', false, ''],
  ])('refuses %s', async (_name, stored, typedKey) => {
    directKey = stored
    await expect(testDirectConnection({ typedKey })).rejects.toThrow('请先保存 Key，再测试连通')
  })

  it('refuses when no catalog model can use the official channel', async () => {
    docs.set('models.json', { models: [{ id: 'gpt-x', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat' }] })
    await expect(testDirectConnection({ typedKey: '' })).rejects.toThrow('清单里没有能走官方的 DeepSeek 型号，无法测试连通')
  })
})

describe('testCustomModel', () => {
  it.each([
    ['chat', false, '/chat/completions', { model: 'my-gpt', messages: [{ role: 'user', content: 'Reply with the single word ok' }], max_tokens: 16 }],
    [
      'chat',
      true,
      '/chat/completions',
      { model: 'my-gpt', max_tokens: 16, thinking: { type: 'enabled' }, reasoning_effort: 'high', messages: [{ role: 'user', content: 'Reply with the single word ok' }] },
    ],
    ['image', true, '/images/generations', { model: 'my-gpt', prompt: 'ok', n: 1, size: '1024x1024' }],
  ] as const)('usage %s, thinking %s', async (usage, thinking, path, body) => {
    expect(await testCustomModel({ id: '  my-gpt ', usage, thinking })).toBe('my-gpt')
    expect(relay.last.path).toBe(path)
    expect(relay.last.body).toEqual(body)
  })

  it.each([
    ['', '请填写调用名称'],
    ['my gpt', '调用名称只能用字母、数字和 . _ : / -'],
  ])('refuses the name %j', async (id, text) => {
    await expect(testCustomModel({ id, usage: 'chat' })).rejects.toThrow(text)
  })

  it('refuses without a relay channel', async () => {
    channel.config.baseUrl = ''
    await expect(testCustomModel({ id: 'x', usage: 'chat' })).rejects.toThrow('请先在「账号 › 通道」里填写 Base URL 和 Key')
  })
})
