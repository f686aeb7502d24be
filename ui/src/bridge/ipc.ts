// The page's side of the native bridge.
//
// Commands travel as POST requests to ipc://localhost/<name> with the JSON
// arguments as body. Status 200 carries the JSON answer, any other status a
// JSON string holding the error text. Events and stream-channel messages are
// pushed by the shell through window.__quillomerDispatch, each with a sequence
// number (1, 2, 3, ... for the life of the page). Every answer names, in the
// X-Quillomer-Seq header, the last message the shell sent before it; a command
// settles only after the page has handled every message up to that number, so
// a stream's final message is always seen before the command's answer.

import { errorText } from './errors'

/** Arguments of a command: camelCase keys, JSON values (or channels). */
export type InvokeArgs = Record<string, unknown>

/** What one command call brought back from the shell. */
export interface TransportAnswer {
  status: number
  /** The raw body text. */
  body: string
  /** The value of X-Quillomer-Seq, or null when the answer carried none. */
  seq: number | null
}

/** Sends one command call; rejects only when the call could not be made. */
export type Transport = (name: string, body: string) => Promise<TransportAnswer>

export interface BridgeEvent<T = unknown> {
  event: string
  payload: T
}

export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void
export type UnlistenFn = () => void

export interface EventMessage {
  seq: number
  type: 'event'
  event: string
  payload: unknown
  /**
   * A list event that repeats records of the last list of its name (sent in message `base`): its
   * `items`, each a record or the place of one in that list, are the payload's "items".
   */
  base?: number
  items?: unknown[]
}

export interface ChannelMessage {
  seq: number
  type: 'channel'
  id: number
  payload: unknown
}

/**
 * A message the shell left out: a newer event in the same batch carries the whole of what this one
 * did (a whole list). It keeps its number so that the numbering stays without gaps.
 */
export interface SkipMessage {
  seq: number
  type: 'skip'
}

export type BridgeMessage = EventMessage | ChannelMessage | SkipMessage

export const SEQ_HEADER = 'X-Quillomer-Seq'

declare global {
  interface Window {
    __quillomerDispatch?: (message: BridgeMessage) => void
    /** Messages the shell queued before this script had installed its entry. */
    __quillomerPending?: BridgeMessage[]
  }
}

// ---------------------------------------------------------------------------
// Transport

function parseSeq(text: string | null): number | null {
  if (text === null || !/^\s*\d+\s*$/.test(text)) return null
  const n = Number(text)
  return Number.isSafeInteger(n) ? n : null
}

