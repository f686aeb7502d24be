// What crosses the adapter boundary: vendor-neutral requests in, common results out.

import type { ProviderKind } from '../catalog/types'

/** A reference or input image: bare base64 or a whole data URL. */
export interface RefImage {
  b64: string
  /** Default "image/png" wherever a type is needed. */
  mimeType?: string
}

export interface TextRequest {
  /** The name sent to the vendor. */
  model: string
  prompt: string
  system?: string
  images?: RefImage[]
  temperature?: number
  maxTokens?: number
  /** Absent: the request says nothing about reasoning. */
  thinking?: boolean
}

export type ApiMessagePart = { type: 'text'; text: string } | { type: 'image'; b64: string; mimeType?: string }

export interface ApiToolCall {
  id: string
  name: string
  /** JSON text. */
  arguments: string
  thoughtSignature?: string
}

export interface VendorMeta {
  thoughtSignature?: string
  thoughtSignatures?: string[]
}

export interface ApiMessage {
  role: 'system' | 'user' | 'assistant' | 'tool'
  parts: ApiMessagePart[]
  reasoning?: string
  toolCalls?: ApiToolCall[]
  toolCallId?: string
  toolName?: string
  vendorMeta?: VendorMeta
}

export interface ToolSpec {
  name: string
  description: string
  parameters: Record<string, unknown>
}

export interface StreamRequest {
  model: string
  messages: ApiMessage[]
  tools?: ToolSpec[]
  thinking?: boolean
}

export interface ImageRequest {
  /** The catalog id. */
  model: string
  prompt: string
  aspectRatio?: string
  imageResolution?: string
  imageQuality?: string
  /** An explicit size overriding the computed one (openai-image only). */
  size?: string
  requestModel?: string
  apiPath?: string
  referenceImages?: RefImage[]
}

export type ImageResult = { b64: string; mimeType: string; url?: undefined } | { url: string; mimeType: string; b64?: undefined }

export type FinishReason = 'tool_calls' | 'length' | 'stop' | 'other'

export type StreamEvent =
  | { type: 'text'; delta: string }
  | { type: 'reasoning'; delta: string }
  | { type: 'toolCall'; index: number; id?: string; name?: string; argumentsDelta?: string; thoughtSignature?: string }
  | { type: 'usage'; prompt?: number; completion?: number; reasoning?: number }
  | { type: 'finish'; reason: FinishReason }
  | { type: 'vendorMeta'; data: Record<string, unknown> }
  | { type: 'done' }

export interface TextOptions {
  channel?: string | null
}

export interface StreamOptions {
  signal?: AbortSignal
  channel?: string | null
}

export interface ImageOptions {
  signal?: AbortSignal
}

export interface Adapter {
  kind: ProviderKind
  generateText?: (request: TextRequest, options?: TextOptions) => Promise<{ text: string }>
  streamText?: (request: StreamRequest, options?: StreamOptions) => AsyncIterable<StreamEvent>
  generateImage?: (request: ImageRequest, options?: ImageOptions) => Promise<ImageResult>
  submitJob?: (request: unknown) => Promise<never>
  pollJob?: (request: unknown) => Promise<never>
}
