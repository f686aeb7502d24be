// Canvas workflows in the real program, through the in-page bundle, against the fake vendor.
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, describe, expect, test } from 'vitest'
import { startAiProgram, type AiProgram } from './ai/program'
import { waitFor } from './harness'

let run: AiProgram | null = null
afterEach(async () => {
  await run?.stop()
  run = null
})

// The catalog the page's nodes use: the fake vendor's image and text models.
const CATALOG = {
  version: 1,
  styles: [],
  models: [
    { id: 'gpt-image-2', vendor: 'gpt', mode: 'image', providerKind: 'openai-image', refs: 'optional', maxRefs: 16 },
    { id: 'gpt-5.5', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat', chat: true },
  ],
}

describe('canvas node types', () => {
  test('ai.image and ai.text answer from the fake vendor; output.save writes only inside its folder; pictures carry file stamps', async () => {
    run = await startAiProgram()
    const p = run.program
    const folder = join(p.root, 'saves', 'inner')
    mkdirSync(folder, { recursive: true })
    const result = await p.inPage<{ image?: { path: string; mimeType: string }; text?: unknown; saved?: unknown[]; error?: string }>(
      `const [catalog, folder, done] = arguments;
       const c = __ai.canvas;
       const ctx = { catalog, styles: [], templates: [], rows: [] };
       const args = (type, config, inputs, extra = {}) => ({
         config: { ...c.getNodeType(type).defaultConfig(), ...config }, inputs, ctx,
         signal: new AbortController().signal, nodeTitle: c.getNodeType(type).label, batchIndex: 1, batchSize: 1,
         pause: async () => 'approve', saveImage: c.savePicture, report: () => {}, ...extra });
       (async () => {
         await __ai.ready;
         __ai.setWatermarkEnabled(false);
         const prompt = { kind: 'text', value: '一只猫' };
         const image = await c.getNodeType('ai.image').run(args('ai.image', { vendor: 'gpt', model: 'gpt-image-2' }, { prompt }));
         const text = await c.getNodeType('ai.text').run(args('ai.text', { vendor: 'gpt', model: 'gpt-5.5' }, { prompt }));
         const saved = [];
         for (const namePattern of ['../x', '../x', '{node}-{index}']) {
           const out = await c.getNodeType('output.save').run(args('output.save', { dir: folder, namePattern }, { value: [image.image, text.text] }, { nodeTitle: '../../逃/出' }));
           saved.push(out.path);
         }
         return { image: image.image, text: text.text, saved };
       })().then(done, (e) => done({ error: String(e && e.message || e) }))`,
      CATALOG,
      folder,
    )
    expect(result.error).toBeUndefined()
    expect(result.image!.mimeType).toBe('image/png')
    expect(result.image!.path.startsWith(join(p.dataDir, 'outputs'))).toBe(true)
    expect(statSync(result.image!.path).size).toBeGreaterThan(100)
    expect(result.text).toEqual({ kind: 'text', value: '你好！' })

    const paths = (result.saved as { value: string }[][]).flat().map((i) => i.value)
    expect(paths).toEqual([
      join(folder, '_x.png'),
      join(folder, '_x.txt'),
      join(folder, '_x (1).png'),
      join(folder, '_x (1).txt'),
      join(folder, '.._.._逃_出-01.png'.replace(/^\.+/, '')),
      join(folder, '.._.._逃_出-02.txt'.replace(/^\.+/, '')),
    ])
    for (const path of paths) expect(existsSync(path)).toBe(true)
    expect(statSync(join(folder, '_x.png')).size).toBe(statSync(result.image!.path).size)
    // Nothing landed next to the folder or above it.
    expect(readdirSync(join(p.root, 'saves'))).toEqual(['inner'])
    expect(existsSync(join(p.root, 'x.png')) || existsSync(join(p.root, 'saves', 'x.png'))).toBe(false)

    // A picture replaced in place gets a new stamp, so the nodes fed by it run again.
    const stamps = await p.inPage<{ before?: string; after?: string; outside?: string | null; hashes?: string[]; error?: string }>(
      `const [dir, done] = arguments;
       const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';
       (async () => {
         await __ai.ready;
         const path = await __ai.invoke('save_local_file', { suggestedName: 'edit.png', contentsBase64: png, subdirectory: 'outputs' });
         const hash = () => __ai.canvas.inputHash('process.image.crop', {}, { image: { kind: 'image', path, mimeType: 'image/png' } });
         const before = await __ai.canvas.fileStamp(path);
         const hashes = [await hash()];
         await new Promise((r) => setTimeout(r, 1100));
         await __ai.invoke('image_overwrite', { path, contentsBase64: png });
         const after = await __ai.canvas.fileStamp(path);
         hashes.push(await hash());
         const outside = (await __ai.canvas.fileStamp(dir + '/nope.png')) ?? null;
         return { before, after, outside, hashes };
       })().then(done, (e) => done({ error: String(e && e.message || e) }))`,
      p.root,
    )
    expect(stamps.error).toBeUndefined()
    expect(stamps.before).toMatch(/^\d+\|\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} GMT$/)
    expect(stamps.after).not.toBe(stamps.before)
    expect(stamps.hashes![1]).not.toBe(stamps.hashes![0])
    expect(stamps.outside).toBeNull()
  })
})

