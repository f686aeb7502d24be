// Measurements (not assertions) of the canvas tab in the real web view: frame times while a node of
// a 200-node graph is dragged and while a 50-node run updates its lamps, and the time from choosing
// a 200-node graph until the nodes in view are painted, each against the 16.7 ms frame budget and
// the same page's frames at rest.
import { cpus, loadavg } from 'node:os'
import { By, Key } from 'selenium-webdriver'
import { afterEach, expect, test } from 'vitest'
import { openGenerate, sleep, startProgram, waitFor, waitForFrame, type Program } from './harness'
import { saveRelayChannel, startFakeVendor, type FakeVendorProcess } from './ai/fakeVendor'
import { startKeyring } from './ai/keyring'

const BUDGET_MS = 1000 / 60
const PNG_B64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=='
const IMAGE_MODEL = { id: 'gpt-image-2', vendor: 'gpt', vendorLabel: 'OpenAI', mode: 'image', providerKind: 'openai-image', label: 'GPT Image 2' }

let program: Program | null = null
let vendor: FakeVendorProcess | null = null
afterEach(async () => {
  await program?.stop()
  program = null
  await vendor?.stop()
  vendor = null
})

type Json = Record<string, unknown>
const node = (id: string, type: string, x: number, y: number, config: Json = {}) => ({ id, type, position: { x, y }, config })
const edge = (id: string, a: string, ap: string, b: string, bp: string) => ({ id, from: { node: a, port: ap }, to: { node: b, port: bp } })

const ZOOM = 0.35
function graphOf(id: string, name: string, nodes: unknown[], edges: unknown[]): Json {
  return { version: 1, id, name, groupId: 'group-1', shared: false, createdAt: 1, updatedAt: 1, viewport: { x: 0, y: 0, zoom: ZOOM }, nodes, edges }
}

/** 200 nodes: 20 chains of a text input and nine truncations. */
function bigGraph(): Json {
  const nodes: unknown[] = []
  const edges: unknown[] = []
  for (let c = 0; c < 20; c++) {
    nodes.push(node(`t${c}`, 'input.text', 0, c * 160, { value: `第 ${c} 条`, multiline: false }))
    for (let k = 1; k < 10; k++) {
      nodes.push(node(`c${c}-${k}`, 'process.text.truncate', k * 280, c * 160, { max: 20, ellipsis: '…' }))
      edges.push(edge(`e${c}-${k}`, k === 1 ? `t${c}` : `c${c}-${k - 1}`, 'text', `c${c}-${k}`, 'text'))
    }
  }
  return graphOf('graph-big', '大图', nodes, edges)
}

/** [id, x, y] of every node of the 200-node graph. */
function bigPositions(): [string, number, number][] {
  return (bigGraph().nodes as { id: string; position: { x: number; y: number } }[]).map((n) => [n.id, n.position.x, n.position.y])
}

/** 50 nodes: a prompt into 47 truncations and an image model into a preview. */
function runGraph(): Json {
  const nodes: unknown[] = [
    node('t', 'input.text', 0, 0, { value: '灯塔', multiline: false }),
    node('img', 'ai.image', 300, 0, { vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '1:1', imageResolution: '1K', imageQuality: '', count: 1, concurrency: 2 }),
    node('p', 'output.preview', 600, 0),
  ]
  const edges: unknown[] = [edge('e-img', 't', 'text', 'img', 'prompt'), edge('e-p', 'img', 'image', 'p', 'value')]
  for (let k = 0; k < 47; k++) {
    nodes.push(node(`c${k}`, 'process.text.truncate', 300 + (k % 8) * 280, 200 + Math.floor(k / 8) * 160, { max: 1, ellipsis: '' }))
    edges.push(edge(`e${k}`, 't', 'text', `c${k}`, 'text'))
  }
  return graphOf('graph-run', '五十', nodes, edges)
}


