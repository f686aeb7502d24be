// Google's Gemini generateContent protocol for text, streamed chat (with
// reasoning, tool calls and thought signatures) and images.

import { geminiImageConfig } from '../image-params/sizes'
import { relayJson } from '../relay-client/relay'
import { relayStream } from '../relay-client/stream'
import { imageFromResponse, retryBeforeContent, stripDataUrl } from './shared'
import type {
  Adapter,
  ApiMessage,
  ImageRequest,
  ImageResult,
  RefImage,
  StreamEvent,
  StreamOptions,
  StreamRequest,
  TextOptions,
  TextRequest,
} from './types'

type Json = Record<string, unknown>

export function geminiPath(model: string): string {
  return `/v1beta/models/${encodeURIComponent(model)}:generateContent`
}

export function geminiStreamPath(model: string): string {
  return `/v1beta/models/${encodeURIComponent(model)}:streamGenerateContent?alt=sse`
}

// One-shot requests write "inlineData"; the chat stream writes "inline_data".
function inlineDataPart(image: RefImage): Json {
  return { inlineData: { mimeType: image.mimeType || 'image/png', data: stripDataUrl(image.b64) } }
}

export function buildGeminiTextBody(request: TextRequest): Json {
  const parts: Json[] = (request.images ?? []).map(inlineDataPart)
  if (request.prompt !== '') parts.push({ text: request.prompt })
  const body: Json = {}
  if (request.system && request.system.trim() !== '') body.systemInstruction = { parts: [{ text: request.system }] }
  body.contents = [{ role: 'user', parts }]
  body.generationConfig = { thinkingConfig: { includeThoughts: false, thinkingLevel: 'low' } }
  return body
}

export function buildGeminiImageBody(request: ImageRequest): Json {
  const parts: Json[] = (request.referenceImages ?? []).map(inlineDataPart)
  parts.push({ text: request.prompt })
  const generationConfig: Json = {
    responseModalities: ['TEXT', 'IMAGE'],
    imageConfig: geminiImageConfig(request.aspectRatio, request.imageResolution),
  }
  if (!request.model.toLowerCase().includes('pro-image')) generationConfig.thinkingConfig = { thinkingLevel: 'HIGH' }
  return { contents: [{ role: 'user', parts }], generationConfig }
}

function textOf(message: ApiMessage): string {
  return message.parts
    .filter((p) => p.type === 'text')
    .map((p) => p.text)
    .join('\n')
}

/** The thought signature to hand back with a message, if any. */
export function signatureOf(message: ApiMessage): string | undefined {
  const meta = message.vendorMeta
  if (typeof meta?.thoughtSignature === 'string' && meta.thoughtSignature !== '') return meta.thoughtSignature
  const list = Array.isArray(meta?.thoughtSignatures) ? meta.thoughtSignatures : []
  for (let i = list.length - 1; i >= 0; i--) {
    const s = list[i]
    if (typeof s === 'string' && s !== '') return s
  }
  return undefined
}

function streamImagePart(b64: string, mimeType?: string): Json {
  return { inline_data: { mime_type: mimeType || 'image/png', data: stripDataUrl(b64) } }
}

function plainParts(message: ApiMessage, signature?: string): Json[] {
  const parts: Json[] = []
  let lastText = -1
  for (const part of message.parts) {
    if (part.type === 'text') {
      lastText = parts.length
      parts.push({ text: part.text })
    } else {
      parts.push(streamImagePart(part.b64, part.mimeType))
    }
  }
  if (signature !== undefined && lastText >= 0) parts[lastText]!.thoughtSignature = signature
  return parts
}

function parseArgs(text: string): Json {
  try {
    const value: unknown = JSON.parse(text)
    return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Json) : {}
  } catch {
    return {}
  }
}

function modelParts(message: ApiMessage): Json[] {
  const parts: Json[] = []
  const signature = signatureOf(message)
  const text = textOf(message)
  if (text !== '') parts.push(signature !== undefined ? { text, thoughtSignature: signature } : { text })
  for (const part of message.parts) if (part.type === 'image') parts.push(streamImagePart(part.b64, part.mimeType))
  ;(message.toolCalls ?? []).forEach((call, i) => {
    const functionCall: Json = { name: call.name, args: parseArgs(call.arguments) }
    if (call.id) functionCall.id = call.id
    const part: Json = { functionCall }
    if (i === 0) {
      const own = call.thoughtSignature || undefined
      const carried = own ?? (text === '' ? signature : undefined)
      if (carried !== undefined) part.thoughtSignature = carried
    }
    parts.push(part)
  })
  return parts
}

export function toGeminiContents(messages: ApiMessage[], hasTools: boolean): Json[] {
  const contents: Json[] = []
  const list = messages.filter((m) => m.role !== 'system')
  for (let i = 0; i < list.length; i++) {
    const message = list[i]!
    if (hasTools && message.role === 'tool') {
      const parts: Json[] = []
      while (i < list.length && list[i]!.role === 'tool') {
        const tool = list[i]!
        const functionResponse: Json = { name: tool.toolName ?? '', response: { result: textOf(tool) } }
        if (tool.toolCallId) functionResponse.id = tool.toolCallId
        parts.push({ functionResponse })
        i++
      }
      i--
      contents.push({ role: 'user', parts })
    } else if (message.role === 'assistant') {
      contents.push({ role: 'model', parts: hasTools ? modelParts(message) : plainParts(message) })
    } else {
      contents.push({ role: 'user', parts: plainParts(message, hasTools ? signatureOf(message) : undefined) })
    }
  }
  return contents
}