// Runs a graph in the page through the real queue; answers the final record and every patch.
const RUN_IN_PAGE = `const [graph, catalog, options, done] = arguments;
  const c = __ai.canvas;
  const patches = [];
  (async () => {
    await __ai.ready;
    __ai.setWatermarkEnabled(false);
    const ctx = { catalog, styles: [], templates: [], rows: [], graphs: [graph] };
    const handle = c.runGraph(graph, ctx, { onNode: (id, p) => patches.push([id, p]), onEdgeActive: () => {}, onFinish: () => {} }, { skipReady: true });
    if (options.cancelOn) {
      const look = () => patches.some(([id, p]) => id === options.cancelOn && p.progress) ? handle.cancel() : setTimeout(look, 20);
      look();
    }
    const record = await handle.promise;
    const sizes = {};
    for (const [id, s] of Object.entries(record.nodes)) {
      const out = s.outputs && (s.outputs.image || s.outputs.value);
      const item = Array.isArray(out) ? out[0] : out;
      if (!item || item.kind !== 'image') continue;
      sizes[id] = await new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
        img.onerror = () => resolve('undecodable');
        img.src = c.localFileUrl ? c.localFileUrl(item.path) : 'asset://localhost/' + encodeURIComponent(item.path);
      });
    }
    return { record, patches, sizes };
  })().then(done, (e) => done({ error: String(e && e.message || e) }))`

const node = (id: string, type: string, config: Record<string, unknown>, y = 0) => ({ id, type, position: { x: 0, y }, config })
const link = (from: string, fromPort: string, to: string, toPort: string) => ({ id: `e-${from}-${to}`, from: { node: from, port: fromPort }, to: { node: to, port: toPort } })
const graphOf = (nodes: unknown[], edges: unknown[]) => ({ version: 1, id: 'graph-e2e', name: '测试', groupId: 'g', shared: false, createdAt: 0, updatedAt: 0, viewport: { x: 0, y: 0, zoom: 1 }, nodes, edges })

interface InPageRun {
  record?: { status: string; nodes: Record<string, { status: string; error?: string; outputs?: Record<string, { path: string; mimeType: string }> }> }
  patches?: [string, { progress?: string }][]
  sizes?: Record<string, [number, number] | string>
  error?: string
}

function sniff(path: string): string {
  const head = readFileSync(path).subarray(0, 12)
  if (head.subarray(0, 4).toString('latin1') === '\x89PNG') return 'image/png'
  if (head.subarray(0, 4).toString('latin1') === 'RIFF' && head.subarray(8, 12).toString('latin1') === 'WEBP') return 'image/webp'
  if (head[0] === 0xff && head[1] === 0xd8) return 'image/jpeg'
  return 'unknown'
}

