// Measurements (not assertions) of canvas workflows in the real web view, through the in-page bundle:
// the run engine against the critical path of fixed-time bodies, auto layout against a bare Kahn
// sort, and each image operation against a bare load, drawImage and toBlob of the same size.
import { afterEach, test } from 'vitest'
import { startAiProgram, type AiProgram } from './ai/program'

let run: AiProgram | null = null
afterEach(async () => {
  await run?.stop()
  run = null
})

test('measure the canvas engine, auto layout and image operations', async () => {
  run = await startAiProgram()
  const p = run.program
  // Encoding 4096×4096 pictures takes longer than a test script is usually given.
  await p.driver.manage().setTimeouts({ script: 300_000 })

  const engine = await p.inPage<{ lines?: string[]; error?: string }>(
    `const done = arguments[0];
     const c = __ai.canvas;
     const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
     const t = (value) => ({ kind: 'text', value });
     const step = (type, ms, extra = {}) => ({
       type, category: 'process', label: type, icon: '', description: '', network: false,
       defaultConfig: () => ({}),
       ports: () => ({ inputs: [{ id: 'in', label: 'in', type: 'text' }], outputs: [{ id: 'out', label: 'out', type: 'text' }] }),
       run: async ({ inputs }) => { await sleep(ms); const v = inputs.in; return { out: t((Array.isArray(v) ? v.map((x) => x.value).join('+') : (v ? v.value : '')) + '.') }; },
       ...extra,
     });
     const defs = [
       { ...step('m.src', 10), ports: () => ({ inputs: [], outputs: [{ id: 'out', label: 'out', type: 'text', list: true }] }),
         run: async () => { await sleep(10); return { out: [1, 2, 3, 4, 5].map((i) => t('s' + i)) }; } },
       step('m.fan', 20, { batchLanes: () => 5 }),
       { ...step('m.join', 5), ports: () => ({ inputs: [{ id: 'in', label: 'in', type: 'text', list: true }], outputs: [{ id: 'out', label: 'out', type: 'text' }] }) },
       step('m.step', 10),
       step('m.ai', 10, { category: 'ai', network: true }),
     ];
     const nodes = [];
     const edges = [];
     const add = (id, type, config = {}) => nodes.push({ id, type, position: { x: 0, y: 0 }, config });
     const link = (a, ap, b, bp) => edges.push({ id: 'e' + edges.length, from: { node: a, port: ap }, to: { node: b, port: bp } });
     add('src', 'm.src'); add('fan', 'm.fan'); add('join', 'm.join');
     link('src', 'out', 'fan', 'in'); link('fan', 'out', 'join', 'in');
     const ends = [];
     for (let chain = 0; chain < 4; chain++) {
       let prev = 'join';
       for (let i = 0; i < 10; i++) { const id = 'c' + chain + '-' + i; add(id, 'm.step'); link(prev, 'out', id, 'in'); prev = id; }
       ends.push(prev);
     }
     add('merge', 'logic.merge');
     ends.forEach((id, i) => link(id, 'out', 'merge', 'abcd'[i]));
     let prev = 'merge';
     for (let i = 0; i < 6; i++) { const id = 'tail' + i; add(id, 'm.ai'); link(prev, prev === 'merge' ? 'first' : 'out', id, 'in'); prev = id; }
     const graph = { version: 1, id: 'bench', name: 'bench', groupId: 'g', shared: false, createdAt: 0, updatedAt: 0, viewport: { x: 0, y: 0, zoom: 1 }, nodes, edges };
     const critical = 10 + 20 + 5 + 10 * 10 + 6 * 10;
     const ctx = { catalog: { version: 1, models: [], styles: [] }, styles: [], templates: [], rows: [] };
     const once = async (options) => {
       const start = performance.now();
       const record = await c.runGraph(graph, ctx, { onNode: () => {}, onEdgeActive: () => {}, onFinish: () => {} }, { skipReady: true, defs, ...options }).promise;
       return { ms: performance.now() - start, record };
     };
     const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
     (async () => {
       await __ai.ready;
       const cold = [];
       const warm = [];
       let last;
       for (let i = 0; i < 5; i++) { const r = await once({}); cold.push(r.ms); last = r.record; }
       if (last.status !== 'succeeded') throw new Error('bench run ' + last.status);
       const memo = Object.fromEntries(Object.entries(last.nodes).filter(([, s]) => s.inputHash && s.outputs).map(([id, s]) => [id, { inputHash: s.inputHash, outputs: s.outputs }]));
       for (let i = 0; i < 5; i++) {
         const r = await once({ memo });
         if (Object.values(r.record.nodes).some((s) => s.status !== 'cached')) throw new Error('rerun not fully cached');
         warm.push(r.ms);
       }
       return { lines: [
         nodes.length + '-node graph: critical path of the bodies ' + critical + ' ms; runGraph median ' + median(cold).toFixed(1) + ' ms (ratio ' + (median(cold) / critical).toFixed(2) + ')',
         'fully cached rerun: median ' + median(warm).toFixed(1) + ' ms (' + (median(warm) / nodes.length).toFixed(2) + ' ms per node, ratio to the cold run ' + (median(warm) / median(cold)).toFixed(2) + ')',
       ] };
     })().then(done, (e) => done({ error: String(e && e.message || e) }))`,
  )
  if (engine.error) throw new Error(engine.error)

  const layout = await p.inPage<{ lines?: string[]; error?: string }>(
    `const done = arguments[0];
     const c = __ai.canvas;
     const boxes = [];
     const links = [];
     let seed = 7;
     const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
     for (let i = 0; i < 200; i++) boxes.push({ id: 'n' + i, x: Math.floor(rand() * 4000), y: Math.floor(rand() * 3000), width: 240, height: 120 });
     for (let i = 1; i < 200; i++) { links.push({ from: 'n' + Math.floor(rand() * i), to: 'n' + i }); if (i % 3 === 0) links.push({ from: 'n' + Math.floor(rand() * i), to: 'n' + i }); }
     const kahn = () => {
       const indeg = new Map(boxes.map((b) => [b.id, 0]));
       const out = new Map();
       for (const l of links) { indeg.set(l.to, indeg.get(l.to) + 1); if (!out.has(l.from)) out.set(l.from, []); out.get(l.from).push(l.to); }
       const queue = boxes.filter((b) => indeg.get(b.id) === 0).map((b) => b.id);
       for (let i = 0; i < queue.length; i++) for (const n of out.get(queue[i]) || []) { indeg.set(n, indeg.get(n) - 1); if (indeg.get(n) === 0) queue.push(n); }
       return queue;
     };
     const time = (fn, rounds) => { const v = []; for (let r = 0; r < rounds; r++) { const s = performance.now(); for (let k = 0; k < 20; k++) fn(); v.push((performance.now() - s) / 20); } v.sort((a, b) => a - b); return v[Math.floor(v.length / 2)]; };
     for (let i = 0; i < 10; i++) { c.autoLayout(boxes, links); kahn(); }
     const ours = time(() => c.autoLayout(boxes, links), 7);
     const bare = time(kahn, 7);
     done({ lines: ['autoLayout of 200 nodes, ' + links.length + ' links: median ' + ours.toFixed(3) + ' ms; bare Kahn sort ' + bare.toFixed(3) + ' ms (ratio ' + (ours / bare).toFixed(1) + ')'] });`,
  )
  if (layout.error) throw new Error(layout.error)

  const images = await p.inPage<{ lines?: string[]; error?: string }>(
    `const done = arguments[0];
     const c = __ai.canvas;
     const toB64 = (blob) => new Promise((resolve) => { const r = new FileReader(); r.onload = () => resolve(String(r.result).split(',')[1]); r.readAsDataURL(blob); });
     const makePicture = async (size, name) => {
       const canvas = document.createElement('canvas'); canvas.width = size; canvas.height = size;
       const ctx = canvas.getContext('2d');
       const g = ctx.createLinearGradient(0, 0, size, size); g.addColorStop(0, '#c33'); g.addColorStop(1, '#36c');
       ctx.fillStyle = g; ctx.fillRect(0, 0, size, size);
       for (let i = 0; i < 400; i++) { ctx.fillStyle = 'hsl(' + (i * 37 % 360) + ',60%,50%)'; ctx.fillRect((i * 97) % size, (i * 53) % size, size / 20, size / 20); }
       const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
       return __ai.invoke('save_local_file', { suggestedName: name, contentsBase64: await toB64(blob), subdirectory: 'outputs' });
     };
     const url = (path) => 'asset://localhost/' + encodeURIComponent(path);
     const bare = async (paths, width, height, type) => {
       const start = performance.now();
       const canvas = document.createElement('canvas'); canvas.width = width; canvas.height = height;
       const ctx = canvas.getContext('2d');
       for (const path of paths) {
         const img = new Image(); img.crossOrigin = 'anonymous';
         await new Promise((resolve, reject) => { img.onload = resolve; img.onerror = reject; img.src = url(path) + '?bare=' + Math.random(); });
         ctx.drawImage(img, 0, 0, width / paths.length, height);
       }
       await new Promise((r) => canvas.toBlob(r, type, 0.9));
       return performance.now() - start;
     };
     const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
     (async () => {
       await __ai.ready;
       __ai.setWatermarkEnabled(false);
       const big = await makePicture(4096, 'bench-4096.png');
       const quarter = [];
       for (let i = 0; i < 4; i++) quarter.push(await makePicture(2048, 'bench-2048-' + i + '.png'));
       const image = (path) => ({ kind: 'image', path, mimeType: 'image/png' });
       const cases = [
         ['process.image.crop', { mode: 'ratio', ratio: '1:1' }, { image: image(big) }, [big], 4096, 4096, 'image/png'],
         ['process.image.resize', { mode: 'scale', scale: 1 }, { image: image(big) }, [big], 4096, 4096, 'image/png'],
         ['process.image.watermark', { text: '水印 Quillomer' }, { image: image(big) }, [big], 4096, 4096, 'image/png'],
         ['process.image.convert', { format: 'webp', quality: 0.9 }, { image: image(big) }, [big], 4096, 4096, 'image/webp'],
         ['process.image.concat', { direction: 'grid', columns: 2 }, { images: quarter.map(image) }, quarter, 4096, 4096, 'image/png'],
       ];
       const lines = [];
       const ctx = { catalog: { version: 1, models: [], styles: [] }, styles: [], templates: [], rows: [] };
       for (const [type, config, inputs, sources, w, h, outType] of cases) {
         const def = c.getNodeType(type);
         const ours = [];
         const base = [];
         let produced = '';
         for (let round = 0; round < 3; round++) {
           const start = performance.now();
           const out = await def.run({ config: { ...def.defaultConfig(), ...config }, inputs, ctx, signal: new AbortController().signal, nodeTitle: type, batchIndex: 1, batchSize: 1,
             pause: async () => 'approve', saveImage: c.savePicture, report: () => {} });
           ours.push(performance.now() - start);
           produced = out.image.mimeType;
           base.push(await bare(sources, w, h, outType));
         }
         lines.push(type + ': load to saved file median ' + median(ours).toFixed(0) + ' ms; bare load, drawImage and toBlob ' + median(base).toFixed(0) + ' ms (ratio ' + (median(ours) / median(base)).toFixed(2) + '; saved as ' + produced + ')');
       }
       return { lines };
     })().then(done, (e) => done({ error: String(e && e.message || e) }))`,
  )
  if (images.error) throw new Error(images.error)
  console.log(['canvas', ...engine.lines!, ...layout.lines!, ...images.lines!].join('\n  '))
}, 600_000)
