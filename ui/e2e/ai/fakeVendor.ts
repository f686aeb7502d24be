// The fake AI vendor program (tools/fake_vendor) for one test: strict about what it receives,
// scripted through its control routes.
import { join } from 'node:path'
import { expect } from 'vitest'
import { REPO, type Program } from '../harness'
import { startFakeProgram } from '../fakeProgram'

export const VENDOR_PROGRAM = process.env.QUILLOMER_E2E_FAKE_VENDOR ?? join(REPO, 'build', 'quillomer_fake_vendor')
export const VENDOR_KEY = 'sk-e2e-0123456789abcdef'

export interface SeenRequest {
  method: string
  target: string
  authorization: string
  contentType: string
  body: string
}

export interface FakeVendorProcess {
  origin: string
  /** What a user types as Base URL. */
  baseUrl: string
  /** Queues one answer for METHOD path. */
  next(answer: { method?: string; path: string; status?: number; body?: string; sse?: string[]; delayMs?: number; stall?: boolean }): Promise<void>
  requests(): Promise<SeenRequest[]>
  stop(): Promise<void>
}

export async function startFakeVendor(options: { klingPolls?: number } = {}): Promise<FakeVendorProcess> {
  const fake = await startFakeProgram(
    VENDOR_PROGRAM,
    ['--key', VENDOR_KEY, '--strict', '--kling-polls', String(options.klingPolls ?? 1)],
    'the fake vendor',
  )
  const origin = fake.address
  const auth = { Authorization: `Bearer ${VENDOR_KEY}` }
  return {
    origin,
    baseUrl: `${origin}/v1`,
    async next(answer) {
      const r = await fetch(`${origin}/__control/next`, { method: 'POST', headers: auth, body: JSON.stringify(answer) })
      if (!r.ok) throw new Error(`control: ${r.status} ${await r.text()}`)
    },
    async requests() {
      const r = await fetch(`${origin}/__control/requests`, { headers: auth })
      return (await r.json()) as SeenRequest[]
    },
    stop: () => fake.stop(),
  }
}

/** Points the program's relay channel at `baseUrl` with `key`, as the channel settings save it. */
export async function saveRelayChannel(p: Program, baseUrl: string, key = VENDOR_KEY): Promise<void> {
  const saved = await p.ipc('save_channel', {
    config: { id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl },
    apiKey: key,
    clearKey: false,
  })
  expect(saved.status, saved.body).toBe(200)
}