// With QUILLOMER_E2E_PROFILE set, every mounted component's updates are timed (render and patch,
// children included) and printed by component name: where a frame's script goes.
const PROFILE = `
  window.__prof = {};
  const seen = window.__profSeen || (window.__profSeen = new WeakSet());
  const wrap = (inst) => {
    if (seen.has(inst)) return; seen.add(inst);
    const name = (inst.type && (inst.type.__name || inst.type.name)) || 'anon';
    const eff = inst.effect; if (!eff || !eff.fn) return;
    const fn = eff.fn;
    eff.fn = function () { const s = performance.now(); try { return fn.apply(this, arguments) } finally { const p = window.__prof[name] || (window.__prof[name] = { n: 0, ms: 0 }); p.n++; p.ms += performance.now() - s } };
  };
  const walk = (v, depth) => {
    if (!v || depth > 400) return;
    if (v.component) { wrap(v.component); walk(v.component.subTree, depth + 1) }
    if (Array.isArray(v.children)) for (const c of v.children) if (c && typeof c === 'object') walk(c, depth + 1);
    if (v.suspense) walk(v.suspense.activeBranch, depth + 1);
  };
  walk(document.querySelector('#app')._vnode, 0);
`

const RECORD = `window.__frames = []; window.__rec = true; let last = performance.now();
  const tick = (t) => { window.__frames.push(t - last); last = t; if (window.__rec) requestAnimationFrame(tick) };
  requestAnimationFrame(tick)`

function stats(frames: number[], rest?: number[]): string {
  const sorted = [...frames].sort((a, b) => a - b)
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0
  const median = at(0.5)
  const p95 = at(0.95)
  const line = `${frames.length} frames, median ${median.toFixed(1)} ms (${(median / BUDGET_MS).toFixed(2)} × budget), p95 ${p95.toFixed(1)} ms (${(p95 / BUDGET_MS).toFixed(2)} × budget)`
  if (!rest) return line
  const r = [...rest].sort((a, b) => a - b)
  const restAt = (q: number) => r[Math.min(r.length - 1, Math.floor(q * r.length))] ?? 1
  return `${line}; × rest: median ${(median / restAt(0.5)).toFixed(2)}, p95 ${(p95 / restAt(0.95)).toFixed(2)}`
}

const med = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)] ?? 0
/** The longest frames, longest first: a p95 made by a few long frames reads differently from many slow ones. */
const longest = (v: number[]) => [...v].sort((a, b) => b - a).slice(0, 6).map((f) => f.toFixed(0)).join(' ')
const p95 = (v: number[]) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(v.length * 0.95))] ?? 0

async function stop(p: Program): Promise<number[]> {
  return p.driver.executeScript<number[]>('window.__rec = false; return window.__frames.slice(1)')
}

