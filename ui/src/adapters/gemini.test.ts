import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { FakeShell } from '../test-support/fakeShell'
import { FakeRelay } from '../test-support/fakeRelay'
import { buildGeminiBody, geminiAdapter, parseGeminiChunk, toGeminiContents } from './gemini'
import type { ApiMessage, StreamEvent } from './types'

let shell: FakeShell
let relay: FakeRelay
beforeEach(() => {
  shell = new FakeShell()
  relay = new FakeRelay(shell)
})
afterEach(() => shell.dispose())

const candidate = (parts: unknown[], extra: Record<string, unknown> = {}) => ({ candidates: [{ content: { role: 'model', parts }, ...extra }] })

describe('generateText', () => {
  it('sends the payload of a data URL, the prompt after the images, and reads the visible text', async () => {
    relay.fetchReply = () => ({ json: candidate([{ text: 'hidden', thought: true }, { text: ' Hel' }, { text: 'lo ' }, { text: '' }]) })
    const result = await geminiAdapter.generateText!(
      {
        model: 'gemini-3.7-flash',
        prompt: 'describe',
        system: 'short',
        images: [{ b64: 'data:image/jpeg;base64,AAAA', mimeType: 'image/jpeg' }, { b64: 'BBBB' }],
        temperature: 0.1,
        maxTokens: 5,
        thinking: true,
      },
      { channel: 'relay' },
    )
    expect(result).toEqual({ text: 'Hello' })
    expect(relay.last).toMatchObject({ path: '/v1beta/models/gemini-3.7-flash:generateContent', channel: 'relay' })
    expect(relay.last.body).toEqual({
      systemInstruction: { parts: [{ text: 'short' }] },
      contents: [
        {
          role: 'user',
          parts: [
            { inlineData: { mimeType: 'image/jpeg', data: 'AAAA' } },
            { inlineData: { mimeType: 'image/png', data: 'BBBB' } },
            { text: 'describe' },
          ],
        },
      ],
      generationConfig: { thinkingConfig: { includeThoughts: false, thinkingLevel: 'low' } },
    })
  })

  it('encodes the model name in the path and fails without text', async () => {
    relay.fetchReply = () => ({ json: candidate([{ text: 'only thoughts', thought: true }]) })
    await expect(geminiAdapter.generateText!({ model: 'a/b c', prompt: 'p' })).rejects.toThrow('Gemini 未返回文本')
    expect(relay.last.path).toBe('/v1beta/models/a%2Fb%20c:generateContent')
    expect(relay.last.body).not.toHaveProperty('systemInstruction')
  })
})

describe('generateImage', () => {
  it.each([
    ['gemini-3-pro-image-preview', '16:9', '2k', { aspectRatio: '16:9', imageSize: '2K' }, undefined],
    ['gemini-3.1-flash-image-preview', 'dynamic', '512', { aspectRatio: '1:1', imageSize: '512' }, { thinkingLevel: 'HIGH' }],
    ['gemini-3.1-flash-image-preview', undefined, undefined, { aspectRatio: '1:1', imageSize: '1K' }, { thinkingLevel: 'HIGH' }],
  ])('%s at %s / %s', async (model, aspectRatio, imageResolution, imageConfig, thinkingConfig) => {
    relay.fetchReply = () => ({ json: candidate([{ text: 'here' }, { inlineData: { mimeType: 'image/jpeg', data: '/9j/AA' } }]) })
    const result = await geminiAdapter.generateImage!({
      model,
      prompt: 'a cat',
      aspectRatio,
      imageResolution,
      referenceImages: [{ b64: 'data:image/png;base64,REF' }],
    })
    expect(result).toEqual({ b64: '/9j/AA', mimeType: 'image/jpeg' })
    expect(relay.last.path).toBe(`/v1beta/models/${model}:generateContent`)
    expect(relay.last.channel).toBeNull()
    const expected: Record<string, unknown> = { responseModalities: ['TEXT', 'IMAGE'], imageConfig }
    if (thinkingConfig) expected.thinkingConfig = thinkingConfig
    expect(relay.last.body).toEqual({
      contents: [{ role: 'user', parts: [{ inlineData: { mimeType: 'image/png', data: 'REF' } }, { text: 'a cat' }] }],
      generationConfig: expected,
    })
  })

  it('searches the answer when no part carries image data, then fails', async () => {
    relay.fetchReply = () => ({ json: candidate([{ text: 'see ![x](https://cdn.x/out.png)' }]) })
    await expect(geminiAdapter.generateImage!({ model: 'g', prompt: 'p' })).resolves.toEqual({
      url: 'https://cdn.x/out.png',
      mimeType: 'image/png',
    })
    relay.fetchReply = () => ({ json: candidate([{ text: 'I cannot draw that' }], { finishReason: 'SAFETY' }) })
    await expect(geminiAdapter.generateImage!({ model: 'g', prompt: 'p' })).rejects.toThrow('Gemini 未返回图片')
  })
})

