// One-shot requests through the native relay (`relay_fetch`).

import { errorText, invokeCommand } from '../bridge'
import { RelayHttpError, relayConnectFailText, relayErrorMessage, relayRequestFailText } from './errors'

/** One file part of a multipart request. */
export interface RelayFormFile {
  field: string
  filename: string
  mimeType: string
  contentsBase64: string
}

/** A multipart body: text fields and files. */
export interface RelayFormBody {
  fields: Record<string, string>
  files: RelayFormFile[]
}

export interface RelayRequest {
  /** Default "POST". */
  method?: string
  path: string
  body?: unknown
  form?: RelayFormBody
  /** "deepseek" for the direct channel; anything else (or nothing) for the relay. */
  channel?: string | null
}

/** The relay's answer, whatever its status. */
export interface RelayResponse {
  status: number
  bodyText: string
}

/** Sends one request; throws RelayHttpError (status 0) when no answer came. */
export async function relayFetch(request: RelayRequest): Promise<RelayResponse> {
  const channel = request.channel ?? null
  try {
    return await invokeCommand<RelayResponse>('relay_fetch', {
      method: request.method || 'POST',
      path: request.path,
      // A form goes alone: the relay refuses a request carrying both.
      body: request.form ? null : (request.body ?? null),
      form: request.form ?? null,
      channel,
    })
  } catch (error) {
    if (error instanceof RelayHttpError) throw error
    throw new RelayHttpError(errorText(error) || relayConnectFailText(channel), 0)
  }
}

/** Throws RelayHttpError for an answer outside 2xx, with the vendor's message where there is one. */
export function checkRelayStatus(response: RelayResponse, fallback: string, channel?: string | null): void {
  const { status } = response
  if (status >= 200 && status <= 299) return
  const text = response.bodyText || fallback
  const message = relayErrorMessage(text)
  if (message !== '') throw new RelayHttpError(message, status)
  throw new RelayHttpError(`${relayRequestFailText(channel)} (${status}): ${text.slice(0, 800)}`, status)
}

/** Sends one request and answers the parsed JSON of a 2xx answer. */
export async function relayJson<T = unknown>(request: RelayRequest): Promise<T> {
  const response = await relayFetch(request)
  checkRelayStatus(response, '空响应', request.channel)
  if (response.bodyText.trim() === '') {
    throw new Error(request.channel === 'deepseek' ? 'DeepSeek 官方返回空响应' : '中转站返回空响应')
  }
  try {
    return JSON.parse(response.bodyText) as T
  } catch {
    throw new Error('中转站返回了无法解析的内容')
  }
}
