import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import ApiKeyField from '../models/ApiKeyField.vue'
import { makeFixture, type Fixture } from '../models/testFixture'
import { CommandError } from '../test-support/fakeShell'
import DirectChannelSettings from './DirectChannelSettings.vue'
import RelayChannelSettings from './RelayChannelSettings.vue'

// The two channel groups against a native side that keeps the channel, the keys and the relay.

let f: Fixture
let wrapper: VueWrapper | null = null
let storedKey: string
let directKey: string
/** Answers of save_channel held back until the test lets them go. */
let holdSaves: (() => void)[] | null

function hint(key: string): string {
  return key === '' ? '' : `${key.slice(0, 2)}••${key.slice(-4)}`
}

beforeEach(() => {
  f = makeFixture()
  storedKey = 'sk-old-key-1234'
  directKey = ''
  holdSaves = null
  f.channel.config.baseUrl = 'https://relay.example/v1'
  f.channel.keyHint = hint(storedKey)
  const view = () => ({
    config: { id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl: f.channel.config.baseUrl },
    hasApiKey: storedKey !== '',
    keyHint: hint(storedKey),
  })
  f.shell.on('get_channel', view)
  f.shell.on('save_channel', async (args) => {
    if (holdSaves) await new Promise<void>((resolve) => holdSaves!.push(resolve))
    const config = args.config as { baseUrl: string }
    if (config.baseUrl.includes('broken')) throw new CommandError('保存通道配置失败: 磁盘已满')
    f.channel.config.baseUrl = config.baseUrl
    if (args.clearKey) storedKey = ''
    else if (typeof args.apiKey === 'string') storedKey = args.apiKey
    return view()
  })
  f.shell.on('reveal_channel_key', () => storedKey)
  const direct = () => ({ hasApiKey: directKey !== '', keyHint: hint(directKey) })
  f.shell.on('get_direct_channel', direct)
  f.shell.on('save_direct_key', (args) => {
    if (args.clearKey) directKey = ''
    else if (typeof args.apiKey === 'string') directKey = args.apiKey
    return direct()
  })
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  f.dispose()
  document.body.innerHTML = ''
})

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) {
    await flushPromises()
    await new Promise((resolve) => setTimeout(resolve, 0))
  }
}

async function mountGroup(component: typeof RelayChannelSettings): Promise<VueWrapper> {
  wrapper = mount(component, { attachTo: document.body })
  await settle()
  return wrapper
}

const baseInput = (w: VueWrapper) => w.get('input[aria-label="Base URL"]')
const keyField = (w: VueWrapper) => w.getComponent(ApiKeyField)
async function typeKey(w: VueWrapper, key: string): Promise<void> {
  keyField(w).vm.$emit('update:modelValue', key)
  await nextTick()
}
const action = (w: VueWrapper, label: string) => w.get(`button[aria-label="${label}"]`)

