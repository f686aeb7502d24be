// The streamed relay in the real program: a page-level relay_stream against a fake vendor on
// 127.0.0.1, with the key kept by a gnome-keyring on the program's own session bus.
import { readFileSync } from 'node:fs'
import { createServer, type IncomingMessage, type Server } from 'node:http'
import { join } from 'node:path'
import { afterEach, expect, test } from 'vitest'
import { startProgram, waitFor, type Program } from './harness'
import { startKeyring } from './ai/keyring'

const KEY = 'sk-e2e-0123456789abcdef'

let program: Program | null = null
let server: Server | null = null
afterEach(async () => {
  await program?.stop()
  program = null
  await new Promise((r) => (server ? server.close(r) : r(null)))
  server = null
})


function body(req: IncomingMessage): Promise<string> {
  return new Promise((resolve) => {
    let text = ''
    req.on('data', (c: Buffer) => (text += c.toString()))
    req.on('end', () => resolve(text))
  })
}

interface Seen {
  seq: number
  payload: Record<string, unknown>
}

test('relay_stream from the page: status, data and done arrive in order, before the answer', async () => {
  const requests: { auth: string | undefined; accept: string | undefined; body: string }[] = []
  server = createServer(async (req, res) => {
    requests.push({ auth: req.headers.authorization, accept: req.headers.accept, body: await body(req) })
    if (req.url !== '/v1/chat/completions' || req.headers.authorization !== `Bearer ${KEY}`) {
      res.writeHead(401, { 'Content-Type': 'application/json' }).end('{"error":"bad key"}')
      return
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream' })
    const events = ['data: {"choices":[{"delta":{"content":"你"}}]}\n\n', 'data: {"choices":[{"delta":{"content":"好"}}]}\n', '\n', 'data: [DONE]\n\n']
    for (const e of events) {
      res.write(e)
      await new Promise((r) => setTimeout(r, 30))
    }
    res.end()
  })
  await new Promise<void>((r) => server!.listen(0, '127.0.0.1', r))
  const address = server.address()
  const baseUrl = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}/v1/`

  program = await startProgram()
  const p = program
  await startKeyring(p)

  const saved = await p.ipc('save_channel', {
    config: { id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl },
    apiKey: ` ${KEY} `,
    clearKey: false,
  })
  expect(saved.status).toBe(200)
  expect(JSON.parse(saved.body)).toMatchObject({ config: { baseUrl: baseUrl.slice(0, -1) }, hasApiKey: true, keyHint: 'sk•••••••••••••••••cdef' })
  expect(JSON.parse(readFileSync(join(p.dataDir, 'channel.json'), 'utf8'))).toMatchObject({ baseUrl: baseUrl.slice(0, -1) })
  expect(readFileSync(join(p.dataDir, 'channel.json'), 'utf8')).not.toContain(KEY)

  const result = await p.inPage<{ status: number; seq: number; body: string; seen: Seen[] }>(
    `const done = arguments[arguments.length - 1];
     const seen = [];
     const original = window.__quillomerDispatch;
     window.__quillomerDispatch = (m) => { if (m.type === 'channel' && m.id === 77) seen.push({ seq: m.seq, payload: m.payload }); original(m) };
     const args = { requestId: 'stream-e2e-1', method: 'POST', path: '/chat/completions',
                    body: { model: 'm', stream: true }, channel: 'relay', onEvent: { __channel: 77 } };
     fetch('ipc://localhost/relay_stream', { method: 'POST', body: JSON.stringify(args) }).then(async (r) => {
       const seq = Number(r.headers.get('X-Quillomer-Seq'));
       const status = r.status;
       const body = await r.text();
       const until = Date.now() + 10000;
       while ((seen.length === 0 || seen[seen.length - 1].seq < seq) && Date.now() < until) await new Promise((t) => setTimeout(t, 10));
       done({ status, seq, body, seen });
     });`,
  )
  expect(result.status).toBe(200)
  expect(result.body).toBe('null')
  expect(result.seen.map((m) => m.payload)).toEqual([
    { type: 'status', status: 200 },
    { type: 'data', data: '{"choices":[{"delta":{"content":"你"}}]}' },
    { type: 'data', data: '{"choices":[{"delta":{"content":"好"}}]}' },
    { type: 'data', data: '[DONE]' },
    { type: 'done' },
  ])
  // Every message was sent before the answer, in order.
  const seqs = result.seen.map((m) => m.seq)
  expect(seqs).toEqual([...seqs].sort((a, b) => a - b))
  expect(Math.max(...seqs)).toBeLessThanOrEqual(result.seq)

  expect(requests).toHaveLength(1)
  expect(requests[0]).toMatchObject({ auth: `Bearer ${KEY}`, accept: 'text/event-stream' })
  expect(JSON.parse(requests[0]!.body)).toEqual({ model: 'm', stream: true })
  const log = readFileSync(join(p.dataDir, 'logs', 'app.log'), 'utf8')
  expect(log).toContain('[info] relay_stream POST /chat/completions')
  expect(log).not.toContain(KEY)
})