describe('running workflows', () => {
  test('text → image → crop → webp → preview through the queue; a 6000×3000 source works at 4096×2048; a cancel ends a run', async () => {
    run = await startAiProgram()
    const p = run.program
    const graph = graphOf(
      [
        node('in', 'input.text', { value: '一只猫', multiline: false }),
        node('ai', 'ai.image', { vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '1:1', imageResolution: '1K', imageQuality: '', count: 1, concurrency: 2 }),
        node('crop', 'process.image.crop', { mode: 'pixels', x: 10, y: 20, w: 100, h: 50 }),
        node('conv', 'process.image.convert', { format: 'webp', quality: 0.8 }),
        node('pv', 'output.preview', {}),
      ],
      [link('in', 'text', 'ai', 'prompt'), link('ai', 'image', 'crop', 'image'), link('crop', 'image', 'conv', 'image'), link('conv', 'image', 'pv', 'value')],
    )
    const result = await p.inPage<InPageRun>(RUN_IN_PAGE, graph, CATALOG, {})
    expect(result.error).toBeUndefined()
    const nodes = result.record!.nodes
    expect(result.record!.status).toBe('succeeded')
    expect(Object.values(nodes).map((n) => n.status)).toEqual(['succeeded', 'succeeded', 'succeeded', 'succeeded', 'succeeded'])
    expect(result.sizes).toEqual({ ai: [320, 320], crop: [100, 50], conv: [100, 50], pv: [100, 50] })
    const outputs = join(p.dataDir, 'outputs')
    for (const id of ['ai', 'crop', 'conv']) {
      const item = nodes[id]!.outputs!.image!
      expect(item.path.startsWith(outputs)).toBe(true)
      expect(sniff(item.path)).toBe(item.mimeType)
    }
    expect(nodes.conv!.outputs!.image!.mimeType).toBe('image/webp')
    // History lines are written after the run ends, without holding it up.
    const readHistory = () => {
      if (!existsSync(join(p.dataDir, 'history.json'))) return []
      const history = JSON.parse(readFileSync(join(p.dataDir, 'history.json'), 'utf8')) as { items?: unknown[] } | unknown[]
      return (Array.isArray(history) ? history : (history.items ?? [])) as { title: string; kind: string; source: string }[]
    }
    await waitFor('three history entries', 10_000, async () => (readHistory().length >= 3 ? true : null))
    const items = readHistory()
    expect(items.map((h) => h.title).sort()).toEqual(['生图 · 测试', '裁剪 · 测试', '转格式 · 测试'].sort())
    expect(items.every((h) => h.kind === 'workflow' && h.source === 'canvas')).toBe(true)

    // A large source, made in the page and stored under outputs.
    const big = await p.inPage<{ path?: string; error?: string }>(
      `const done = arguments[0];
       const canvas = document.createElement('canvas'); canvas.width = 6000; canvas.height = 3000;
       const ctx = canvas.getContext('2d'); ctx.fillStyle = '#3a6'; ctx.fillRect(0, 0, 6000, 3000);
       canvas.toBlob((blob) => {
         const reader = new FileReader();
         reader.onload = () => __ai.invoke('save_local_file', { suggestedName: 'big.png', contentsBase64: String(reader.result).split(',')[1], subdirectory: 'outputs' })
           .then((path) => done({ path }), (e) => done({ error: String(e) }));
         reader.readAsDataURL(blob);
       }, 'image/png');`,
    )
    expect(big.error).toBeUndefined()
    const reduced = await p.inPage<InPageRun>(
      RUN_IN_PAGE,
      graphOf(
        [node('img', 'input.image', { files: [{ name: 'big.png', path: big.path, mimeType: 'image/png' }] }), node('rs', 'process.image.resize', { mode: 'scale', scale: 1, upscale: false }), node('pv', 'output.preview', {}), node('ai', 'ai.text', { vendor: 'gpt', model: 'gpt-5.5' }, 300), node('t', 'input.text', { value: 'x', multiline: false }, 300)],
        [link('img', 'first', 'rs', 'image'), link('rs', 'image', 'pv', 'value'), link('t', 'text', 'ai', 'prompt')],
      ),
      CATALOG,
      {},
    )
    expect(reduced.error).toBeUndefined()
    expect(reduced.record!.status).toBe('succeeded')
    expect(reduced.sizes!.rs).toEqual([4096, 2048])
    expect(reduced.patches!.some(([id, patch]) => id === 'rs' && patch.progress === '已缩到 4096')).toBe(true)

    // A cancel while a delay counts down ends the run "cancelled".
    const cancelled = await p.inPage<InPageRun>(
      RUN_IN_PAGE,
      graphOf(
        [node('in', 'input.text', { value: '狗', multiline: false }), node('wait', 'logic.delay', { seconds: 30 }), node('ai', 'ai.image', { vendor: 'gpt', model: 'gpt-image-2' })],
        [link('in', 'text', 'wait', 'value'), link('wait', 'value', 'ai', 'prompt')],
      ),
      CATALOG,
      { cancelOn: 'wait' },
    )
    expect(cancelled.error).toBeUndefined()
    expect(cancelled.record!.status).toBe('cancelled')
    expect(cancelled.record!.nodes.wait).toMatchObject({ status: 'cancelled', error: '已取消' })
    expect(cancelled.record!.nodes.ai).toMatchObject({ status: 'cancelled', error: '已取消' })
  })
})