test('measure the canvas tab: dragging in a 200-node graph, lamps of a 50-node run, opening a 200-node graph', async () => {
  vendor = await startFakeVendor()
  program = await startProgram()
  const p = program
  const d = p.driver
  await startKeyring(p)
  await saveRelayChannel(p, vendor.baseUrl)
  const docs: Json = {
    'agreement.json': { version: 1, accepted: { version: 1, acceptedAt: 1_700_000_000_000, source: 'bundled' } },
    'account.json': { version: 1, nickname: '', email: 'canvas@example.cn', emailVerifiedAt: 1_700_000_000_000 },
    'models.prefs.json': { version: 2, models: [IMAGE_MODEL] },
    'appearance.json': { canvasPanels: { library: true, inspector: true, minimap: true, sideTab: 'graphs', inspectorMode: 'float' } },
    'graphs.json': { version: 2, currentId: 'graph-big', groups: [{ id: 'group-1', name: '默认分组', shared: false, collapsed: false }], graphs: [bigGraph(), runGraph()] },
  }
  for (const [fileName, value] of Object.entries(docs)) await p.ipc('write_data_json', { fileName, value })

  await d.navigate().refresh()
  await waitForFrame(d)
  await openGenerate(d, 'canvas')
  await waitFor('200 nodes', 30_000, async () => ((await d.findElements(By.css('.graph-node'))).length === 200 ? true : null))
  await sleep(500)
  // A loaded machine may take long over the scripted drag.
  await d.manage().setTimeouts({ script: 120_000 })

  // For comparison: frames of the same page with nothing changing.
  await d.executeScript(RECORD)
  await waitFor('frames at rest', 60_000, async () => ((await d.executeScript<number>('return window.__frames.length')) > 91 ? true : null))
  const idle = await stop(p)

  // The floor of a frame that paints anything at all: a small box of the page moved every frame
  // (when drag frames sit near this and far above the frames at rest, the rest is the web view's
  // painting and compositing, not the canvas's work).
  const painted = await d.executeAsyncScript<number[]>(`const done = arguments[0];
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;left:0;top:0;width:12px;height:12px;background:#888;z-index:9999';
    document.body.appendChild(box);
    const frames = []; let last = performance.now(), step = 0;
    const tick = (t) => {
      frames.push(t - last); last = t;
      if (step++ >= 90) { box.remove(); done(frames.slice(1)); return }
      box.style.transform = 'translate(' + (step * 3) + 'px,' + (step * 2) + 'px)';
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick)`)

  // Dragging one node of the 200-node graph: pointer events made in the page, one per frame, so the
  // frames are paced by the page and not by the driver's dispatch of each step.
  if (process.env.QUILLOMER_E2E_PROFILE) await d.executeScript(PROFILE)
  // Dragging one node of the 200-node graph: pointer events made in the page, one per frame, so the
  // frames are paced by the page and not by the driver's dispatch of each step. t0 lies in the
  // stage's top left corner, where the canvas pans the whole view along while the pointer is near
  // the edge (a full repaint of the stage each frame); a node near the stage's middle moves alone.
  const dragNode = (id: string) =>
    d.executeAsyncScript<{ frames: number[]; script: number[]; layout: number[] }>(`const done = arguments[0];
    const el = document.querySelector('.vue-flow__node[data-id="${id}"] .graph-node-title');
    const box = el.getBoundingClientRect();
    let x = box.left + 10, y = box.top + 5, step = 0, last = performance.now();
    const frames = [], script = [], layout = [];
    const fire = (type, target) => target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, view: window, clientX: x, clientY: y, button: 0, buttons: type === 'mouseup' ? 0 : 1 }));
    fire('mousedown', el);
    const tick = (t) => {
      frames.push(t - last); last = t;
      if (step++ >= 90) { fire('mouseup', document); done({ frames: frames.slice(1), script: script.slice(1), layout: layout.slice(1) }); return }
      x += step % 2 === 0 ? 6 : -2; y += 3;
      // The page's own work for the move: the event, then the view's update (a microtask), then
      // the layout it forces.
      const s = performance.now();
      fire('mousemove', document);
      Promise.resolve().then(() => Promise.resolve()).then(() => {
        const m = performance.now();
        script.push(m - s);
        void document.body.offsetHeight;
        layout.push(performance.now() - m);
      });
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick)`)
  const dragged = await dragNode('t0')
  const drag = dragged.frames
  if (process.env.QUILLOMER_E2E_PROFILE) console.log('drag profile', JSON.stringify(await d.executeScript('const p = window.__prof; window.__prof = {}; return p')))
  // The drag ended in the store: the node is no longer where the document put it.
  const moved = await d.executeScript<string>('return document.querySelector(\'.vue-flow__node[data-id="t0"]\').style.transform')
  expect(moved).not.toBe('translate(0px, 0px)')
  // The node nearest the stage's middle, away from the edges where the view pans along.
  const middle = await d.executeScript<string>(`const stage = document.querySelector('.vue-flow').getBoundingClientRect();
    const cx = stage.left + stage.width / 2, cy = stage.top + stage.height / 2;
    let best = '', far = Infinity;
    for (const n of document.querySelectorAll('.vue-flow__node')) {
      const b = n.getBoundingClientRect(), dist = Math.hypot(b.left + b.width / 2 - cx, b.top + b.height / 2 - cy);
      if (dist < far) { far = dist; best = n.dataset.id }
    }
    return best`)
  await sleep(500)
  const inside = await dragNode(middle)

  // Choosing the 200-node graph again (from the 50-node one) until the nodes in view are painted
  // (mounted and measured, then a frame), and until the whole graph is.
  const opens: number[] = []
  const wholes: number[] = []
  for (let round = 0; round < 3; round++) {
    await d.executeScript('document.querySelector(\'[data-graph-row="graph-run"]\').click()')
    await waitFor('the small graph', 20_000, async () => ((await d.findElements(By.css('.graph-node'))).length === 50 ? true : null))
    await sleep(300)
    if (process.env.QUILLOMER_E2E_PROFILE) await d.executeScript(PROFILE)
    const [inView, whole] = await d.executeAsyncScript<[number, number]>(`const done = arguments[0]; const t0 = performance.now();
      const stage = document.querySelector('.vue-flow').getBoundingClientRect();
      const zoom = ${ZOOM};
      const ids = ${JSON.stringify(bigPositions())}.filter(([, x, y]) => x * zoom < stage.width && y * zoom < stage.height).map(([id]) => id);
      document.querySelector('[data-graph-row="graph-big"]').click();
      const painted = (id) => { const el = document.querySelector('.vue-flow__node[data-id="' + id + '"]'); return !!el && el.style.visibility !== 'hidden' && !!el.querySelector('.graph-node') };
      // Taken as the start of the first frame that finds them all there and shown (the frame's
      // time stamp): the frame before painted them. Reading the clock inside the callback instead
      // would add whatever the page's own callbacks of that frame ran first (the rest of the
      // graph is mounted there), which comes after the paint.
      let inView = 0;
      const look = (t) => {
        if (!inView && ids.every(painted)) inView = t - t0;
        if (inView && document.querySelectorAll('.graph-node').length === 200) return requestAnimationFrame((t2) => done([inView, t2 - t0]));
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look)`)
    opens.push(inView)
    wholes.push(whole)
    if (process.env.QUILLOMER_E2E_PROFILE) console.log('open profile', JSON.stringify(await d.executeScript('const p = window.__prof; window.__prof = {}; return p')))
  }

  // A 50-node run updating its lamps.
  await d.executeScript('document.querySelector(\'[data-graph-row="graph-run"]\').click()')
  await waitFor('the run graph', 20_000, async () => ((await d.findElements(By.css('.graph-node'))).length === 50 ? true : null))
  await d.actions({ async: true }).sendKeys(Key.ESCAPE).perform()
  await vendor.next({ path: '/v1/images/generations', sse: [JSON.stringify({ created: 1, data: [{ b64_json: PNG_B64 }] })], delayMs: 1500 })
  if (process.env.QUILLOMER_E2E_PROFILE) await d.executeScript(PROFILE)
  await d.executeScript(RECORD)
  await d.findElement(By.css('[data-action="run"]')).click()
  // Waited for in the page: the driver's own look at the status every 100 ms runs its script in
  // the page's frames and would be counted as theirs.
  await d.executeAsyncScript(`const done = arguments[0];
    const look = () => (document.querySelector('[data-canvas-status]').textContent.startsWith('完成') ? done() : requestAnimationFrame(look));
    look()`)
  const lamps = await stop(p)
  if (process.env.QUILLOMER_E2E_PROFILE) console.log('lamp profile', JSON.stringify(await d.executeScript('return window.__prof')))
  expect(lamps.length).toBeGreaterThan(0)

  const sorted = [...opens].sort((a, b) => a - b)
  const sortedWhole = [...wholes].sort((a, b) => a - b)
  console.log(
    [
      `canvas tab (frame budget 16.7 ms; load average ${loadavg().map((v) => v.toFixed(1)).join(' ')}, ${cpus().length} cores)`,
      `  the 200-node graph at rest: ${stats(idle)}`,
      `  a small box moved every frame (the floor of a painted frame): ${stats(painted, idle)}`,
      `  dragging a node of a 200-node graph (t0, at the stage's corner): ${stats(drag, idle)}; × painted floor: median ${(med(drag) / med(painted)).toFixed(2)}, p95 ${(p95(drag) / p95(painted)).toFixed(2)}; longest ${longest(drag)} ms`,
      `    script per move: median ${med(dragged.script).toFixed(1)} ms, p95 ${p95(dragged.script).toFixed(1)} ms; forced layout median ${med(dragged.layout).toFixed(1)} ms`,
      `  dragging a node near the stage's middle (${middle}): ${stats(inside.frames, idle)}; × painted floor: median ${(med(inside.frames) / med(painted)).toFixed(2)}, p95 ${(p95(inside.frames) / p95(painted)).toFixed(2)}; longest ${longest(inside.frames)} ms`,
      `    script per move: median ${med(inside.script).toFixed(1)} ms, p95 ${p95(inside.script).toFixed(1)} ms; forced layout median ${med(inside.layout).toFixed(1)} ms`,
      `  a 50-node run updating its lamps: ${stats(lamps, idle)}; × painted floor: median ${(med(lamps) / med(painted)).toFixed(2)}, p95 ${(p95(lamps) / p95(painted)).toFixed(2)}; longest ${longest(lamps)} ms`,
      `  choosing a 200-node graph until the nodes in view are painted: median ${sorted[1]!.toFixed(0)} ms, runs ${opens.map((v) => v.toFixed(0)).join(' / ')} ms (${(sorted[1]! / BUDGET_MS).toFixed(1)} × budget)`,
      `    until all 200 nodes are mounted: median ${sortedWhole[1]!.toFixed(0)} ms, runs ${wholes.map((v) => v.toFixed(0)).join(' / ')} ms`,
    ].join('\n'),
  )
})