describe('chat bodies', () => {
  const tool = (id: string, text: string): ApiMessage => ({ role: 'tool', parts: [{ type: 'text', text }], toolCallId: id, toolName: 'run_row' })

  it('joins consecutive tool results into one user turn, only with tools offered', () => {
    const messages: ApiMessage[] = [
      { role: 'user', parts: [{ type: 'text', text: 'go' }] },
      {
        role: 'assistant',
        parts: [],
        toolCalls: [
          { id: 'c1', name: 'run_row', arguments: '{"row":1}', thoughtSignature: 'sig-call' },
          { id: 'c2', name: 'run_row', arguments: 'not json' },
        ],
      },
      tool('c1', 'one'),
      tool('c2', 'two'),
    ]
    expect(toGeminiContents(messages, true)).toEqual([
      { role: 'user', parts: [{ text: 'go' }] },
      {
        role: 'model',
        parts: [
          { functionCall: { name: 'run_row', args: { row: 1 }, id: 'c1' }, thoughtSignature: 'sig-call' },
          { functionCall: { name: 'run_row', args: {}, id: 'c2' } },
        ],
      },
      {
        role: 'user',
        parts: [
          { functionResponse: { name: 'run_row', response: { result: 'one' }, id: 'c1' } },
          { functionResponse: { name: 'run_row', response: { result: 'two' }, id: 'c2' } },
        ],
      },
    ])
    expect(toGeminiContents(messages, false).slice(2)).toEqual([
      { role: 'user', parts: [{ text: 'one' }] },
      { role: 'user', parts: [{ text: 'two' }] },
    ])
  })

  it('hands back thought signatures on model text, on the first call without text, and on user text', () => {
    const meta = { thoughtSignatures: ['old', '', 'last', ''] }
    const withText: ApiMessage = {
      role: 'assistant',
      parts: [{ type: 'text', text: 'a' }, { type: 'image', b64: 'IMG', mimeType: 'image/jpeg' }, { type: 'text', text: 'b' }],
      toolCalls: [{ id: '', name: 'f', arguments: '{}' }],
      vendorMeta: meta,
    }
    const withoutText: ApiMessage = { role: 'assistant', parts: [], toolCalls: [{ id: 'x', name: 'f', arguments: '{}' }], vendorMeta: { thoughtSignature: 'one' } }
    const user: ApiMessage = { role: 'user', parts: [{ type: 'text', text: 'q' }, { type: 'image', b64: 'U' }], vendorMeta: { thoughtSignature: 'u' } }
    expect(toGeminiContents([withText, withoutText, user], true)).toEqual([
      {
        role: 'model',
        parts: [
          { text: 'a\nb', thoughtSignature: 'last' },
          { inline_data: { mime_type: 'image/jpeg', data: 'IMG' } },
          { functionCall: { name: 'f', args: {} } },
        ],
      },
      { role: 'model', parts: [{ functionCall: { name: 'f', args: {}, id: 'x' }, thoughtSignature: 'one' }] },
      { role: 'user', parts: [{ text: 'q', thoughtSignature: 'u' }, { inline_data: { mime_type: 'image/png', data: 'U' } }] },
    ])
    expect(toGeminiContents([withText, user], false)).toEqual([
      {
        role: 'model',
        parts: [{ text: 'a' }, { inline_data: { mime_type: 'image/jpeg', data: 'IMG' } }, { text: 'b' }],
      },
      { role: 'user', parts: [{ text: 'q' }, { inline_data: { mime_type: 'image/png', data: 'U' } }] },
    ])
  })

  it('takes only the first system message as instruction and drops every system message from the turns', () => {
    const body = buildGeminiBody({
      model: 'g',
      thinking: false,
      messages: [
        { role: 'system', parts: [{ type: 'text', text: 's1' }, { type: 'text', text: 's2' }] },
        { role: 'user', parts: [{ type: 'text', text: 'hi' }] },
        { role: 'system', parts: [{ type: 'text', text: 'later' }] },
      ],
      tools: [{ name: 'f', description: 'd', parameters: { type: 'object' } }],
    })
    expect(body).toEqual({
      systemInstruction: { parts: [{ text: 's1\ns2' }] },
      contents: [{ role: 'user', parts: [{ text: 'hi' }] }],
      generationConfig: { thinkingConfig: { thinkingLevel: 'low' } },
      tools: [{ functionDeclarations: [{ name: 'f', description: 'd', parameters: { type: 'object' } }] }],
      toolConfig: { functionCallingConfig: { mode: 'AUTO' } },
    })
    expect(buildGeminiBody({ model: 'g', messages: [] })).toEqual({
      contents: [],
      generationConfig: { thinkingConfig: { includeThoughts: true, thinkingLevel: 'high' } },
    })
  })
})