export const fetchTransport: Transport = async (name, body) => {
  const response = await fetch(`ipc://localhost/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body,
  })
  const text = await response.text()
  return { status: response.status, body: text, seq: parseSeq(response.headers.get(SEQ_HEADER)) }
}

let transport: Transport = fetchTransport

/** Replaces how calls reach the shell (tests); null restores the real one. */
export function setTransport(next: Transport | null): void {
  transport = next ?? fetchTransport
}

// ---------------------------------------------------------------------------
// Ordered delivery of pushed messages

let processedSeq = 0
const pendingMessages = new Map<number, BridgeMessage>()
const seqWaiters: { seq: number; resolve: () => void }[] = []

function isBridgeMessage(value: unknown): value is BridgeMessage {
  if (typeof value !== 'object' || value === null) return false
  const m = value as Record<string, unknown>
  if (typeof m.seq !== 'number' || !Number.isSafeInteger(m.seq) || m.seq < 1) return false
  if (m.type === 'event') return typeof m.event === 'string'
  if (m.type === 'channel') return typeof m.id === 'number'
  return m.type === 'skip'
}

function reportHandlerError(where: string, error: unknown): void {
  console.error(`[bridge] ${where}:`, error)
}

/** The last list each event name brought, for the next one that names its records by place. */
const lastLists = new Map<string, { seq: number; items: unknown[] }>()

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** The payload as the shell's code sent it; undefined when it cannot be rebuilt. */
function wholePayload(message: EventMessage): unknown {
  let payload = message.payload
  if (message.base !== undefined) {
    const last = lastLists.get(message.event)
    const refs = message.items
    if (!last || last.seq !== message.base || !Array.isArray(refs) || !isRecord(payload)) return undefined
    const items = refs.map((r) => (typeof r === 'number' ? last.items[r] : r))
    if (items.some((item) => item === undefined)) return undefined
    payload = { ...payload, items }
  }
  if (isRecord(payload) && Array.isArray(payload.items)) lastLists.set(message.event, { seq: message.seq, items: payload.items })
  return payload
}

function deliver(message: BridgeMessage): void {
  if (message.type === 'event') {
    const payload = wholePayload(message)
    if (payload === undefined && message.base !== undefined) {
      reportHandlerError(`event ${message.event}`, `no list ${message.base} to rebuild it from`)
      return
    }
    const handlers = eventListeners.get(message.event)
    if (!handlers) return
    const event: BridgeEvent = { event: message.event, payload }
    for (const handler of [...handlers]) {
      try {
        handler(event)
      } catch (error) {
        reportHandlerError(`listener of ${message.event}`, error)
      }
    }
  } else if (message.type === 'channel') {
    const channel = channels.get(message.id)
    if (!channel) return
    try {
      channel.onmessage(message.payload)
    } catch (error) {
      reportHandlerError(`channel ${message.id}`, error)
    }
  }
}

/** Entry point of the shell's pushes; handles messages strictly in seq order. */
export function dispatchMessage(message: BridgeMessage): void {
  if (!isBridgeMessage(message)) {
    console.warn('[bridge] malformed message dropped', message)
    return
  }
  if (message.seq <= processedSeq || pendingMessages.has(message.seq)) return
  pendingMessages.set(message.seq, message)
  for (;;) {
    const next = pendingMessages.get(processedSeq + 1)
    if (!next) break
    pendingMessages.delete(next.seq)
    processedSeq = next.seq
    deliver(next)
  }
  for (let i = seqWaiters.length - 1; i >= 0; i--) {
    const waiter = seqWaiters[i]!
    if (waiter.seq <= processedSeq) {
      seqWaiters.splice(i, 1)
      waiter.resolve()
    }
  }
}

function waitForSeq(seq: number): Promise<void> {
  if (seq <= processedSeq) return Promise.resolve()
  return new Promise((resolve) => seqWaiters.push({ seq, resolve }))
}

function installDispatch(): void {
  if (typeof window === 'undefined') return
  window.__quillomerDispatch = dispatchMessage
  const early = window.__quillomerPending
  if (Array.isArray(early)) {
    window.__quillomerPending = undefined
    for (const message of early) dispatchMessage(message)
  }
}

// ---------------------------------------------------------------------------
// Stream channels

/** A channel seen without its message type, as the router holds it. */
interface AnyChannel {
  readonly id: number
  onmessage: (message: unknown) => void
}

let nextChannelId = 1
const channels = new Map<number, AnyChannel>()
/** Channels met while serialising the arguments of one call. */
let serialisedChannels: AnyChannel[] | null = null

/**
 * A per-call message stream from the shell. Passed as an argument value it
 * becomes {"__channel": id}; messages for that id reach `onmessage` until the
 * command that carried it has answered.
 */
export class Channel<T = unknown> {
  readonly id: number
  onmessage: (message: T) => void

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++
    this.onmessage = onmessage ?? (() => {})
    channels.set(this.id, this as unknown as AnyChannel)
  }

  toJSON(): { __channel: number } {
    serialisedChannels?.push(this as unknown as AnyChannel)
    return { __channel: this.id }
  }
}

// ---------------------------------------------------------------------------
// Events

const eventListeners = new Map<string, Set<EventHandler>>()

/** Hears every pushed event of this name; resolves to the function that stops it. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  let handlers = eventListeners.get(event)
  if (!handlers) {
    handlers = new Set()
    eventListeners.set(event, handlers)
  }
  // Each registration is its own entry, even for a handler given twice.
  const entry: EventHandler = (e) => handler(e as BridgeEvent<T>)
  handlers.add(entry)
  return Promise.resolve(() => {
    const set = eventListeners.get(event)
    if (!set) return
    set.delete(entry)
    if (set.size === 0) eventListeners.delete(event)
  })
}

// ---------------------------------------------------------------------------
// Commands

function errorFromBody(name: string, status: number, body: string): string {
  if (body.trim() === '') return `Command ${name} failed with status ${status}`
  try {
    const value: unknown = JSON.parse(body)
    return typeof value === 'string' ? value : body
  } catch {
    return body
  }
}

/**
 * Calls a native command. Resolves with the parsed answer (null for none);
 * rejects with the error text itself, a string.
 */
export async function invokeCommand<T = unknown>(name: string, args: InvokeArgs = {}): Promise<T> {
  const carried: AnyChannel[] = []
  let body: string
  serialisedChannels = carried
  try {
    body = JSON.stringify(args ?? {})
  } catch (error) {
    throw errorText(error)
  } finally {
    serialisedChannels = null
  }

  try {
    let answer: TransportAnswer
    try {
      answer = await transport(name, body)
    } catch (error) {
      throw errorText(error)
    }
    if (answer.seq !== null) await waitForSeq(answer.seq)
    if (answer.status !== 200) throw errorFromBody(name, answer.status, answer.body)
    if (answer.body.trim() === '') return null as T
    try {
      return JSON.parse(answer.body) as T
    } catch (error) {
      throw errorText(error)
    }
  } finally {
    for (const channel of carried) channels.delete(channel.id)
  }
}

installDispatch()
