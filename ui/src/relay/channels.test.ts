import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { setTransport } from '../bridge'
import {
  defaultChannelConfig,
  getChannelView,
  getDirectChannel,
  normalizeBaseUrl,
  planChannelSave,
  planDirectKeySave,
  revealChannelKey,
  revealDirectKey,
  saveChannelSettings,
  saveDirectKey,
} from '.'

let calls: { name: string; args: unknown }[]
let answer: { status: number; body: string }

beforeEach(() => {
  calls = []
  answer = { status: 200, body: 'null' }
  setTransport(async (name, body) => {
    calls.push({ name, args: JSON.parse(body) })
    return { ...answer, seq: null }
  })
})

afterEach(() => setTransport(null))

describe('normalizeBaseUrl', () => {
  it.each([
    ['  https://r.example/v1/// ', 'https://r.example/v1'],
    ['https://r.example', 'https://r.example'],
    ['/', ''],
    ['   ', ''],
    ['https://r.example/ /', 'https://r.example/ '],
  ])('%j -> %j', (input, expected) => {
    expect(normalizeBaseUrl(input)).toBe(expected)
  })
})

describe('planChannelSave', () => {
  it.each([
    ['the saved address typed with a trailing "/", no key', 'https://r.example/', '', 'https://r.example', { kind: 'none' }],
    ['nothing typed, nothing saved', '  ', '', '', { kind: 'none' }],
    ['a new address', 'https://new.example//', '', 'https://r.example', { kind: 'save', baseUrl: 'https://new.example' }],
    ['the same address with a key', 'https://r.example', ' sk-1 ', 'https://r.example', { kind: 'save', baseUrl: 'https://r.example', apiKey: 'sk-1' }],
    ['a blank key is no key', 'https://new.example', '   ', '', { kind: 'save', baseUrl: 'https://new.example' }],
    ['an emptied address', ' / ', '', 'https://r.example', { kind: 'error', message: 'Base URL 不能为空' }],
    ['a key without an address', '', 'sk-1', '', { kind: 'error', message: 'Base URL 不能为空' }],
  ])('%s', (_label, baseUrl, typedKey, saved, plan) => {
    expect(planChannelSave({ baseUrl, typedKey }, { baseUrl: saved })).toEqual(plan)
  })
})

describe('planDirectKeySave', () => {
  it.each([
    ['  sk-ds  ', { kind: 'save', apiKey: 'sk-ds' }],
    ['', { kind: 'none' }],
    [' \t', { kind: 'none' }],
  ])('%j', (typed, plan) => {
    expect(planDirectKeySave(typed)).toEqual(plan)
  })
})

describe('channel commands', () => {
  it('getChannelView fills what the answer lacks', async () => {
    answer = { status: 200, body: '{"hasApiKey":1}' }
    await expect(getChannelView()).resolves.toEqual({ config: defaultChannelConfig, hasApiKey: true, keyHint: '' })
    answer = { status: 200, body: 'null' }
    await expect(getChannelView()).resolves.toEqual({ config: defaultChannelConfig, hasApiKey: false, keyHint: '' })
    const view = { config: { id: 'custom-default', kind: 'custom', name: 'n', baseUrl: 'https://r' }, hasApiKey: true, keyHint: 'sk•key' }
    answer = { status: 200, body: JSON.stringify(view) }
    await expect(getChannelView()).resolves.toEqual(view)
    expect(calls.map((c) => c.name)).toEqual(['get_channel', 'get_channel', 'get_channel'])
  })

  it('saveChannelSettings sends the default config with the normalised address', async () => {
    await saveChannelSettings({ baseUrl: ' https://r.example/v1/ ', apiKey: '  sk-new  ' })
    await saveChannelSettings({ baseUrl: 'https://r.example', apiKey: '   ', clearKey: true })
    expect(calls).toEqual([
      {
        name: 'save_channel',
        args: {
          config: { id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl: 'https://r.example/v1' },
          apiKey: 'sk-new',
          clearKey: false,
        },
      },
      {
        name: 'save_channel',
        args: {
          config: { id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl: 'https://r.example' },
          apiKey: null,
          clearKey: true,
        },
      },
    ])
  })

  it('direct channel helpers', async () => {
    answer = { status: 200, body: '{"hasApiKey":true,"keyHint":"sk•••abcd"}' }
    await expect(getDirectChannel('deepseek')).resolves.toEqual({ hasApiKey: true, keyHint: 'sk•••abcd' })
    await expect(saveDirectKey({ id: 'deepseek', apiKey: ' k ' })).resolves.toEqual({ hasApiKey: true, keyHint: 'sk•••abcd' })
    answer = { status: 200, body: '"sk-plain"' }
    await expect(revealDirectKey('deepseek')).resolves.toBe('sk-plain')
    await expect(revealChannelKey()).resolves.toBe('sk-plain')
    expect(calls).toEqual([
      { name: 'get_direct_channel', args: { id: 'deepseek' } },
      { name: 'save_direct_key', args: { id: 'deepseek', apiKey: 'k', clearKey: false } },
      { name: 'reveal_direct_key', args: { id: 'deepseek' } },
      { name: 'reveal_channel_key', args: {} },
    ])
  })

  it('failures reach the caller as the command text', async () => {
    answer = { status: 500, body: '"尚未保存 API Key"' }
    await expect(revealChannelKey()).rejects.toBe('尚未保存 API Key')
    answer = { status: 500, body: '"不支持的官方通道"' }
    await expect(getDirectChannel('DeepSeek')).rejects.toBe('不支持的官方通道')
  })
})
