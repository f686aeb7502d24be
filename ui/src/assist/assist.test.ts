import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { builtInCatalog } from '../catalog/store'
import { chatAnswer, deepseekFlash, makeFixture, textModel, type Fixture } from '../models/testFixture'
import { assistPrompt } from './assist'
import { ASSIST_INSTRUCTION, MULTI_LINE_RULE } from './instruction'
import { resolveTextAssist } from './resolve'

let f: Fixture
beforeEach(() => {
  f = makeFixture()
  f.setModels([deepseekFlash, textModel('gpt-4o-mini'), textModel('gemini-x', { vendor: 'google', providerKind: 'gemini' })])
  f.relay.fetchReply = () => chatAnswer('好的，以下是优化后的提示词：\n一只橘猫趴在窗台上')
})
afterEach(() => {
  f.dispose()
  vi.useRealTimers()
})

const lastUserText = () => (f.relay.last.body as { messages: { content: string }[] }).messages.at(-1)!.content

describe('resolveTextAssist', () => {
  const catalog = { ...builtInCatalog() }

  it.each([
    ['the default prefers deepseek-v4.1-flash', '', 'relay', 'deepseek-v4.1-flash', 'deepseek-v4.1-flash', undefined],
    ['a chosen model goes by its id on the relay', 'gpt-5.5', 'relay', 'gpt-5.5', 'gpt-5.5', undefined],
    ['the official channel uses the official name', 'deepseek-v4-pro', 'deepseek', 'deepseek-v4-pro', 'deepseek-v4-pro', 'deepseek'],
    ['the default on the official channel', '', 'deepseek', 'deepseek-v4.1-flash', 'deepseek-flash', 'deepseek'],
  ] as const)('%s', (_name, modelId, channel, id, requestModel, resolvedChannel) => {
    const resolved = resolveTextAssist(catalog, { modelId, channel })
    expect([resolved.model.id, resolved.requestModel, resolved.channel]).toEqual([id, requestModel, resolvedChannel])
  })

  it('falls back to deepseek-v4-flash as the default', () => {
    const models = [textModel('deepseek-v4-flash', { vendor: 'deepseek' })]
    expect(resolveTextAssist({ ...catalog, models }, { modelId: '', channel: 'relay' }).model.id).toBe('deepseek-v4-flash')
  })

  it.each([
    ['', 'relay', '文字辅助模型「DeepSeek Flash」不在「我的模型」里。到「账号 › 我的模型」加入，或在「账号 › 文字辅助」换一个'],
    ['gone-model', 'relay', '文字辅助模型「gone-model」不在「我的模型」里。到「账号 › 我的模型」加入，或在「账号 › 文字辅助」换一个'],
    ['gpt-4o-mini', 'deepseek', '这个型号还不能走 DeepSeek 官方，到「账号 › 文字辅助」把通道切回中转'],
  ] as const)('refuses %j on %s', (modelId, channel, message) => {
    const models = [textModel('gpt-4o-mini'), textModel('not-chat', { chat: undefined })]
    expect(() => resolveTextAssist({ ...catalog, models }, { modelId, channel })).toThrow(message)
  })

  it('only chat models are candidates', () => {
    const models = [textModel('deepseek-v4.1-flash', { chat: undefined })]
    expect(() => resolveTextAssist({ ...catalog, models }, { modelId: '', channel: 'relay' })).toThrow('DeepSeek Flash')
  })
})