describe('parseGeminiChunk', () => {
  const chunk = (value: unknown) => JSON.stringify(value)
  it.each<[string, string, StreamEvent[]]>([
    ['nothing', ' ', []],
    ['not JSON', 'data', []],
    ['thought, call and STOP', chunk(candidate([
      { text: 'thinking…', thought: true },
      { functionCall: { name: 'run_row', args: { row: 2 }, id: 'c9' }, thoughtSignature: 'SIG' },
    ], { finishReason: 'STOP' })), [
      { type: 'reasoning', delta: 'thinking…' },
      { type: 'toolCall', index: 0, id: 'c9', name: 'run_row', argumentsDelta: '{"row":2}', thoughtSignature: 'SIG' },
      { type: 'vendorMeta', data: { thoughtSignatures: ['SIG'] } },
      { type: 'finish', reason: 'tool_calls' },
    ]],
    ['two calls counted within the chunk, args missing', chunk(candidate([
      { functionCall: { name: 'a' } },
      { functionCall: { name: 'b', arguments: { x: 1 } } },
      { functionCall: { args: {} } },
    ])), [
      { type: 'toolCall', index: 0, name: 'a', argumentsDelta: '{}' },
      { type: 'toolCall', index: 1, name: 'b', argumentsDelta: '{"x":1}' },
    ]],
    ['text with a signature, usage and MAX_TOKENS', chunk({
      ...candidate([{ text: 'Hi', thoughtSignature: 'T' }], { finishReason: 'MAX_TOKENS' }),
      usageMetadata: { promptTokenCount: 4, candidatesTokenCount: 2, thoughtsTokenCount: 9, totalTokenCount: 15 },
    }), [
      { type: 'text', delta: 'Hi' },
      { type: 'vendorMeta', data: { thoughtSignatures: ['T'] } },
      { type: 'usage', prompt: 4, completion: 2, reasoning: 9 },
      { type: 'finish', reason: 'length' },
    ]],
    ['usage alone', chunk({ usageMetadata: { promptTokenCount: 4 } }), [{ type: 'usage', prompt: 4 }]],
    ['TOOL_CALLS and other reasons', chunk(candidate([], { finishReason: 'TOOL_CALLS' })), [{ type: 'finish', reason: 'tool_calls' }]],
    ['SAFETY', chunk(candidate([{ text: '' }], { finishReason: 'SAFETY' })), [{ type: 'finish', reason: 'other' }]],
  ])('%s', (_name, data, events) => {
    expect(parseGeminiChunk(data)).toEqual(events)
  })
})

describe('streamText', () => {
  it('streams from the alt=sse path and ends with done', async () => {
    relay.streamReply = () => ({ data: [JSON.stringify(candidate([{ text: 'a' }])), JSON.stringify(candidate([{ text: 'b' }], { finishReason: 'STOP' }))] })
    const events: StreamEvent[] = []
    for await (const e of geminiAdapter.streamText!({ model: 'gemini-3.7-flash', messages: [] })) events.push(e)
    expect(events).toEqual([
      { type: 'text', delta: 'a' },
      { type: 'text', delta: 'b' },
      { type: 'finish', reason: 'stop' },
      { type: 'done' },
    ])
    expect(relay.last).toMatchObject({ command: 'relay_stream', path: '/v1beta/models/gemini-3.7-flash:streamGenerateContent?alt=sse' })
  })

  it('retries once after a connection failure before content', async () => {
    relay.streamReply = (_c, n) => (n === 1 ? { commandError: '连不上中转站' } : { data: [JSON.stringify(candidate([{ text: 'ok' }]))] })
    const events: StreamEvent[] = []
    for await (const e of geminiAdapter.streamText!({ model: 'g', messages: [] })) events.push(e)
    expect(events.map((e) => e.type)).toEqual(['text', 'done'])
    expect(relay.calls).toHaveLength(2)
  })
})
