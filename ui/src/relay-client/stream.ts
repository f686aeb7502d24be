// Streamed requests through the native relay (`relay_stream`): the data texts
// of the server-sent events as an asynchronous sequence.

import { Channel, errorText, invokeCommand } from '../bridge'
import { RelayHttpError, friendlyRelayError, relayConnectFailText } from './errors'

export interface RelayStreamRequest {
  path: string
  body?: unknown
  channel?: string | null
  signal?: AbortSignal
}

/** What the native relay sends over the stream channel. */
export type StreamMessage =
  | { type: 'status'; status: number }
  | { type: 'data'; data: string }
  | { type: 'error'; message: string }
  | { type: 'done' }

type Item = { kind: 'data'; text: string } | { kind: 'error'; message: string; status: number } | { kind: 'end' }

/** "stream-", the time in milliseconds, "-", a few random base-36 characters. */
export function newStreamId(): string {
  return `stream-${Date.now()}-${Math.random().toString(36).slice(2, 8)}`
}

/**
 * The event data texts of one POST, in order. Every iteration starts its own
 * stream. Aborting the signal ends the sequence normally (callers check their
 * own signal); a failure throws RelayHttpError with the answer's status.
 */
export function relayStream(request: RelayStreamRequest): AsyncIterable<string> {
  return { [Symbol.asyncIterator]: () => runStream(request) }
}

async function* runStream(request: RelayStreamRequest): AsyncGenerator<string, void, undefined> {
  const channelName = request.channel ?? null
  const { signal } = request
  // Aborted before it began: nothing to start, nothing to cancel.
  if (signal?.aborted) return

  const requestId = newStreamId()
  const items: Item[] = []
  let wake: (() => void) | null = null
  let lastStatus = 0
  let ended = false
  const push = (item: Item) => {
    items.push(item)
    wake?.()
    wake = null
  }

  const channel = new Channel<StreamMessage>((message) => {
    if (typeof message !== 'object' || message === null) return
    switch (message.type) {
      case 'status':
        if (typeof message.status === 'number') lastStatus = message.status
        break
      case 'data':
        push({ kind: 'data', text: typeof message.data === 'string' ? message.data : String(message.data) })
        break
      case 'error':
        push({ kind: 'error', message: typeof message.message === 'string' ? message.message : '', status: lastStatus })
        break
      case 'done':
        push({ kind: 'end' })
        break
    }
  })

  const call = invokeCommand('relay_stream', {
    requestId,
    method: 'POST',
    path: request.path,
    body: request.body ?? null,
    channel: channelName,
    onEvent: channel,
  }).then(
    () => undefined,
    (error: unknown) => {
      push({ kind: 'error', message: errorText(error) || relayConnectFailText(channelName), status: 0 })
      push({ kind: 'end' })
    },
  )

  const cancel = () => {
    // The relay keeps a cancel that arrives before the stream has started, so
    // an early abort is not lost; it then ends the stream with "done".
    invokeCommand('relay_stream_cancel', { requestId }).catch(() => {})
  }
  signal?.addEventListener('abort', cancel, { once: true })
  const stopListening = () => signal?.removeEventListener('abort', cancel)

  try {
    for (;;) {
      if (items.length === 0) {
        await new Promise<void>((resolve) => {
          wake = resolve
        })
        continue
      }
      const item = items.shift()!
      if (item.kind === 'end') {
        ended = true
        stopListening()
        await call
        return
      }
      if (item.kind === 'error') {
        ended = true
        stopListening()
        const message = friendlyRelayError(item.message) || item.message || relayConnectFailText(channelName)
        throw new RelayHttpError(message, item.status)
      }
      yield item.text
    }
  } finally {
    stopListening()
    // A consumer that stops reading early must not leave the request running.
    if (!ended) cancel()
  }
}
