import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { FakeShell } from '../test-support/fakeShell'
import { FakeRelay } from '../test-support/fakeRelay'
import { buildChatBody, openaiChatAdapter, parseChatChunk, toChatMessages } from './openaiChat'
import type { ApiMessage, StreamEvent, TextRequest } from './types'

let shell: FakeShell
let relay: FakeRelay
beforeEach(() => {
  shell = new FakeShell()
  relay = new FakeRelay(shell)
})
afterEach(() => shell.dispose())

const answer = (content: unknown) => ({ json: { choices: [{ message: { role: 'assistant', content } }] } })

describe('generateText', () => {
  it.each<[string, TextRequest, Record<string, unknown>]>([
    [
      'defaults, no thinking field',
      { model: 'gpt-5.5', prompt: 'hi' },
      { model: 'gpt-5.5', messages: [{ role: 'user', content: 'hi' }], temperature: 0.7, max_tokens: 8192 },
    ],
    [
      'a system text and thinking off',
      { model: 'm', prompt: 'hi', system: 'be brief', temperature: 0.2, maxTokens: 100, thinking: false },
      {
        model: 'm',
        messages: [
          { role: 'system', content: 'be brief' },
          { role: 'user', content: 'hi' },
        ],
        temperature: 0.2,
        max_tokens: 100,
        thinking: { type: 'disabled' },
      },
    ],
    [
      'images as data URLs after the text',
      { model: 'm', prompt: 'what?', system: '  ', thinking: true, images: [{ b64: 'AAAA', mimeType: 'image/jpeg' }, { b64: 'data:image/webp;base64,BBBB' }] },
      {
        model: 'm',
        messages: [
          {
            role: 'user',
            content: [
              { type: 'text', text: 'what?' },
              { type: 'image_url', image_url: { url: 'data:image/jpeg;base64,AAAA' } },
              { type: 'image_url', image_url: { url: 'data:image/webp;base64,BBBB' } },
            ],
          },
        ],
        temperature: 0.7,
        max_tokens: 8192,
        thinking: { type: 'enabled' },
      },
    ],
    [
      'an image without text',
      { model: 'm', prompt: '', images: [{ b64: 'AAAA' }] },
      {
        model: 'm',
        messages: [{ role: 'user', content: [{ type: 'image_url', image_url: { url: 'data:image/png;base64,AAAA' } }] }],
        temperature: 0.7,
        max_tokens: 8192,
      },
    ],
  ])('sends %s', async (_name, request, body) => {
    relay.fetchReply = () => answer('  ok  ')
    await expect(openaiChatAdapter.generateText!(request, { channel: 'deepseek' })).resolves.toEqual({ text: 'ok' })
    expect(relay.last).toMatchObject({ command: 'relay_fetch', method: 'POST', path: '/chat/completions', channel: 'deepseek', form: null })
    expect(relay.last.body).toEqual(body)
  })

  it.each([['  '], [null], [[{ type: 'text', text: 'x' }]]])('fails on an answer without text (%j)', async (content) => {
    relay.fetchReply = () => answer(content)
    await expect(openaiChatAdapter.generateText!({ model: 'm', prompt: 'p' })).rejects.toThrow('对话接口未返回文本')
  })

  it('passes relay errors on', async () => {
    relay.fetchReply = () => ({ status: 401, json: { error: { message: 'Incorrect API key' } } })
    await expect(openaiChatAdapter.generateText!({ model: 'm', prompt: 'p' })).rejects.toMatchObject({
      name: 'RelayHttpError',
      status: 401,
      message: 'Incorrect API key',
    })
  })
})