describe('the relay channel group "中转站"', () => {
  it('shows the stored address and the key only as its hint', async () => {
    const w = await mountGroup(RelayChannelSettings)
    expect(w.get('.settings-group-title').text()).toBe('中转站')
    expect((baseInput(w).element as HTMLInputElement).value).toBe('https://relay.example/v1')
    expect((w.get('[data-testid="api-key-input"]').element as HTMLInputElement).value).toBe('sk••1234')
    expect(w.html()).not.toContain('sk-old-key-1234')
  })

  it.each([
    ['the stored address typed with a trailing "/" and no key', ' https://relay.example/v1/ ', '', null, []],
    [
      'a new address with blanks and trailing "/"',
      ' https://new.example/v1// ',
      '',
      { baseUrl: 'https://new.example/v1', apiKey: null },
      [['success', '已保存']],
    ],
    [
      'a typed key under the stored address',
      'https://relay.example/v1',
      ' sk-new-key-5678 ',
      { baseUrl: 'https://relay.example/v1', apiKey: 'sk-new-key-5678' },
      [['success', '已保存']],
    ],
    ['an emptied address', '   ', 'sk-new-key-5678', null, [['error', 'Base URL 不能为空']]],
  ])('committing %s', async (_name, base, key, saved, toasts) => {
    const w = await mountGroup(RelayChannelSettings)
    await baseInput(w).setValue(base)
    await typeKey(w, key)
    await baseInput(w).trigger('keydown', { key: 'Enter' })
    await settle()
    const calls = f.shell.argsOf('save_channel')
    if (saved === null) {
      expect(calls).toEqual([])
    } else {
      expect(calls).toEqual([
        { config: { id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl: saved.baseUrl }, apiKey: saved.apiKey, clearKey: false },
      ])
      // The form shows what is stored now; the typed key is gone from it.
      expect((baseInput(w).element as HTMLInputElement).value).toBe(saved.baseUrl)
      expect(keyField(w).props('modelValue')).toBe('')
    }
    expect(f.toasts()).toEqual(toasts)
  })

  it('keeps what was typed when the save fails', async () => {
    const w = await mountGroup(RelayChannelSettings)
    await baseInput(w).setValue('https://broken.example')
    await typeKey(w, 'sk-typed-0000')
    keyField(w).vm.$emit('commit')
    await settle()
    expect(f.toasts()).toEqual([['error', '保存通道配置失败: 磁盘已满']])
    expect((baseInput(w).element as HTMLInputElement).value).toBe('https://broken.example')
    expect(keyField(w).props('modelValue')).toBe('sk-typed-0000')
    expect(storedKey).toBe('sk-old-key-1234')
  })

  it('saves what is pending when the page is left', async () => {
    const w = await mountGroup(RelayChannelSettings)
    await baseInput(w).setValue('https://left.example/v1/')
    await typeKey(w, 'sk-left-behind-9999')
    w.unmount()
    wrapper = null
    await settle()
    expect(f.shell.argsOf('save_channel')).toMatchObject([
      { config: { baseUrl: 'https://left.example/v1' }, apiKey: 'sk-left-behind-9999', clearKey: false },
    ])
    expect(storedKey).toBe('sk-left-behind-9999')
  })

  it('leaving while a save is under way waits for it and saves only what came after', async () => {
    holdSaves = []
    const w = await mountGroup(RelayChannelSettings)
    await baseInput(w).setValue('https://first.example')
    await baseInput(w).trigger('blur')
    await settle()
    expect(holdSaves).toHaveLength(1)
    // Typed while the first save runs, then the page is left.
    await typeKey(w, 'sk-second-2222')
    w.unmount()
    wrapper = null
    await settle()
    expect(f.shell.argsOf('save_channel')).toHaveLength(1)
    holdSaves.shift()!()
    await settle()
    holdSaves.shift()!()
    await settle()
    expect(f.shell.argsOf('save_channel')).toMatchObject([
      { config: { baseUrl: 'https://first.example' }, apiKey: null },
      { config: { baseUrl: 'https://first.example' }, apiKey: 'sk-second-2222' },
    ])
    expect([f.channel.config.baseUrl, storedKey]).toEqual(['https://first.example', 'sk-second-2222'])
  })

  it('clears the key but keeps the address', async () => {
    const w = await mountGroup(RelayChannelSettings)
    await action(w, '清除 Key').trigger('click')
    await settle()
    expect(f.shell.argsOf('save_channel')).toMatchObject([{ config: { baseUrl: 'https://relay.example/v1' }, clearKey: true }])
    expect(storedKey).toBe('')
    expect(action(w, '清除 Key').attributes('disabled')).toBeDefined()
    expect(f.toasts()).toEqual([['success', '已清除 Key']])
  })

  it('saves a typed key before testing, so the test runs with it', async () => {
    f.relay.fetchReply = () => ({ json: { candidates: [] } })
    const w = await mountGroup(RelayChannelSettings)
    await typeKey(w, 'sk-fresh-key-4321')
    await action(w, '测试连通').trigger('click')
    await settle()
    expect(f.shell.names().indexOf('save_channel')).toBeLessThan(f.shell.names().indexOf('relay_fetch'))
    expect(f.relay.last.path).toBe('/v1beta/models/gemini-3.7-flash:generateContent')
    expect(f.toasts()).toEqual([
      ['success', '已保存'],
      ['success', '连通正常（Gemini Flash）'],
    ])
  })

  it('shows a failed test with the vendor\'s message', async () => {
    f.relay.fetchReply = () => ({ status: 401, json: { error: { message: 'Incorrect API key provided' } } })
    const w = await mountGroup(RelayChannelSettings)
    await action(w, '测试连通').trigger('click')
    expect(action(w, '测试连通').attributes('aria-busy')).toBe('true')
    await settle()
    expect(f.toasts()).toEqual([['error', 'Incorrect API key provided']])
    expect(action(w, '测试连通').attributes('aria-busy')).toBeUndefined()
  })
})

describe('the group "DeepSeek 官方"', () => {
  it('saves a typed key on commit, trimmed, and nothing for a blank one', async () => {
    const w = await mountGroup(DirectChannelSettings)
    expect(w.get('.settings-group-title').text()).toBe('DeepSeek 官方')
    expect(action(w, '清除 Key').attributes('disabled')).toBeDefined()
    await typeKey(w, '   ')
    keyField(w).vm.$emit('commit')
    await settle()
    expect(f.shell.argsOf('save_direct_key')).toEqual([])
    await typeKey(w, ' sk-deep-abcdef ')
    keyField(w).vm.$emit('commit')
    await settle()
    expect(f.shell.argsOf('save_direct_key')).toEqual([{ id: 'deepseek', apiKey: 'sk-deep-abcdef', clearKey: false }])
    expect(keyField(w).props('savedMask')).toBe('sk••cdef')
    expect(action(w, '清除 Key').attributes('disabled')).toBeUndefined()
  })

  it('saves a pending key when the page is left, and clears a stored one', async () => {
    let w = await mountGroup(DirectChannelSettings)
    await typeKey(w, 'sk-deep-left-0000')
    w.unmount()
    await settle()
    expect(directKey).toBe('sk-deep-left-0000')

    w = await mountGroup(DirectChannelSettings)
    await action(w, '清除 Key').trigger('click')
    await settle()
    expect(f.shell.argsOf('save_direct_key').at(-1)).toEqual({ id: 'deepseek', apiKey: null, clearKey: true })
    expect(directKey).toBe('')
  })

  it('tests the official channel after saving a typed key', async () => {
    f.relay.fetchReply = () => ({ json: { choices: [{ message: { content: 'ok' } }] } })
    const w = await mountGroup(DirectChannelSettings)
    await typeKey(w, 'sk-deep-probe-1111')
    await action(w, '测试连通').trigger('click')
    await settle()
    expect(f.relay.last).toMatchObject({ channel: 'deepseek', path: '/chat/completions' })
    expect(f.toasts().at(-1)?.[0]).toBe('success')
    expect(f.toasts().at(-1)?.[1]).toMatch(/^连通正常（.+）$/)
  })
})
