import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { CommandError, FakeShell } from '../test-support/fakeShell'
import { officialDeepSeekModel, requireRelayChannel } from './channel'

describe('officialDeepSeekModel', () => {
  it.each([
    ['deepseek-v4-flash', 'deepseek-flash'],
    [' deepseek-v4.1-flash ', 'deepseek-flash'],
    ['deepseek-v4-flash-vision-exp', 'deepseek-flash'],
    ['deepseek-v4-pro', 'deepseek-v4-pro'],
    ['gpt-5.5', undefined],
    ['toString', undefined],
  ])('%j -> %j', (id, name) => {
    expect(officialDeepSeekModel(id)).toBe(name)
  })
})

describe('requireRelayChannel', () => {
  let shell: FakeShell
  let view: () => unknown
  beforeEach(() => {
    shell = new FakeShell()
    shell.on('get_channel', () => view())
  })
  afterEach(() => shell.dispose())

  const config = (baseUrl: string) => ({ id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl })

  it('passes with an address and a key', async () => {
    view = () => ({ config: config('https://relay.example/v1'), hasApiKey: true, keyHint: 'sk••••abcd' })
    await expect(requireRelayChannel()).resolves.toBeUndefined()
  })

  it.each([
    ['no address', { config: config('  '), hasApiKey: true, keyHint: '' }],
    ['no key', { config: config('https://relay.example'), hasApiKey: false, keyHint: '' }],
    ['no config', { hasApiKey: true }],
  ])('refuses with %s', async (_name, answer) => {
    view = () => answer
    await expect(requireRelayChannel()).rejects.toThrow('请先在「账号 › 通道」里填写 Base URL 和 Key')
  })

  it('passes on the channel error unchanged', async () => {
    view = () => {
      throw new CommandError('通道配置损坏: expected value at line 1 column 1')
    }
    await expect(requireRelayChannel()).rejects.toBe('通道配置损坏: expected value at line 1 column 1')
  })
})
