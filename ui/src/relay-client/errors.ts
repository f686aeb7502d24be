// Errors of relay requests and the wording shown for them.

/** A relay request that failed: `status` is the HTTP status, 0 when no answer came. */
export class RelayHttpError extends Error {
  readonly status: number

  constructor(message: string, status: number) {
    super(message)
    this.name = 'RelayHttpError'
    this.status = status
  }
}

/** How a failure of the given channel to connect reads. */
export function relayConnectFailText(channel?: string | null): string {
  return channel === 'deepseek' ? 'DeepSeek 官方连接失败' : '中转站连接失败'
}

/** How a failed request of the given channel reads. */
export function relayRequestFailText(channel?: string | null): string {
  return channel === 'deepseek' ? 'DeepSeek 官方请求失败' : '中转站请求失败'
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null
}

/** The message carried by an error value of a vendor answer, or "". */
export function errorMessageOf(value: unknown): string {
  if (typeof value === 'string') return value.trim()
  if (!isRecord(value)) return ''
  const { message, error, data } = value
  if (typeof message === 'string' && message.trim() !== '') return message.trim()
  if (typeof error === 'string' && error.trim() !== '') return error.trim()
  if (error !== undefined && error !== null) return errorMessageOf(error)
  if (data !== undefined && data !== null) return errorMessageOf(data)
  return ''
}

const WRAPPED_FAILURE = /^(?:中转站|DeepSeek 官方)请求失败 \(\d+\):\s*([\s\S]+)$/

/** The message found in an error body (possibly wrapped in our own failure text), or "". */
export function relayErrorMessage(text: string): string {
  const trimmed = text.trim()
  if (trimmed === '') return ''
  const candidates: string[] = []
  const wrapped = WRAPPED_FAILURE.exec(trimmed)
  if (wrapped && wrapped[1]!.trim() !== '') candidates.push(wrapped[1]!.trim())
  candidates.push(trimmed)
  for (const candidate of candidates) {
    if (!candidate.startsWith('{') && !candidate.startsWith('[')) continue
    let value: unknown
    try {
      value = JSON.parse(candidate)
    } catch {
      continue
    }
    const message = errorMessageOf(value)
    if (message !== '') return message
  }
  return ''
}

/** The text to show for a failure text: the vendor's message when one is inside. */
export function friendlyRelayError(text: string): string {
  const trimmed = text.trim()
  if (trimmed === '') return '生成失败'
  return relayErrorMessage(trimmed) || trimmed
}

/** The HTTP status an error carries, if any. */
export function relayStatusOf(error: unknown): number | undefined {
  if (error instanceof RelayHttpError) return error.status
  if (isRecord(error) && typeof error.status === 'number' && Number.isFinite(error.status)) return error.status
  return undefined
}

/** Worth another try: no answer at all, rate limited, or a server failure. */
export function isRetryableRelayError(error: unknown): boolean {
  const status = relayStatusOf(error)
  if (status === undefined) return false
  return status === 0 || status === 429 || status >= 500
}