export function buildGeminiBody(request: StreamRequest): Json {
  const hasTools = (request.tools?.length ?? 0) > 0
  const body: Json = {}
  const system = request.messages.find((m) => m.role === 'system')
  if (system) body.systemInstruction = { parts: [{ text: textOf(system) }] }
  body.contents = toGeminiContents(request.messages, hasTools)
  body.generationConfig =
    request.thinking === false
      ? { thinkingConfig: { thinkingLevel: 'low' } }
      : { thinkingConfig: { includeThoughts: true, thinkingLevel: 'high' } }
  if (hasTools) {
    body.tools = [
      {
        functionDeclarations: request.tools!.map((t) => ({
          name: t.name,
          description: t.description,
          parameters: t.parameters,
        })),
      },
    ]
    body.toolConfig = { functionCallingConfig: { mode: 'AUTO' } }
  }
  return body
}

function isRecord(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function finite(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined
}

function firstCandidate(value: unknown): Json | undefined {
  if (!isRecord(value) || !Array.isArray(value.candidates)) return undefined
  const first = value.candidates[0]
  return isRecord(first) ? first : undefined
}

function partsOf(candidate: Json | undefined): Json[] {
  const content = candidate && isRecord(candidate.content) ? candidate.content : undefined
  return content && Array.isArray(content.parts) ? content.parts.filter(isRecord) : []
}

/** The events of one server-sent event of a Gemini stream. */
export function parseGeminiChunk(data: string): StreamEvent[] {
  const text = data.trim()
  if (text === '') return []
  let value: unknown
  try {
    value = JSON.parse(text)
  } catch {
    return []
  }
  if (!isRecord(value)) return []
  const events: StreamEvent[] = []
  const signatures: string[] = []
  const candidate = firstCandidate(value)
  let index = 0
  let heldCall = false
  for (const part of partsOf(candidate)) {
    const signature = typeof part.thoughtSignature === 'string' && part.thoughtSignature !== '' ? part.thoughtSignature : undefined
    if (signature) signatures.push(signature)
    const call = isRecord(part.functionCall) ? part.functionCall : undefined
    if (call && typeof call.name === 'string') {
      const args = call.args ?? call.arguments ?? {}
      const event: StreamEvent & { type: 'toolCall' } = {
        type: 'toolCall',
        index,
        name: call.name,
        argumentsDelta: typeof args === 'string' ? args : JSON.stringify(args),
      }
      if (typeof call.id === 'string') event.id = call.id
      if (typeof part.thoughtSignature === 'string') event.thoughtSignature = part.thoughtSignature
      events.push(event)
      index++
      heldCall = true
      continue
    }
    if (typeof part.text === 'string' && part.text !== '') {
      events.push({ type: part.thought === true ? 'reasoning' : 'text', delta: part.text })
    }
  }
  if (signatures.length > 0) events.push({ type: 'vendorMeta', data: { thoughtSignatures: signatures } })
  if (isRecord(value.usageMetadata)) {
    const usage = value.usageMetadata
    const event: StreamEvent & { type: 'usage' } = { type: 'usage' }
    const prompt = finite(usage.promptTokenCount)
    const completion = finite(usage.candidatesTokenCount)
    const reasoning = finite(usage.thoughtsTokenCount)
    if (prompt !== undefined) event.prompt = prompt
    if (completion !== undefined) event.completion = completion
    if (reasoning !== undefined) event.reasoning = reasoning
    if (prompt !== undefined || completion !== undefined || reasoning !== undefined) events.push(event)
  }
  const reason = candidate?.finishReason
  if (typeof reason === 'string' && reason !== '') {
    events.push({
      type: 'finish',
      reason:
        heldCall || reason === 'TOOL_CALLS' ? 'tool_calls' : reason === 'MAX_TOKENS' ? 'length' : reason === 'STOP' ? 'stop' : 'other',
    })
  }
  return events
}

async function generateText(request: TextRequest, options: TextOptions = {}): Promise<{ text: string }> {
  const answer = await relayJson({ path: geminiPath(request.model), body: buildGeminiTextBody(request), channel: options.channel })
  const text = partsOf(firstCandidate(answer))
    .filter((p) => p.thought !== true && typeof p.text === 'string' && p.text !== '')
    .map((p) => p.text as string)
    .join('')
    .trim()
  if (text === '') throw new Error('Gemini 未返回文本')
  return { text }
}

async function generateImage(request: ImageRequest): Promise<ImageResult> {
  const answer = await relayJson({ path: geminiPath(request.model), body: buildGeminiImageBody(request) })
  const part = partsOf(firstCandidate(answer)).find((p) => p.inlineData !== undefined)
  const inline = part && isRecord(part.inlineData) ? part.inlineData : undefined
  if (inline && typeof inline.data === 'string' && inline.data !== '') {
    return { b64: inline.data, mimeType: typeof inline.mimeType === 'string' && inline.mimeType ? inline.mimeType : 'image/png' }
  }
  return imageFromResponse(answer, 'Gemini 未返回图片')
}

async function* streamText(request: StreamRequest, options: StreamOptions = {}): AsyncGenerator<StreamEvent> {
  const path = geminiStreamPath(request.model)
  const body = buildGeminiBody(request)
  async function* once(): AsyncGenerator<StreamEvent> {
    for await (const data of relayStream({ path, body, signal: options.signal, channel: options.channel })) {
      yield* parseGeminiChunk(data)
    }
  }
  yield* retryBeforeContent(once, options.signal)
  yield { type: 'done' }
}

export const geminiAdapter: Adapter = { kind: 'gemini', generateText, streamText, generateImage }
