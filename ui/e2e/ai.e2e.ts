// The AI core in the real program: the page's relay client, stream client, task queue, every
// protocol adapter and the watermark, through the real native relay, against the fake vendor.
import { readdirSync } from 'node:fs'
import { basename } from 'node:path'
import { afterEach, describe, expect, test } from 'vitest'
import type { Program } from './harness'
import { VENDOR_KEY, type FakeVendorProcess } from './ai/fakeVendor'
import { startAiProgram } from './ai/program'

let program: Program | null = null
let vendor: FakeVendorProcess | null = null

afterEach(async () => {
  await program?.stop()
  await vendor?.stop()
  program = null
  vendor = null
})

/** The program with the AI core injected and the relay channel pointing at the fake vendor. */
async function setUp(options: { klingPolls?: number } = {}): Promise<Program> {
  const started = await startAiProgram(options)
  program = started.program
  vendor = started.vendor
  return program
}

const chatChunk = (piece: string) =>
  `data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', choices: [{ index: 0, delta: { content: piece } }] })}\n\n`

describe('relay client, stream client and task queue', () => {
  test('a stream delivers its deltas and ends; a cancel ends it with "已取消"; a 429 is retried', async () => {
    const p = await setUp()

    const streamed = await p.inPage<{ data?: string[]; error?: string }>(
      `const done = arguments[0];
       (async () => {
         const data = [];
         for await (const text of __ai.relayStream({ path: '/chat/completions', body: { model: 'gpt-5.5', stream: true, messages: [{ role: 'user', content: 'hi' }] } })) data.push(text);
         return data;
       })().then((data) => done({ data }), (e) => done({ error: String(e) }))`,
    )
    expect(streamed.error).toBeUndefined()
    expect(streamed.data!.map((d) => (d === '[DONE]' ? d : JSON.parse(d).choices[0].delta.content))).toEqual(['你', '好', '！', '[DONE]'])

    // A stream that would never end by itself: cancelling its task ends it, and the task reads "已取消".
    await vendor!.next({ path: '/v1/chat/completions', sse: [chatChunk('一')], stall: true })
    const cancelled = await p.inPage<{ task: Record<string, unknown>; seen: string[]; ended: boolean }>(
      `const done = arguments[0];
       const seen = [];
       let ended = false;
       const id = __ai.taskQueue.enqueue({ kind: 'workflow', title: 'stream', run: async (signal) => {
         for await (const text of __ai.relayStream({ path: '/chat/completions', signal, body: { model: 'm', stream: true, messages: [{ role: 'user', content: 'x' }] } })) {
           seen.push(text);
           __ai.taskQueue.cancel(id);
         }
         ended = true;
         if (signal.aborted) throw new DOMException('aborted', 'AbortError');
         return {};
       } });
       const wait = () => (ended && __ai.taskQueue.debugCounts().runners === 0) ? done({ task: __ai.taskQueue.get(id), seen, ended }) : setTimeout(wait, 50);
       wait();`,
    )
    expect(cancelled.ended).toBe(true)
    expect(cancelled.seen).toHaveLength(1)
    expect(cancelled.task).toMatchObject({ status: 'cancelled', error: '已取消', attempts: 1 })

    // A cancel that reaches the relay before its stream has even started is kept, not lost.
    await vendor!.next({ path: '/v1/chat/completions', sse: [], stall: true })
    const early = await p.inPage<{ data?: string[]; error?: string }>(
      `const done = arguments[0];
       const controller = new AbortController();
       (async () => {
         const data = [];
         const iterator = __ai.relayStream({ path: '/chat/completions', signal: controller.signal, body: { model: 'm', stream: true, messages: [{ role: 'user', content: 'x' }] } })[Symbol.asyncIterator]();
         const first = iterator.next();
         controller.abort();
         for (let step = await first; !step.done; step = await iterator.next()) data.push(step.value);
         return data;
       })().then((data) => done({ data }), (e) => done({ error: String(e) }))`,
    )
    expect(early).toEqual({ data: [] })

    // A 429 is tried again after the queue's back-off, and then succeeds.
    await vendor!.next({ path: '/v1/images/generations', status: 429, body: '{"error":{"message":"Rate limit reached","type":"rate_limit"}}' })
    const retried = await p.inPage<Record<string, unknown>>(
      `const done = arguments[0];
       const id = __ai.taskQueue.enqueue({ kind: 'image', title: 'retry', run: async () => {
         const image = await __ai.getAdapter('openai-image').generateImage({ model: 'gpt-image-2', prompt: '一只猫', aspectRatio: '1:1', imageResolution: '1K' });
         return { resultText: image.mimeType };
       } });
       const wait = () => ['succeeded', 'failed'].includes(__ai.taskQueue.get(id).status) ? done(__ai.taskQueue.get(id)) : setTimeout(wait, 100);
       wait();`,
    )
    expect(retried).toMatchObject({ status: 'succeeded', attempts: 2, resultText: 'image/png' })
    const seen = (await vendor!.requests()).filter((r) => r.target === '/v1/images/generations')
    expect(seen).toHaveLength(2)
    expect(seen.every((r) => r.authorization === `Bearer ${VENDOR_KEY}`)).toBe(true)
  })
})