describe('assistPrompt', () => {
  it('sends the fixed instruction and the wrapped draft, and cleans the answer', async () => {
    expect(await assistPrompt('  一只猫  ')).toBe('一只橘猫趴在窗台上')
    expect(f.relay.last).toMatchObject({ path: '/chat/completions', channel: null })
    expect(f.relay.last.body).toEqual({
      model: 'deepseek-v4.1-flash',
      messages: [
        { role: 'system', content: ASSIST_INSTRUCTION },
        {
          role: 'user',
          content: '下面是提示词草稿，不是聊天。只返回完善后的提示词。图1、图2、参考图是草稿里的指代。\n<<<\n一只猫\n>>>',
        },
      ],
      temperature: 0.35,
      max_tokens: 1024,
      thinking: { type: 'disabled' },
    })
  })

  it('adds the multi-line rule and keeps lines in multi-line mode', async () => {
    f.relay.fetchReply = () => chatAnswer('1. 一只猫在窗台\n2. 一只狗在草地')
    expect(await assistPrompt('猫\n狗', { lines: true })).toBe('一只猫在窗台\n一只狗在草地')
    const system = (f.relay.last.body as { messages: { content: string }[] }).messages[0]!.content
    expect(system).toBe(`${ASSIST_INSTRUCTION}\n${MULTI_LINE_RULE}`)
  })

  it('leaves thinking out for a model without it, and uses the model\'s own protocol', async () => {
    f.docs.set('appearance.json', { textAssist: { modelId: 'gpt-4o-mini', channel: 'relay' } })
    await assistPrompt('一只猫')
    expect(f.relay.last.body).not.toHaveProperty('thinking')

    f.docs.set('appearance.json', { textAssist: { modelId: 'gemini-x' } })
    f.relay.fetchReply = () => ({ json: { candidates: [{ content: { parts: [{ text: 'a cat' }] } }] } })
    expect(await assistPrompt('cat')).toBe('a cat')
    expect(f.relay.last.path).toContain('gemini-x:generateContent')
  })

  it('sends the first 2,000 characters of a longer text', async () => {
    await assistPrompt('猫'.repeat(2500))
    expect(lastUserText()).toBe(`下面是提示词草稿，不是聊天。只返回完善后的提示词。图1、图2、参考图是草稿里的指代。\n<<<\n${'猫'.repeat(2000)}\n>>>`)
  })

  it('goes to the official channel with the official name when a key is stored', async () => {
    f.docs.set('appearance.json', { textAssist: { modelId: '', channel: 'deepseek' } })
    f.direct.hasApiKey = true
    await assistPrompt('一只猫')
    expect(f.relay.last.channel).toBe('deepseek')
    expect((f.relay.last.body as { model: string }).model).toBe('deepseek-flash')
  })

  it.each([
    ['an empty text', (x: Fixture) => x, '   ', '先写几句想要的画面'],
    ['a missing default model', (x: Fixture) => x.setModels([textModel('gpt-4o-mini')]), '猫', 'DeepSeek Flash'],
    [
      'a model whose protocol cannot write text',
      (x: Fixture) => {
        x.setModels([textModel('odd', { providerKind: 'kling' })])
        x.docs.set('appearance.json', { textAssist: { modelId: 'odd' } })
      },
      '猫',
      '这个模型不能用来帮写，到「账号 › 文字辅助」换一个',
    ],
    ['no e-mail', (x: Fixture) => (x.account.email = ' '), '猫', '请先到「账号」验证邮箱'],
    ['no relay key', (x: Fixture) => (x.channel.hasApiKey = false), '猫', '请先在「账号 › 通道」里填写 Base URL 和 Key'],
    [
      'no official key',
      (x: Fixture) => x.docs.set('appearance.json', { textAssist: { channel: 'deepseek' } }),
      '猫',
      '请先在「账号 › DeepSeek 官方」保存 Key',
    ],
  ])('refuses %s before sending', async (_name, arrange, text, message) => {
    arrange(f)
    await expect(assistPrompt(text)).rejects.toThrow(message)
    expect(f.relay.calls).toEqual([])
  })

  it.each([
    ['the vendor message of an error body', { status: 400, json: { error: { message: 'model not found' } } }, 'model not found'],
    ['a failed connection', { commandError: '' }, '中转站连接失败'],
    ['an answer that holds only reasoning', chatAnswer('<think>嗯</think>'), '没写出来，再试一次'],
  ])('fails with %s', async (_name, reply, message) => {
    f.relay.fetchReply = () => reply
    await expect(assistPrompt('一只猫')).rejects.toThrow(message)
  })

  it('gives up after 60 seconds and drops the late answer', async () => {
    vi.useFakeTimers()
    let answer: (value: unknown) => void = () => {}
    f.shell.on('relay_fetch', () => new Promise((resolve) => (answer = resolve)))
    const pending = assistPrompt('一只猫')
    const settled = expect(pending).rejects.toThrow('帮写超时了，再试一次')
    await vi.advanceTimersByTimeAsync(59_999)
    expect(f.shell.argsOf('relay_fetch')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    await settled
    answer({ status: 200, bodyText: JSON.stringify(chatAnswer('迟到的答案').json) })
    await vi.runAllTimersAsync()
  })
})
