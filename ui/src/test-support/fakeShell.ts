// A stand-in for the native shell in Vitest: commands are answered by handlers
// the test registers, and stream-channel messages are pushed the way the shell
// pushes them (numbered, through the page's dispatch entry).

import { dispatchMessage, setTransport } from '../bridge'

export type Handler = (args: Record<string, unknown>) => unknown

export interface FakeCall {
  name: string
  args: Record<string, unknown>
}

/** A command failure: the handler throws this to answer an error text. */
export class CommandError {
  constructor(readonly text: string) {}
}

// Message numbers run for the life of the page (one test file).
let seq = 0

/** Pushes one message to a stream channel ({"__channel": id} in the arguments). */
export function sendToChannel(channel: unknown, payload: unknown): void {
  const id = (channel as { __channel?: unknown } | null)?.__channel
  if (typeof id !== 'number') throw new Error('not a channel argument')
  seq += 1
  dispatchMessage({ seq, type: 'channel', id, payload })
}

/** Pushes one back-end event, numbered like every other push of the page. */
export function pushEvent(event: string, payload: unknown): void {
  seq += 1
  dispatchMessage({ seq, type: 'event', event, payload })
}

export class FakeShell {
  readonly calls: FakeCall[] = []
  private readonly handlers = new Map<string, Handler>()

  constructor() {
    setTransport(async (name, body) => {
      const args = JSON.parse(body) as Record<string, unknown>
      this.calls.push({ name, args })
      const handler = this.handlers.get(name)
      if (!handler) return { status: 500, body: JSON.stringify(`Command ${name} not found`), seq }
      try {
        const value = await handler(args)
        return { status: 200, body: value === undefined ? 'null' : JSON.stringify(value), seq }
      } catch (error) {
        const text = error instanceof CommandError ? error.text : String(error)
        return { status: 500, body: JSON.stringify(text), seq }
      }
    })
  }

  on(name: string, handler: Handler): this {
    this.handlers.set(name, handler)
    return this
  }

  /** Arguments of every call of one command, in order. */
  argsOf(name: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args)
  }

  names(): string[] {
    return this.calls.map((c) => c.name)
  }

  dispose(): void {
    setTransport(null)
  }
}

/** Data documents kept in memory behind read_data_json / write_data_json. */
export function withDocuments(shell: FakeShell, docs: Map<string, unknown> = new Map()): Map<string, unknown> {
  shell.on('read_data_json', (args) => {
    const name = String(args.fileName)
    return docs.has(name) ? structuredClone(docs.get(name)) : null
  })
  shell.on('write_data_json', (args) => {
    docs.set(String(args.fileName), structuredClone(args.value))
    return null
  })
  return docs
}
