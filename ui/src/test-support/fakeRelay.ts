// The native relay as the adapters see it: every relay_fetch and relay_stream
// is recorded, and answered by a reply function the test sets.

import { type FakeShell, CommandError, sendToChannel } from './fakeShell'

export interface RelayCall {
  command: 'relay_fetch' | 'relay_stream'
  method: string
  path: string
  body: unknown
  form: { fields: Record<string, string>; files: { field: string; filename: string; mimeType: string; contentsBase64: string }[] } | null
  channel: string | null
}

/** A one-shot reply: a JSON value (or raw text) with a status; or a failed command. */
export interface FetchReply {
  status?: number
  json?: unknown
  text?: string
  commandError?: string
}

/** A stream reply: a status, the event data texts, then done or an error body. */
export interface StreamReply {
  status?: number
  data?: string[]
  error?: string
  commandError?: string
}

export class FakeRelay {
  readonly calls: RelayCall[] = []
  fetchReply: (call: RelayCall, n: number) => FetchReply = () => ({ json: {} })
  streamReply: (call: RelayCall, n: number) => StreamReply = () => ({ data: [] })

  constructor(shell: FakeShell) {
    shell.on('relay_fetch', (args) => {
      const call = this.record('relay_fetch', args)
      const reply = this.fetchReply(call, this.count('relay_fetch'))
      if (reply.commandError !== undefined) throw new CommandError(reply.commandError)
      return { status: reply.status ?? 200, bodyText: reply.text ?? JSON.stringify(reply.json ?? null) }
    })
    shell.on('relay_stream', (args) => {
      const call = this.record('relay_stream', args)
      const reply = this.streamReply(call, this.count('relay_stream'))
      if (reply.commandError !== undefined) throw new CommandError(reply.commandError)
      const channel = args.onEvent
      sendToChannel(channel, { type: 'status', status: reply.status ?? 200 })
      for (const data of reply.data ?? []) sendToChannel(channel, { type: 'data', data })
      sendToChannel(channel, reply.error !== undefined ? { type: 'error', message: reply.error } : { type: 'done' })
      return null
    })
    shell.on('relay_stream_cancel', () => null)
  }

  private record(command: RelayCall['command'], args: Record<string, unknown>): RelayCall {
    const call: RelayCall = {
      command,
      method: String(args.method),
      path: String(args.path),
      body: args.body ?? null,
      form: (args.form as RelayCall['form']) ?? null,
      channel: (args.channel as string | null) ?? null,
    }
    this.calls.push(call)
    return call
  }

  private count(command: RelayCall['command']): number {
    return this.calls.filter((c) => c.command === command).length
  }

  get last(): RelayCall {
    return this.calls.at(-1)!
  }
}
