// The AI core injected into the running program's page talks to the shell through this small
// stand-in for ui/src/bridge: the page already has its own bridge instance (which owns the
// message numbering), so this one chains onto the shell's dispatch entry instead of replacing it,
// and numbers its channels far above the page's own.

import { webpQualityPercent } from '../../src/bridge/webp'

interface PushedMessage {
  seq: number
  type: 'event' | 'channel'
  id?: number
  payload?: unknown
}

type Dispatch = (message: PushedMessage) => void
const w = window as unknown as { __quillomerDispatch?: Dispatch }

let lastSeq = 0
const channels = new Map<number, (payload: unknown) => void>()
const waiters: { seq: number; resolve: () => void }[] = []
let nextChannelId = 1_000_000
let carried: number[] | null = null

const previous = w.__quillomerDispatch
w.__quillomerDispatch = (message) => {
  if (typeof message?.seq === 'number' && message.seq > lastSeq) lastSeq = message.seq
  if (message?.type === 'channel' && typeof message.id === 'number') channels.get(message.id)?.(message.payload)
  for (let i = waiters.length - 1; i >= 0; i--) {
    if (waiters[i]!.seq <= lastSeq) waiters.splice(i, 1)[0]!.resolve()
  }
  previous?.(message)
}

function waitForSeq(seq: number): Promise<void> {
  if (seq <= lastSeq) return Promise.resolve()
  return new Promise((resolve) => waiters.push({ seq, resolve }))
}

export class Channel<T = unknown> {
  readonly id: number
  onmessage: (message: T) => void
  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++
    this.onmessage = onmessage ?? (() => {})
    channels.set(this.id, (payload) => this.onmessage(payload as T))
  }
  toJSON(): { __channel: number } {
    carried?.push(this.id)
    return { __channel: this.id }
  }
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message
  }
  return String(error)
}

async function post(name: string, body: string): Promise<{ status: number; text: string; seq: number | null }> {
  const response = await fetch(`ipc://localhost/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body,
  })
  const text = await response.text()
  const seq = response.headers.get('X-Quillomer-Seq')
  return { status: response.status, text, seq: seq === null ? null : Number(seq) }
}

export async function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const mine: number[] = []
  carried = mine
  let body: string
  try {
    body = JSON.stringify(args)
  } finally {
    carried = null
  }
  try {
    const answer = await post(name, body)
    if (answer.seq !== null) await waitForSeq(answer.seq)
    if (answer.status !== 200) {
      let text = answer.text
      try {
        const value: unknown = JSON.parse(answer.text)
        if (typeof value === 'string') text = value
      } catch {
        // not JSON: the body is the text
      }
      throw text
    }
    return (answer.text.trim() === '' ? null : JSON.parse(answer.text)) as T
  } finally {
    for (const id of mine) channels.delete(id)
  }
}

/** Learns how many messages the shell pushed before this stand-in was installed. */
export async function ready(): Promise<void> {
  const answer = await post('app_version', '{}')
  if (answer.seq !== null && answer.seq > lastSeq) lastSeq = answer.seq
}

export function downloadToLocal(url: string, suggestedName: string): Promise<string> {
  return invokeCommand<string>('download_to_local', { url, suggestedName })
}
export function readAppDataFile(path: string): Promise<string> {
  return invokeCommand<string>('read_app_data_file', { path })
}
export async function deleteAppDataFile(path: string): Promise<void> {
  const trimmed = path.trim()
  if (trimmed) await invokeCommand('delete_app_data_file', { path: trimmed })
}
export function saveLocalFile(input: { suggestedName: string; contentsBase64: string; subdirectory?: string | null }): Promise<string> {
  return invokeCommand<string>('save_local_file', {
    suggestedName: input.suggestedName,
    contentsBase64: input.contentsBase64,
    subdirectory: input.subdirectory ?? null,
  })
}
export function encodeWebp(pngBase64: string, quality: number): Promise<string> {
  return invokeCommand<string>('encode_webp', { pngBase64, quality: webpQualityPercent(quality) })
}

// Pure helpers need no shell of their own: the page's real ones serve.
export { makeId } from '../../src/bridge/ids'
export { localFileUrl, bumpFileVersion, convertFileSrc } from '../../src/bridge/localFiles'
