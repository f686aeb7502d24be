// The fake product service program (tools/fake_service) for one test, scripted through its
// control routes.
import { join } from 'node:path'
import { REPO } from '../harness'
import { startFakeProgram } from '../fakeProgram'

export const SERVICE_PROGRAM = process.env.QUILLOMER_E2E_FAKE_SERVICE ?? join(REPO, 'build', 'quillomer_fake_service')

export interface ServicePart {
  name: string
  fileName?: string
  contentType?: string
  size: number
  value?: string
}

export interface ServiceRequest {
  method: string
  path: string
  query: string
  authorization: string
  accept: string
  contentType: string
  body: string
  parts: ServicePart[]
}

export interface RouteAnswer {
  method?: string
  path: string
  status?: number
  headers?: Record<string, string>
  body?: string
  delayMs?: number
  hang?: boolean
}

export interface FakeServiceProcess {
  baseUrl: string
  /** Replaces the answer of METHOD path from now on. */
  route(answer: RouteAnswer): Promise<void>
  requests(): Promise<ServiceRequest[]>
  thread(id: string): Promise<unknown>
  staffReply(id: string, body: string): Promise<void>
  closeThread(id: string): Promise<void>
  stop(): Promise<void>
}

export async function startFakeService(options: { code?: string; token?: string; args?: string[] } = {}): Promise<FakeServiceProcess> {
  const args = [...(options.args ?? [])]
  if (options.code) args.push('--code', options.code)
  if (options.token) args.push('--token', options.token)
  const fake = await startFakeProgram(SERVICE_PROGRAM, args, 'the fake service')
  const baseUrl = fake.address
  const control = async (method: string, path: string, body?: unknown) => {
    const r = await fetch(`${baseUrl}/__control/${path}`, {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    if (!r.ok) throw new Error(`control ${path}: ${r.status} ${await r.text()}`)
    return r.json() as Promise<unknown>
  }
  return {
    baseUrl,
    route: async (answer) => void (await control('POST', 'route', answer)),
    requests: async () => (await control('GET', 'requests')) as ServiceRequest[],
    thread: (id) => control('GET', `feedback/${encodeURIComponent(id)}`),
    staffReply: async (id, body) => void (await control('POST', `feedback/${encodeURIComponent(id)}/reply`, { body })),
    closeThread: async (id) => void (await control('POST', `feedback/${encodeURIComponent(id)}/close`, {})),
    stop: () => fake.stop(),
  }
}
