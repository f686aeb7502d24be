// The fake product service program (tools/fake_service) for one test, scripted through its
// control routes.
import { readFileSync } from 'node:fs'
import { request as httpsRequest } from 'node:https'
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
  /** Publishes an update: its manifest and the package at /pkg. */
  publishPackage(p: { version: string; bytesBase64: string; signature: string; sized?: boolean; pieceBytes?: number; pauseMs?: number }): Promise<void>
  thread(id: string): Promise<unknown>
  staffReply(id: string, body: string): Promise<void>
  closeThread(id: string): Promise<void>
  /** Puts a pack on the template market (its archive at /packs/{id}, its cover at /covers/{id}). */
  publishMarketPack(p: { id: string; name: string; summary?: string; kind?: string; tags?: string[]; packBase64: string; coverBase64?: string; likeCount?: number }): Promise<void>
  /** The template submissions the service received. */
  submissions(): Promise<{ id: string; name: string; summary: string; status: string; packBase64: string }[]>
  stop(): Promise<void>
}

export async function startFakeService(options: { code?: string; token?: string; args?: string[] } = {}): Promise<FakeServiceProcess> {
  const args = [...(options.args ?? [])]
  if (options.code) args.push('--code', options.code)
  if (options.token) args.push('--token', options.token)
  const fake = await startFakeProgram(SERVICE_PROGRAM, args, 'the fake service')
  const baseUrl = fake.address
  // Over HTTPS the control routes are reached with the fake's own CA (Node does not know it).
  const caAt = args.indexOf('--https')
  const ca = caAt >= 0 ? readFileSync(args[caAt + 1]!) : null
  const control = async (method: string, path: string, body?: unknown): Promise<unknown> => {
    const url = `${baseUrl}/__control/${path}`
    const payload = body === undefined ? undefined : JSON.stringify(body)
    if (!ca) {
      const r = await fetch(url, { method, body: payload })
      if (!r.ok) throw new Error(`control ${path}: ${r.status} ${await r.text()}`)
      return r.json() as Promise<unknown>
    }
    return new Promise((resolve, reject) => {
      const req = httpsRequest(url, { method, ca }, (res) => {
        let text = ''
        res.setEncoding('utf8')
        res.on('data', (c: string) => (text += c))
        res.on('end', () => {
          if ((res.statusCode ?? 0) >= 300) reject(new Error(`control ${path}: ${res.statusCode} ${text}`))
          else resolve(JSON.parse(text) as unknown)
        })
      })
      req.on('error', reject)
      req.end(payload)
    })
  }
  return {
    baseUrl,
    route: async (answer) => void (await control('POST', 'route', answer)),
    requests: async () => (await control('GET', 'requests')) as ServiceRequest[],
    publishPackage: async (p) => void (await control('POST', 'package', p)),
    thread: (id) => control('GET', `feedback/${encodeURIComponent(id)}`),
    staffReply: async (id, body) => void (await control('POST', `feedback/${encodeURIComponent(id)}/reply`, { body })),
    closeThread: async (id) => void (await control('POST', `feedback/${encodeURIComponent(id)}/close`, {})),
    publishMarketPack: async (p) => void (await control('POST', 'market', p)),
    submissions: async () => (await control('GET', 'submissions')) as Awaited<ReturnType<FakeServiceProcess['submissions']>>,
    stop: () => fake.stop(),
  }
}
