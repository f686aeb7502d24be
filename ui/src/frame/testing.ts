import { setTransport } from '../bridge'
import { errorText } from '../bridge/errors'

// A stand-in for the native side in component and module tests: named command handlers, a record
// of every call, and an in-memory store of data documents behind read_data_json / write_data_json.

export interface RecordedCall {
  name: string
  args: Record<string, unknown>
}

export type Handler = (args: Record<string, unknown>) => unknown

export interface FakeCommands {
  calls: RecordedCall[]
  docs: Map<string, unknown>
  handlers: Record<string, Handler>
  callsOf(name: string): Record<string, unknown>[]
  restore(): void
}

export function fakeCommands(handlers: Record<string, Handler> = {}): FakeCommands {
  const calls: RecordedCall[] = []
  const docs = new Map<string, unknown>()
  const all: Record<string, Handler> = {
    read_data_json: (a) => (docs.has(String(a.fileName)) ? structuredClone(docs.get(String(a.fileName))) : null),
    write_data_json: (a) => {
      docs.set(String(a.fileName), structuredClone(a.value))
      return null
    },
    ...handlers,
  }
  setTransport(async (name, body) => {
    const args = JSON.parse(body) as Record<string, unknown>
    calls.push({ name, args })
    const handler = all[name]
    if (!handler) return { status: 500, body: JSON.stringify(`Command ${name} not found`), seq: null }
    try {
      const value = await handler(args)
      return { status: 200, body: JSON.stringify(value ?? null), seq: null }
    } catch (error) {
      return { status: 500, body: JSON.stringify(errorText(error)), seq: null }
    }
  })
  return {
    calls,
    docs,
    handlers: all,
    callsOf: (name) => calls.filter((c) => c.name === name).map((c) => c.args),
    restore: () => setTransport(null),
  }
}