describe('chat bodies', () => {
  const messages: ApiMessage[] = [
    { role: 'system', parts: [{ type: 'text', text: 'sys' }] },
    { role: 'user', parts: [{ type: 'text', text: 'a' }, { type: 'text', text: 'b' }, { type: 'image', b64: 'IMG' }] },
    {
      role: 'assistant',
      parts: [],
      toolCalls: [{ id: 'c1', name: 'run_row', arguments: '{"row":1}' }],
    },
    { role: 'tool', parts: [{ type: 'text', text: 'done' }], toolCallId: 'c1', toolName: 'run_row' },
    { role: 'assistant', parts: [{ type: 'text', text: 'fine' }], reasoning: 'because' },
  ]

  it('with tools: reasoning_content on every assistant message and the tool calls', () => {
    expect(toChatMessages(messages, true)).toEqual([
      { role: 'system', content: 'sys' },
      {
        role: 'user',
        content: [
          { type: 'text', text: 'a\nb' },
          { type: 'image_url', image_url: { url: 'data:image/png;base64,IMG' } },
        ],
      },
      {
        role: 'assistant',
        content: '',
        reasoning_content: '',
        tool_calls: [{ id: 'c1', type: 'function', function: { name: 'run_row', arguments: '{"row":1}' } }],
      },
      { role: 'tool', tool_call_id: 'c1', content: 'done' },
      { role: 'assistant', content: 'fine', reasoning_content: 'because' },
    ])
  })

  it('without tools: no reasoning_content and no tool_calls', () => {
    const out = toChatMessages(messages, false)
    expect(out[2]).toEqual({ role: 'assistant', content: '' })
    expect(out[4]).toEqual({ role: 'assistant', content: 'fine' })
  })

  it.each([
    [undefined, {}],
    [false, { thinking: { type: 'disabled' }, reasoning_effort: 'high' }],
    [true, { thinking: { type: 'enabled' }, reasoning_effort: 'high' }],
  ])('streams with thinking %s', (thinking, extra) => {
    const body = buildChatBody({ model: 'm', messages: messages.slice(0, 2), thinking })
    expect(body).toEqual({
      model: 'm',
      messages: toChatMessages(messages.slice(0, 2), false),
      stream: true,
      stream_options: { include_usage: true },
      ...extra,
    })
  })

  it('offers tools as functions', () => {
    const tools = [{ name: 'run_row', description: 'runs a row', parameters: { type: 'object', properties: {} } }]
    expect(buildChatBody({ model: 'm', messages: [], tools }).tools).toEqual([
      { type: 'function', function: { name: 'run_row', description: 'runs a row', parameters: { type: 'object', properties: {} } } },
    ])
    expect(buildChatBody({ model: 'm', messages: [], tools: [] })).not.toHaveProperty('tools')
  })
})

