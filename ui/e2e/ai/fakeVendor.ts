// The fake AI vendor program (tools/fake_vendor) for one test: strict about what it receives,
// scripted through its control routes.
import { spawn, type ChildProcess } from 'node:child_process'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { REPO } from '../harness'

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
  const child: ChildProcess = spawn(
    VENDOR_PROGRAM,
    ['--key', VENDOR_KEY, '--strict', '--kling-polls', String(options.klingPolls ?? 1)],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  )
  const origin = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the fake vendor did not start')), 10_000)
    child.once('error', reject)
    createInterface({ input: child.stdout! }).once('line', (line) => {
      clearTimeout(timer)
      resolve(line.trim())
    })
  })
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
    stop: () =>
      new Promise<void>((resolve) => {
        if (child.exitCode !== null) return resolve()
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000)
        child.once('exit', () => {
          clearTimeout(timer)
          resolve()
        })
        child.stdin!.end()
      }),
  }
}