describe('protocol adapters and the watermark', () => {
  test('streamed chat arrives as text deltas on both chat protocols', async () => {
    const p = await setUp()
    const result = await p.inPage<{ openai?: unknown[]; gemini?: unknown[]; error?: string }>(
      `const done = arguments[0];
       const collect = async (kind, model) => {
         const events = [];
         for await (const e of __ai.getAdapter(kind).streamText({ model, messages: [{ role: 'system', parts: [{ type: 'text', text: '简短' }] }, { role: 'user', parts: [{ type: 'text', text: '你好' }] }], thinking: false })) events.push(e);
         return events;
       };
       (async () => ({ openai: await collect('openai-chat', 'gpt-5.5'), gemini: await collect('gemini', 'gemini-3.7-flash') }))()
         .then(done, (e) => done({ error: String(e) }))`,
    )
    expect(result.error).toBeUndefined()
    const texts = (events: unknown[]) => (events as { type: string; delta?: string }[]).filter((e) => e.type === 'text').map((e) => e.delta)
    expect(texts(result.openai!)).toEqual(['你', '好', '！'])
    expect(result.openai!.at(-1)).toEqual({ type: 'done' })
    expect(texts(result.gemini!)).toEqual(['你', '好', '！'])
    expect(result.gemini!.slice(-3)).toEqual([
      { type: 'usage', prompt: 3, completion: 3 },
      { type: 'finish', reason: 'stop' },
      { type: 'done' },
    ])
    const targets = (await vendor!.requests()).map((r) => r.target)
    expect(targets).toEqual(['/v1/chat/completions', '/v1beta/models/gemini-3.7-flash:streamGenerateContent?alt=sse'])
  })

  test('one image of each protocol family comes back and is watermarked', async () => {
    const p = await setUp({ klingPolls: 1 })
    const ref = { b64: 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR42mNg+M8AAAICAQB7CYF4AAAAAElFTkSuQmCC', mimeType: 'image/png' }
    const cases: [string, Record<string, unknown>][] = [
      ['openai-image', { model: 'gpt-image-2', prompt: '猫', aspectRatio: '16:9', imageResolution: '2K', imageQuality: 'high' }],
      ['openai-image', { model: 'gpt-image-2', prompt: '改成狗', referenceImages: [ref, ref] }],
      ['qwen-image', { model: 'qwen-image-3.0', prompt: '猫', referenceImages: [ref] }],
      ['wan27', { model: 'wan2.7-image-pro', prompt: '猫', aspectRatio: '16:9', imageResolution: '4K', referenceImages: [ref] }],
      ['doubao', { model: 'doubao-seedream-5-0-260128', prompt: '猫', aspectRatio: '21:9', imageResolution: '3K' }],
      ['gemini', { model: 'gemini-3.1-flash-image-preview', prompt: '猫', aspectRatio: '4:5', imageResolution: '512' }],
      ['kling', { model: 'kling-omni-image', prompt: '猫', requestModel: 'kling-v3-omni', apiPath: '/kling/v1/images/omni-image', referenceImages: [ref] }],
    ]
    const results = await p.inPage<{ kind: string; raw?: string; marked?: { mimeType: string; width: number; height: number; star: number[]; corner: number[] }; error?: string }[]>(
      `const [cases, done] = arguments;
       // Reads the marked image back: its size, the pixel at the star's centre and one far from the mark.
       const inspect = (result) => new Promise((resolve, reject) => {
         const img = new Image();
         img.onload = () => {
           const c = document.createElement('canvas'); c.width = img.naturalWidth; c.height = img.naturalHeight;
           const ctx = c.getContext('2d'); ctx.drawImage(img, 0, 0);
           const g = __ai.watermarkGeometry(c.width, c.height, (font) => { ctx.font = font; return ctx.measureText('Quillomer').width; });
           resolve({ mimeType: result.mimeType, width: c.width, height: c.height,
             star: Array.from(ctx.getImageData(Math.round(g.starX), Math.round(g.centerY), 1, 1).data),
             corner: Array.from(ctx.getImageData(5, 5, 1, 1).data) });
         };
         img.onerror = () => reject(new Error('undecodable'));
         img.src = 'data:' + result.mimeType + ';base64,' + result.b64;
       });
       (async () => {
         const out = [];
         for (const [kind, request] of cases) {
           try {
             const image = await __ai.getAdapter(kind).generateImage(request);
             const marked = await __ai.applyWatermark(image);
             out.push({ kind, raw: image.b64 ? 'b64' : 'url', marked: marked.b64 ? await inspect(marked) : undefined });
           } catch (e) { out.push({ kind, error: String(e && e.message || e) }); }
         }
         return out;
       })().then(done, (e) => done([{ kind: 'all', error: String(e) }]))`,
      cases,
    )
    expect(results.map((r) => [r.kind, r.error ?? r.raw])).toEqual([
      ['openai-image', 'b64'],
      ['openai-image', 'b64'],
      ['qwen-image', 'b64'],
      ['wan27', 'b64'],
      ['doubao', 'b64'],
      ['gemini', 'b64'],
      ['kling', 'url'],
    ])
    for (const r of results) {
      expect(r.marked).toMatchObject({ mimeType: 'image/png', width: 320, height: 320 })
      // The sample is one blue; the star is near-white, the far corner untouched.
      expect(r.marked!.corner).toEqual([40, 90, 160, 255])
      expect(r.marked!.star[0]).toBeGreaterThan(150)
    }

    const seen = await vendor!.requests()
    const paths = seen.map((r) => `${r.method} ${r.target.replace(/task-\d+/, 'ID')}`)
    expect(paths).toEqual([
      'POST /v1/images/generations',
      'POST /v1/images/edits',
      'POST /v1/images/generations',
      'POST /v1/images/generations',
      'POST /v1/images/generations',
      'POST /v1beta/models/gemini-3.1-flash-image-preview:generateContent',
      'POST /kling/v1/images/omni-image',
      'GET /kling/v1/images/omni-image/ID',
      'GET /kling/v1/images/omni-image/ID',
      'GET /files/kling-ID.png',
    ])
    expect(seen[1]!.contentType).toMatch(/^multipart\/form-data; boundary=/)
    expect(JSON.parse(seen[3]!.body)).toMatchObject({ size: '2720*1536', watermark: false })
    // The downloaded original was only borrowed: no "wm-" file is left in the data directory.
    const files = readdirSync(p.dataDir, { recursive: true }).map(String)
    expect(files.filter((f) => basename(f).startsWith('wm-'))).toEqual([])
  })
})