describe('parseChatChunk', () => {
  const chunk = (value: unknown) => JSON.stringify(value)
  it.each<[string, string, StreamEvent[]]>([
    ['an empty event', '  ', []],
    ['[DONE]', ' [DONE] ', [{ type: 'done' }]],
    ['not JSON', '{oops', []],
    ['not an object', '[1]', []],
    ['reasoning before text', chunk({ choices: [{ delta: { reasoning_content: 'a', content: 'b' } }] }), [
      { type: 'reasoning', delta: 'a' },
      { type: 'text', delta: 'b' },
    ]],
    ['empty deltas', chunk({ choices: [{ delta: { content: '', reasoning_content: null } }] }), []],
    ['a whole message', chunk({ choices: [{ message: { content: 'all' }, finish_reason: 'stop' }] }), [
      { type: 'text', delta: 'all' },
      { type: 'finish', reason: 'stop' },
    ]],
    ['the first piece of a tool call', chunk({ choices: [{ delta: { tool_calls: [{ index: 0, id: 'c1', type: 'function', function: { name: 'f', arguments: '' } }] } }] }), [
      { type: 'toolCall', index: 0, id: 'c1', name: 'f', argumentsDelta: '' },
    ]],
    ['a later piece', chunk({ choices: [{ delta: { tool_calls: [{ index: 1, function: { arguments: '{"a"' } }] } }] }), [
      { type: 'toolCall', index: 1, argumentsDelta: '{"a"' },
    ]],
    ['a call without index', chunk({ choices: [{ delta: { tool_calls: [{ function: { arguments: ':1}' } }] } }] }), [
      { type: 'toolCall', index: 0, argumentsDelta: ':1}' },
    ]],
    ['usage alone', chunk({ choices: [], usage: { prompt_tokens: 10, completion_tokens: 5, completion_tokens_details: { reasoning_tokens: 3 } } }), [
      { type: 'usage', prompt: 10, completion: 5, reasoning: 3 },
    ]],
    ['partial usage', chunk({ usage: { prompt_tokens: 10 } }), [{ type: 'usage', prompt: 10 }]],
    ['usage in camel case details', chunk({ usage: { completionTokensDetails: { reasoning_tokens: 7 } } }), [{ type: 'usage', reasoning: 7 }]],
    ['usage without numbers', chunk({ usage: { prompt_tokens: null } }), []],
    ['an unknown finish', chunk({ choices: [{ delta: {}, finish_reason: 'content_filter' }] }), [{ type: 'finish', reason: 'other' }]],
    ['the order of one chunk', chunk({
      choices: [{ delta: { content: 't', reasoning_content: 'r', tool_calls: [{ index: 0, function: { name: 'f' } }] }, finish_reason: 'tool_calls' }],
      usage: { completion_tokens: 2 },
    }), [
      { type: 'reasoning', delta: 'r' },
      { type: 'text', delta: 't' },
      { type: 'toolCall', index: 0, name: 'f' },
      { type: 'usage', completion: 2 },
      { type: 'finish', reason: 'tool_calls' },
    ]],
  ])('%s', (_name, data, events) => {
    expect(parseChatChunk(data)).toEqual(events)
  })
})

describe('streamText', () => {
  async function collect(iterable: AsyncIterable<StreamEvent>) {
    const events: StreamEvent[] = []
    try {
      for await (const e of iterable) events.push(e)
    } catch (error) {
      return { events, error }
    }
    return { events }
  }
  const delta = (content: string) => JSON.stringify({ choices: [{ delta: { content } }] })

  it('passes the events through, drops [DONE] and ends with one done', async () => {
    relay.streamReply = () => ({ data: [delta('Hel'), 'junk', delta('lo'), '[DONE]'] })
    const { events } = await collect(openaiChatAdapter.streamText!({ model: 'm', messages: [] }, { channel: 'deepseek' }))
    expect(events).toEqual([{ type: 'text', delta: 'Hel' }, { type: 'text', delta: 'lo' }, { type: 'done' }])
    expect(relay.last).toMatchObject({ command: 'relay_stream', method: 'POST', path: '/chat/completions', channel: 'deepseek' })
    expect(relay.last.body).toMatchObject({ model: 'm', stream: true })
  })

  it('sends a request that failed with 503 before any text once more', async () => {
    relay.streamReply = (_c, n) => (n === 1 ? { status: 503, error: 'busy' } : { data: [delta('ok')] })
    const { events, error } = await collect(openaiChatAdapter.streamText!({ model: 'm', messages: [] }))
    expect(error).toBeUndefined()
    expect(events).toEqual([{ type: 'text', delta: 'ok' }, { type: 'done' }])
    expect(relay.calls).toHaveLength(2)
  })

  it.each([
    ['a 503 after a text delta', { data: [delta('a')], status: 503, error: 'busy' }, 503],
    ['a 401 at once', { status: 401, error: '{"error":{"message":"bad key"}}' }, 401],
  ])('fails on %s without another request', async (_name, reply, status) => {
    relay.streamReply = () => reply
    const { error } = await collect(openaiChatAdapter.streamText!({ model: 'm', messages: [] }))
    expect(error).toMatchObject({ name: 'RelayHttpError', status })
    expect(relay.calls).toHaveLength(1)
  })
})
