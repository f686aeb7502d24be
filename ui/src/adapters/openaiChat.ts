// OpenAI-style chat completions: one-shot answers and streamed chat with
// reasoning and tool calls, on the relay or the direct DeepSeek channel.

import { relayJson } from '../relay-client/relay'
import { relayStream } from '../relay-client/stream'
import { retryBeforeContent, toDataUrl } from './shared'
import type {
  Adapter,
  ApiMessage,
  FinishReason,
  StreamEvent,
  StreamOptions,
  StreamRequest,
  TextOptions,
  TextRequest,
} from './types'

export const CHAT_PATH = '/chat/completions'

type Json = Record<string, unknown>

function thinkingField(thinking: boolean | undefined): Json {
  return thinking === undefined ? {} : { thinking: { type: thinking ? 'enabled' : 'disabled' } }
}

export function buildTextBody(request: TextRequest): Json {
  const messages: Json[] = []
  if (request.system && request.system.trim() !== '') messages.push({ role: 'system', content: request.system })
  let content: unknown = request.prompt
  if (request.images && request.images.length > 0) {
    const parts: Json[] = []
    if (request.prompt !== '') parts.push({ type: 'text', text: request.prompt })
    for (const image of request.images) parts.push({ type: 'image_url', image_url: { url: toDataUrl(image) } })
    content = parts
  }
  messages.push({ role: 'user', content })
  return {
    model: request.model,
    messages,
    temperature: request.temperature ?? 0.7,
    max_tokens: request.maxTokens ?? 8192,
    ...thinkingField(request.thinking),
  }
}

function joinedText(message: ApiMessage): string {
  return message.parts
    .filter((p) => p.type === 'text')
    .map((p) => p.text)
    .join('\n')
}

export function toChatMessages(messages: ApiMessage[], hasTools: boolean): Json[] {
  return messages.map((message) => {
    const text = joinedText(message)
    if (message.role === 'tool') return { role: 'tool', tool_call_id: message.toolCallId, content: text }
    const images = message.parts.filter((p) => p.type === 'image')
    let content: unknown = text
    if (images.length > 0) {
      const parts: Json[] = []
      if (text !== '') parts.push({ type: 'text', text })
      for (const image of images) {
        parts.push({ type: 'image_url', image_url: { url: toDataUrl({ b64: image.b64, mimeType: image.mimeType }) } })
      }
      content = parts
    }
    const out: Json = { role: message.role, content }
    if (hasTools && message.role === 'assistant') {
      out.reasoning_content = message.reasoning ?? ''
      if (message.toolCalls && message.toolCalls.length > 0) {
        out.tool_calls = message.toolCalls.map((call) => ({
          id: call.id,
          type: 'function',
          function: { name: call.name, arguments: call.arguments },
        }))
      }
    }
    return out
  })
}

export function buildChatBody(request: StreamRequest): Json {
  const hasTools = (request.tools?.length ?? 0) > 0
  const body: Json = {
    model: request.model,
    messages: toChatMessages(request.messages, hasTools),
    stream: true,
    stream_options: { include_usage: true },
    ...thinkingField(request.thinking),
  }
  if (request.thinking !== undefined) body.reasoning_effort = 'high'
  if (hasTools) {
    body.tools = request.tools!.map((tool) => ({
      type: 'function',
      function: { name: tool.name, description: tool.description, parameters: tool.parameters },
    }))
  }
  return body
}

function isRecord(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function finite(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined
}

/** The events of one server-sent event of a chat completions stream. */
export function parseChatChunk(data: string): StreamEvent[] {
  const text = data.trim()
  if (text === '') return []
  if (text === '[DONE]') return [{ type: 'done' }]
  let value: unknown
  try {
    value = JSON.parse(text)
  } catch {
    return []
  }
  if (!isRecord(value)) return []
  const events: StreamEvent[] = []
  const choice = Array.isArray(value.choices) && isRecord(value.choices[0]) ? value.choices[0] : undefined
  const delta = choice && (isRecord(choice.delta) ? choice.delta : isRecord(choice.message) ? choice.message : undefined)
  if (delta) {
    if (typeof delta.reasoning_content === 'string' && delta.reasoning_content !== '') {
      events.push({ type: 'reasoning', delta: delta.reasoning_content })
    }
    if (typeof delta.content === 'string' && delta.content !== '') events.push({ type: 'text', delta: delta.content })
    if (Array.isArray(delta.tool_calls)) {
      for (const call of delta.tool_calls) {
        if (!isRecord(call)) continue
        const fn = isRecord(call.function) ? call.function : {}
        const event: StreamEvent & { type: 'toolCall' } = { type: 'toolCall', index: finite(call.index) ?? 0 }
        if (typeof call.id === 'string') event.id = call.id
        if (typeof fn.name === 'string') event.name = fn.name
        if (typeof fn.arguments === 'string') event.argumentsDelta = fn.arguments
        events.push(event)
      }
    }
  }
  if (isRecord(value.usage)) {
    const usage = value.usage
    const details = isRecord(usage.completion_tokens_details)
      ? usage.completion_tokens_details
      : isRecord(usage.completionTokensDetails)
        ? usage.completionTokensDetails
        : {}
    const event: StreamEvent & { type: 'usage' } = { type: 'usage' }
    const prompt = finite(usage.prompt_tokens)
    const completion = finite(usage.completion_tokens)
    const reasoning = finite(details.reasoning_tokens)
    if (prompt !== undefined) event.prompt = prompt
    if (completion !== undefined) event.completion = completion
    if (reasoning !== undefined) event.reasoning = reasoning
    if (prompt !== undefined || completion !== undefined || reasoning !== undefined) events.push(event)
  }
  if (choice && typeof choice.finish_reason === 'string' && choice.finish_reason !== '') {
    const reason = choice.finish_reason
    const known: FinishReason[] = ['tool_calls', 'length', 'stop']
    events.push({ type: 'finish', reason: (known as string[]).includes(reason) ? (reason as FinishReason) : 'other' })
  }
  return events
}

async function generateText(request: TextRequest, options: TextOptions = {}): Promise<{ text: string }> {
  const answer = await relayJson<Json>({ path: CHAT_PATH, body: buildTextBody(request), channel: options.channel })
  const choice = Array.isArray(answer?.choices) ? answer.choices[0] : undefined
  const content = isRecord(choice) && isRecord(choice.message) ? choice.message.content : undefined
  const text = typeof content === 'string' ? content.trim() : ''
  if (text === '') throw new Error('对话接口未返回文本')
  return { text }
}

async function* streamText(request: StreamRequest, options: StreamOptions = {}): AsyncGenerator<StreamEvent> {
  const body = buildChatBody(request)
  async function* once(): AsyncGenerator<StreamEvent> {
    for await (const data of relayStream({ path: CHAT_PATH, body, signal: options.signal, channel: options.channel })) {
      for (const event of parseChatChunk(data)) if (event.type !== 'done') yield event
    }
  }
  yield* retryBeforeContent(once, options.signal)
  yield { type: 'done' }
}

export const openaiChatAdapter: Adapter = { kind: 'openai-chat', generateText, streamText }
