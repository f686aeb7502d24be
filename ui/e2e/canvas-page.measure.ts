// Measurements (not assertions) of the canvas tab in the real web view: frame times while a node of
// a 200-node graph is dragged and while a 50-node run updates its lamps, and the time from choosing
// a 200-node graph until the nodes in view are painted, each against the 16.7 ms frame budget and
// the same page's frames at rest. The second measure moves the view of a 200-node graph with 250
// edges (panning by pointer moves, zooming by the wheel) and duplicates, deletes and restores its
// nodes by keys, against floors drawn by a bare page in the same web view: the same boxes, paths
// and dots moved together each frame, and the first paint of the same boxes.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { cpus, loadavg, tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { Button, By, Key, Origin } from 'selenium-webdriver'
import { afterEach, expect, test } from 'vitest'
import { openGenerate, sleep, startProgram, waitFor, waitForFrame, Waiting, type Program } from './harness'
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
function graphOf(id: string, name: string, nodes: unknown[], edges: unknown[], viewport = { x: 0, y: 0, zoom: ZOOM }): Json {
  return { version: 1, id, name, groupId: 'group-1', shared: false, createdAt: 1, updatedAt: 1, viewport, nodes, edges }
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

/** The view of the graphs of the second measure: a margin of empty pane left and above the nodes. */
const PAN_VIEW = { x: 40, y: 48, zoom: 0.27 }
const ROW = 200

/**
 * 200 nodes and 250 edges: 20 rows of a text input and nine steps, the steps a chain of
 * truncations where 70 of them are joins that also take the text of the step above them.
 */
function panGraph(): Json {
  const nodes: unknown[] = []
  const edges: unknown[] = []
  let joins = 0
  for (let r = 0; r < 20; r++) {
    nodes.push(node(`t${r}`, 'input.text', 0, r * ROW, { value: `第 ${r} 行`, multiline: false }))
    for (let k = 1; k < 10; k++) {
      const join = r > 0 && k % 2 === 0 && joins < 70
      const id = `s${r}-${k}`
      nodes.push(join ? node(id, 'process.text.join', k * 280, r * ROW, { separator: '\n' }) : node(id, 'process.text.truncate', k * 280, r * ROW, { max: 20, ellipsis: '…' }))
      edges.push(edge(`e${r}-${k}`, k === 1 ? `t${r}` : `s${r}-${k - 1}`, 'text', id, join ? 'a' : 'text'))
      if (join) {
        edges.push(edge(`x${r}-${k}`, `s${r - 1}-${k - 1}`, 'text', id, 'b'))
        joins++
      }
    }
  }
  return graphOf('graph-pan', '二百五', nodes, edges, PAN_VIEW)
}

/** The nodes of the 200-node graph that the box selection takes: rows 0-9, columns 0-7. */
const SELECTED_ROWS = 10
const SELECTED_COLUMNS = 8
function selectedPart(): Json {
  const whole = panGraph() as { nodes: { id: string; position: { x: number; y: number } }[]; edges: { from: { node: string }; to: { node: string } }[] }
  const inside = (n: { position: { x: number; y: number } }) => n.position.x < SELECTED_COLUMNS * 280 && n.position.y < SELECTED_ROWS * ROW
  const nodes = whole.nodes.filter(inside)
  const ids = new Set(nodes.map((n) => n.id))
  return graphOf('graph-eighty', '八十', nodes, whole.edges.filter((e) => ids.has(e.from.node) && ids.has(e.to.node)), PAN_VIEW)
}

/** A page script's helpers: the stage's box, a node element's state, waiting for frames. */
const PAGE_HELPERS = `
  const stageBox = () => document.querySelector('.vue-flow').getBoundingClientRect();
  const shownInView = () => {
    const s = stageBox(); let n = 0;
    for (const el of document.querySelectorAll('.vue-flow__node')) {
      if (el.style.visibility === 'hidden' || !el.querySelector('.graph-node')) continue;
      const b = el.getBoundingClientRect();
      if (b.right > s.left && b.left < s.right && b.bottom > s.top && b.top < s.bottom) n++;
    }
    return n;
  };
  // Resolves with the time stamp of the frame after the first one whose callbacks find cond() true:
  // that first frame painted what its callbacks found.
  const untilPainted = (cond) => new Promise((resolve) => {
    const look = () => (cond() ? requestAnimationFrame((t) => resolve(t)) : requestAnimationFrame(look));
    requestAnimationFrame(look);
  });
`

/** `boxesInView(boxes, ...)`: how many of the boxes (flow units) lie at least partly in the stage at the canvas's current view. */
const IN_VIEW = `
  const boxesInView = (boxes) => {
    const m = /translate\\(([-\\d.e]+)px, ?([-\\d.e]+)px\\) scale\\(([-\\d.e]+)\\)/.exec(document.querySelector('.vue-flow__transformationpane').style.transform);
    if (!m) return Infinity;
    const [x, y, z] = [Number(m[1]), Number(m[2]), Number(m[3])], s = stageBox();
    return boxes.filter((b) => b.x * z + x < s.width && (b.x + b.width) * z + x > 0 && b.y * z + y < s.height && (b.y + b.height) * z + y > 0).length;
  };
`

/** Frame intervals in the page, kept with the time each frame began. */
const RECORD_TIMED = `window.__timed = []; window.__rec = true; let last = performance.now(), view = '';
  const pane = () => document.querySelector('.vue-flow__transformationpane');
  const tick = (t) => {
    const now = pane() ? pane().style.transform : '';
    window.__timed.push([t, t - last, now !== view]); last = t; view = now;
    if (window.__rec) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  window.__inputs = [];
  const seen = () => window.__inputs.push(performance.now());
  window.__off = () => { window.removeEventListener('pointermove', seen, true); window.removeEventListener('wheel', seen, true) };
  window.addEventListener('pointermove', seen, true); window.addEventListener('wheel', seen, true)`

/** The frames that painted a moved view, and how many input events came. */
async function stopTimed(p: Program): Promise<{ frames: number[]; inputs: number }> {
  const [timed, inputs] = await p.driver.executeScript<[[number, number, boolean][], number[]]>(
    'window.__rec = false; window.__off(); return [window.__timed, window.__inputs]',
  )
  // A frame whose callbacks found the view moved paints it: the time to the next frame is its cost.
  const frames: number[] = []
  for (let i = 1; i < timed.length; i++) if (timed[i - 1]![2]) frames.push(timed[i]![1])
  return { frames, inputs: inputs.length }
}

// The bare page: the app taken out of the document, and in its place the stage's box holding the
// same 200 boxes (each the size of its node, with its title), 250 SVG paths between their sides and
// the dotted background, in one layer that a frame moves or scales whole. `window.__bare` takes
// the nodes' sizes and places and builds it; `window.__bareMove` moves it each frame.
const BARE_PAGE = `
  const [boxes, links, view, rect] = arguments;
  const app = document.querySelector('#app');
  app.style.display = 'none';
  const root = document.createElement('div');
  root.id = 'bare-floor';
  root.style.cssText = 'position:fixed;overflow:hidden;background-color:#fafafa;background-image:radial-gradient(circle,#91919a 0.8px,transparent 1px);' +
    'left:' + rect.left + 'px;top:' + rect.top + 'px;width:' + rect.width + 'px;height:' + rect.height + 'px';
  const world = document.createElement('div');
  world.style.cssText = 'position:absolute;left:0;top:0;transform-origin:0 0';
  const at = {};
  const t0 = performance.now();
  for (const b of boxes) {
    const el = document.createElement('div');
    el.style.cssText = 'position:absolute;box-sizing:border-box;background:#fff;border:1px solid #d1d5db;border-radius:10px;font-size:12px;padding:6px 8px;' +
      'left:' + b.x + 'px;top:' + b.y + 'px;width:' + b.width + 'px;height:' + b.height + 'px';
    el.textContent = b.title;
    world.appendChild(el);
    at[b.id] = b;
  }
  root.appendChild(world);
  document.body.appendChild(root);
  let x = view.x, y = view.y, z = view.zoom;
  const place = () => {
    world.style.transform = 'translate(' + x + 'px,' + y + 'px) scale(' + z + ')';
    root.style.backgroundSize = (16 * z) + 'px ' + (16 * z) + 'px';
    root.style.backgroundPosition = x + 'px ' + y + 'px';
  };
  place();
  window.__bareAddPaths = () => {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('style', 'position:absolute;left:0;top:0;overflow:visible;pointer-events:none');
    svg.setAttribute('width', '1'); svg.setAttribute('height', '1');
    for (const [a, b] of links) {
      const s = at[a], d = at[b];
      const sx = s.x + s.width, sy = s.y + 40, tx = d.x, ty = d.y + 40, mid = (sx + tx) / 2;
      const path = document.createElementNS(ns, 'path');
      path.setAttribute('d', 'M' + sx + ',' + sy + ' C' + mid + ',' + sy + ' ' + mid + ',' + ty + ' ' + tx + ',' + ty);
      path.setAttribute('fill', 'none'); path.setAttribute('stroke', '#b1b1b7'); path.setAttribute('stroke-width', '1');
      svg.appendChild(path);
    }
    world.appendChild(svg);
  };
  // Each frame moves the layer (kind 'pan') or scales it about the stage's middle (kind 'zoom').
  window.__bareMove = (kind, frames, done) => {
    const out = []; let last = performance.now(), step = 0;
    const tick = (t) => {
      out.push(t - last); last = t;
      if (step++ >= frames) { done(out.slice(1)); return }
      if (kind === 'pan') { const dir = Math.floor(step / 30) % 2 === 0 ? 1 : -1; x += 6 * dir; y += 3 * dir }
      else {
        const f = Math.floor(step / 15) % 2 === 0 ? 1.07 : 1 / 1.07, cx = rect.width / 2, cy = rect.height / 2;
        x = cx - (cx - x) * f; y = cy - (cy - y) * f; z *= f;
      }
      place();
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  };
  window.__bareGone = () => { root.remove(); app.style.display = '' };
  return t0;
`

test('measure the canvas view moving and graph operations on a 200-node graph with 250 edges, against a bare page', async () => {
  // What the window repaints (a test build's paint log): pixels a paint while the view moves, the
  // bare page's and the canvas's, against the stage's own area.
  const paintLog = join(mkdtempSync(join(tmpdir(), 'quillomer-canvas-')), 'paints.log')
  program = await startProgram({ env: { QUILLOMER_TEST_PAINT_LOG: paintLog } })
  const p = program
  const windows: Record<string, [number, number]> = {}
  const timed = async <T>(name: string, work: () => Promise<T>): Promise<T> => {
    const start = Date.now()
    try {
      return await work()
    } finally {
      windows[name] = [start, Date.now()]
    }
  }
  const d = p.driver
  const pan = panGraph()
  const part = selectedPart()
  const small = graphOf('graph-three', '三个', [node('a', 'input.text', 0, 0, { value: '甲', multiline: false }), node('b', 'process.text.truncate', 300, 0, { max: 5, ellipsis: '' }), node('c', 'output.preview', 600, 0)], [edge('e1', 'a', 'text', 'b', 'text'), edge('e2', 'b', 'text', 'c', 'value')], PAN_VIEW)
  const docs: Json = {
    'agreement.json': { version: 1, accepted: { version: 1, acceptedAt: 1_700_000_000_000, source: 'bundled' } },
    'account.json': { version: 1, nickname: '', email: 'canvas@example.cn', emailVerifiedAt: 1_700_000_000_000 },
    // The inspector docked and closed: a floating one over the first node clicked would take the
    // clicks meant for the nodes under it.
    'appearance.json': { canvasPanels: { library: true, inspector: false, minimap: true, sideTab: 'graphs', inspectorMode: 'dock' } },
    'graphs.json': { version: 2, currentId: 'graph-pan', groups: [{ id: 'group-1', name: '默认分组', shared: false, collapsed: false }], graphs: [pan, part, small] },
  }
  for (const [fileName, value] of Object.entries(docs)) await p.ipc('write_data_json', { fileName, value })
  await d.navigate().refresh()
  await waitForFrame(d)
  await openGenerate(d, 'canvas')
  const mounted = async (n: number) => ((await d.findElements(By.css('.graph-node'))).length >= n ? true : null)
  await waitFor('the 200-node graph', 30_000, () => mounted(200))
  await sleep(500)
  await d.manage().setTimeouts({ script: 120_000 })
  const load: string[] = [loadavg()[0]!.toFixed(1)]
  const step = (what: string) => console.log(`${new Date().toISOString().slice(11, 19)} ${what}`)

  step('the bare page:')
  // ---- the bare page: the nodes' sizes and titles as the canvas drew them, in flow units.
  const boxes = await d.executeScript<{ id: string; title: string; x: number; y: number; width: number; height: number }[]>(`
    const positions = ${JSON.stringify(Object.fromEntries((pan.nodes as { id: string; position: { x: number; y: number } }[]).map((n) => [n.id, n.position])))};
    return [...document.querySelectorAll('.vue-flow__node')].map((el) => ({ id: el.dataset.id, title: el.querySelector('.graph-node-title').textContent,
      x: positions[el.dataset.id].x, y: positions[el.dataset.id].y, width: el.offsetWidth, height: el.offsetHeight }))`)
  expect(boxes.length).toBe(200)
  const links = (pan.edges as { from: { node: string }; to: { node: string } }[]).map((e) => [e.from.node, e.to.node])
  const rect = await d.executeScript<{ left: number; top: number; width: number; height: number }>(
    'const b = document.querySelector(".vue-flow").getBoundingClientRect(); return { left: b.left, top: b.top, width: b.width, height: b.height }',
  )
  // First paint of the 200 boxes with their titles (three rounds, each on a fresh bare page).
  const bareOpens: number[] = []
  for (let round = 0; round < 3; round++) {
    bareOpens.push(
      await d.executeAsyncScript<number>(`const done = arguments[arguments.length - 1]; const t0 = (function () { ${BARE_PAGE} }).apply(null, arguments);
        requestAnimationFrame(() => requestAnimationFrame((t) => { done(t - t0); window.__bareGone() }))`, boxes, links, PAN_VIEW, rect),
    )
    await sleep(300)
  }
  await d.executeScript(`(function () { ${BARE_PAGE} }).apply(null, arguments); window.__bareAddPaths()`, boxes, links, PAN_VIEW, rect)
  await sleep(300)
  const barePan = await timed('bare pan', () => d.executeAsyncScript<number[]>('window.__bareMove("pan", 90, arguments[0])'))
  const bareZoom = await timed('bare zoom', () => d.executeAsyncScript<number[]>('window.__bareMove("zoom", 90, arguments[0])'))
  await d.executeScript('window.__bareGone()')
  step(`bare: first paint ${bareOpens.map((v) => v.toFixed(0)).join(' / ')} ms; pan ${stats(barePan)}; zoom ${stats(bareZoom)}`)
  await waitFor('the canvas back', 20_000, async () => ((await d.executeScript<number>(`${PAGE_HELPERS} return shownInView()`)) > 0 ? true : null))
  await sleep(500)

  step('panning by pointer')
  // ---- panning by pointer moves: pressed on the empty pane, 120 moves there and back.
  const paneAt = await d.executeScript<{ x: number; y: number }>(`const s = document.querySelector('.vue-flow').getBoundingClientRect();
    for (let y = s.top + 60; y < s.bottom - 200; y += 7) for (let x = s.left + 20; x < s.right - 240; x += 7) {
      const el = document.elementFromPoint(x, y);
      if (el && el.classList.contains('vue-flow__pane')) return { x: Math.round(x), y: Math.round(y) };
    }
    return null`)
  expect(paneAt).not.toBeNull()
  const panBy = async () => {
    await d.executeScript(RECORD_TIMED)
    let moves = d.actions().move({ origin: Origin.VIEWPORT, x: paneAt.x, y: paneAt.y }).press(Button.LEFT)
    for (let i = 0; i < 120; i++) moves = moves.move({ origin: Origin.POINTER, x: i < 60 ? 5 : -5, y: i < 60 ? 2 : -2, duration: 0 })
    await moves.release(Button.LEFT).perform()
    return stopTimed(p)
  }
  const before = await d.executeScript<string>('return document.querySelector(".vue-flow__transformationpane").style.transform')
  const panned = await timed('pan', panBy)
  const after = await d.executeScript<string>('return document.querySelector(".vue-flow__transformationpane").style.transform')
  step(`pan: ${stats(panned.frames)}; ${panned.inputs} moves`)
  load.push(loadavg()[0]!.toFixed(1))
  await sleep(500)
  // With QUILLOMER_E2E_PROFILE set: the same pan with one part of the canvas left unpainted at a
  // time, which says what a frame's painting goes to.
  const without: string[] = []
  if (process.env.QUILLOMER_E2E_PROFILE) {
    const still = '.atmosphere { display: none !important } '
    // [what is left out, a style that leaves it out, whether pointer moves on the stage stop there]
    const parts: [string, string, boolean][] = [
      ['the frame\'s pointer following', '', true],
      ['the background orbs', still, false],
      ['the nodes', '.vue-flow__nodes { display: none !important }', false],
      ['the nodes\' insides', '.vue-flow__node > * { display: none !important }', false],
      ['the nodes\' bodies (unpainted, same layout)', '.graph-node > :not(.graph-node-head) { visibility: hidden !important }', false],
      ['the nodes\' body texts (unpainted, same layout)', '.graph-node-summary, .graph-node-notes, .graph-node-text, .graph-node-port span { visibility: hidden !important }', false],
      ['the edges', '.vue-flow__edges { display: none !important }', false],
      ['the dotted background', '.vue-flow__background { display: none !important }', false],
      ['the minimap', '.vue-flow__minimap { display: none !important }', false],
      ['everything on the stage', '.vue-flow__nodes, .vue-flow__edges, .vue-flow__background, .vue-flow__minimap { display: none !important }', false],
    ]
    for (const [name, css, stop] of parts) {
      await d.executeScript(`const s = document.createElement("style"); s.id = "leave-out"; s.textContent = arguments[0]; document.head.appendChild(s);
        window.__stopper = (e) => e.stopPropagation(); if (arguments[1]) document.querySelector('.canvas-stage').addEventListener('pointermove', window.__stopper)`, css, stop)
      await sleep(400)
      await d.executeScript(PROFILE)
      const r = await panBy()
      const prof = await d.executeScript<Record<string, { n: number; ms: number }>>('const p = window.__prof; window.__prof = {}; return p')
      const top = Object.entries(prof).sort((x, y) => y[1].ms - x[1].ms).slice(0, 5).map(([k, v]) => `${k} ${v.n}× ${v.ms.toFixed(0)} ms`).join(', ')
      without.push(`    without ${name}: ${stats(r.frames)} (${r.inputs} moves); updates: ${top}`)
      step(without[without.length - 1]!)
      await d.executeScript('document.getElementById("leave-out").remove(); document.querySelector(".canvas-stage").removeEventListener("pointermove", window.__stopper)')
      await sleep(400)
    }
  }

  step('zooming by the wheel')
  // ---- zooming by the wheel at the stage's middle: in and out in turns of fifteen notches, one
  // wheel event a frame made in the page (the driver's wheel actions reach the page merged: 60
  // notches sent one by one arrived as 6-8 events).
  await d.executeScript(RECORD_TIMED)
  await timed('zoom', () => d.executeAsyncScript(`const done = arguments[0];
    const s = document.querySelector('.vue-flow').getBoundingClientRect(), x = s.left + s.width / 2, y = s.top + s.height / 2;
    const target = document.elementFromPoint(x, y);
    let step = 0;
    const tick = () => {
      if (step >= 90) return done();
      target.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, view: window, clientX: x, clientY: y, deltaY: Math.floor(step / 15) % 2 === 0 ? -40 : 40, deltaMode: 0 }));
      step++;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick)`))
  const zoomed = await stopTimed(p)
  const afterZoom = await d.executeScript<string>('return document.querySelector(".vue-flow__transformationpane").style.transform')
  load.push(loadavg()[0]!.toFixed(1))

  step('opening graphs of 80')
  // ---- opening graphs of 80 and of 200 nodes until the nodes in view are painted (from the
  // 3-node graph each time): the floors of the operations below.
  const openUntilPainted = async (id: string, ids: string[]) => {
    await d.executeScript('document.querySelector(\'[data-graph-row="graph-three"]\').click()')
    await waitFor('the small graph', 20_000, async () => ((await d.findElements(By.css('.graph-node'))).length === 3 ? true : null))
    await sleep(300)
    if (process.env.QUILLOMER_E2E_PROFILE) await d.executeScript(PROFILE)
    const took = await d.executeAsyncScript<number>(`const done = arguments[arguments.length - 1]; ${PAGE_HELPERS} ${IN_VIEW}
      const boxes = arguments[0];
      const t0 = performance.now();
      // Each frame's start and the nodes it found shown in view, and when the click's own work
      // and its microtasks (the view's update) were done.
      window.__openFrames = [];
      const frame = (t) => { window.__openFrames.push(Math.round(t - t0) + ':' + shownInView()); if (window.__openFrames.length < 30) requestAnimationFrame(frame) };
      requestAnimationFrame(frame);
      const row = document.querySelector('[data-graph-row="${id}"]');
      row.click();
      const sync = performance.now() - t0;
      setTimeout(() => { window.__openMicro = [Math.round(sync), Math.round(performance.now() - t0)] });
      untilPainted(() => shownInView() >= boxesInView(boxes) && document.querySelector('.vue-flow__node[data-id="t0"]')).then((t) => done(t - t0))`,
      boxes.filter((b) => ids.includes(b.id)))
    if (process.env.QUILLOMER_E2E_PROFILE) {
      const [prof, frames, micro] = await d.executeScript<[Record<string, { n: number; ms: number }>, string[], number[]]>('const p = window.__prof; window.__prof = {}; return [p, window.__openFrames, window.__openMicro]')
      const top = Object.entries(prof).sort((x, y) => y[1].ms - x[1].ms).slice(0, 6).map(([k, v]) => `${k} ${v.n}× ${v.ms.toFixed(0)} ms`).join(', ')
      step(`open ${id}: ${took.toFixed(0)} ms; the click returned after ${micro[0]} ms, the first task after it ran at ${micro[1]} ms; frames (start ms:nodes shown in view) ${frames.slice(0, 8).join(' ')}; updates: ${top}`)
    }
    return took
  }
  const partIds = (part.nodes as { id: string }[]).map((n) => n.id)
  const allIds = boxes.map((b) => b.id)
  const opens80: number[] = []
  const opens200: number[] = []
  for (let round = 0; round < 3; round++) {
    opens80.push(await openUntilPainted('graph-eighty', partIds))
    opens200.push(await openUntilPainted('graph-pan', allIds))
  }
  load.push(loadavg()[0]!.toFixed(1))

  step('keys on the 200-node')
  // ---- keys on the 200-node graph, each timed in the page from its keydown to the frame after the
  // first one that shows the result. The box selection takes rows 0-9, columns 0-7 (80 nodes).
  await d.executeScript(`${PAGE_HELPERS} window.__keyAt = {};
    window.addEventListener('keydown', (e) => { window.__keyAt[e.key.toLowerCase()] = performance.now() }, true);
    window.__watch = (key, cond) => { window.__took = null; delete window.__keyAt[key];
      const look = () => (window.__keyAt[key] !== undefined && cond() ? requestAnimationFrame((t) => { window.__took = t - window.__keyAt[key] }) : requestAnimationFrame(look));
      requestAnimationFrame(look) };
    window.__shownInView = shownInView`)
  const titles = await d.executeScript<{ x: number; y: number; covered: string }[]>(`return arguments[0].map((id) => {
      const b = document.querySelector('.vue-flow__node[data-id="' + id + '"] .graph-node-title').getBoundingClientRect();
      const x = Math.round(b.left + 3), y = Math.round(b.top + b.height / 2);
      const hit = document.elementFromPoint(x, y), owner = hit && hit.closest('.vue-flow__node');
      return { x, y, covered: !owner || owner.dataset.id !== id ? id : '' } })`, partIds)
  expect(titles.filter((t) => t.covered).map((t) => t.covered)).toEqual([])
  const keys = async (what: string, key: string, cond: string, chord: (a: ReturnType<typeof d.actions>) => ReturnType<typeof d.actions>) => {
    await d.executeScript(`window.__watch(${JSON.stringify(key)}, () => { ${cond} })`)
    await chord(d.actions()).perform()
    await waitFor(what, 60_000, async () => d.executeScript<number | null>('return window.__took'))
    return d.executeScript<number>('return window.__took')
  }
  const ctrl = (k: string) => (a: ReturnType<typeof d.actions>) => a.keyDown(Key.CONTROL).sendKeys(k).keyUp(Key.CONTROL)
  const shown = () => d.executeScript<number>('return window.__shownInView()')
  const duplicates: number[] = []
  const undoCopies: number[] = []
  const deletes: number[] = []
  const deleteOnly: number[] = []
  const restores: number[] = []
  for (let round = 0; round < 3; round++) {
    // Each node of the part clicked by its title with Ctrl held.
    let clicks = d.actions().keyDown(Key.CONTROL)
    for (const at of titles) clicks = clicks.move({ origin: Origin.VIEWPORT, x: at.x, y: at.y }).press(Button.LEFT).release(Button.LEFT)
    await clicks.keyUp(Key.CONTROL).perform()
    await waitFor('80 nodes selected', 20_000, async () => {
      const n = (await d.findElements(By.css('.vue-flow__node.selected'))).length
      return n === 80 ? true : new Waiting(`${n} selected`)
    })
    await sleep(300)
    const base = await shown()
    duplicates.push(await keys('the copies', 'd', `return window.__shownInView() >= ${base + 80}`, ctrl('d')))
    await sleep(300)
    undoCopies.push(await keys('the copies gone', 'z', `return window.__shownInView() <= ${base} && !document.querySelector('.vue-flow__node[data-id^="n"]')`, ctrl('z')))
    await sleep(300)
    deletes.push(await keys('all gone', 'a', 'return document.querySelectorAll(".vue-flow__node").length === 0', (a) => ctrl('a')(a).sendKeys(Key.DELETE)))
    deleteOnly.push(await d.executeScript<number>('return window.__took + window.__keyAt.a - window.__keyAt.delete'))
    await sleep(300)
    restores.push(await keys('all back', 'z', `return window.__shownInView() >= ${base}`, ctrl('z')))
    await sleep(300)
    // Escape clears the selection the undo left.
    await d.actions().sendKeys(Key.ESCAPE).perform()
    await sleep(300)
  }
  load.push(loadavg()[0]!.toFixed(1))

  const paints = existsSync(paintLog) ? readFileSync(paintLog, 'utf8').trim().split('\n').map((l) => l.split(' ').slice(0, 2).map(Number) as [number, number]) : []
  rmSync(dirname(paintLog), { recursive: true, force: true })
  const painted = (name: string) => {
    const [from, to] = windows[name] ?? [0, 0]
    const px = paints.filter(([t]) => t >= from && t <= to).map(([, a]) => a)
    return px.length ? `${px.length} paints, median ${(med(px) / 1000).toFixed(0)}k px` : 'no paint log'
  }
  const stageArea = `${((rect.width * rect.height) / 1000).toFixed(0)}k px`
  const ratio = (a: number, b: number) => (a / b).toFixed(2)
  const runs = (v: number[]) => v.map((x) => x.toFixed(0)).join(' / ')
  console.log(
    [
      `canvas view and operations (Release build expected; load average at the steps ${load.join(' / ')}, ${cpus().length} cores)`,
      `  bare page, first paint of 200 node-sized boxes with titles: median ${med(bareOpens).toFixed(0)} ms, runs ${bareOpens.map((v) => v.toFixed(0)).join(' / ')} ms`,
      `  bare page, the layer panned each frame: ${stats(barePan)}; window repainted: ${painted('bare pan')} (the stage is ${stageArea})`,
      `  bare page, the layer zoomed each frame: ${stats(bareZoom)}; window repainted: ${painted('bare zoom')}`,
      `  panning by ${panned.inputs} pointer moves: ${stats(panned.frames)}; × bare pan: median ${ratio(med(panned.frames), med(barePan))} (goal ≤ 1.3), p95 ${ratio(p95(panned.frames), p95(barePan))} (goal ≤ 1.5); longest ${longest(panned.frames)} ms; window repainted: ${painted('pan')}; view ${before} → ${after}`,
      ...without,
      `  zooming by ${zoomed.inputs} wheel notches: ${stats(zoomed.frames)}; × bare zoom: median ${ratio(med(zoomed.frames), med(bareZoom))} (goal ≤ 1.3), p95 ${ratio(p95(zoomed.frames), p95(bareZoom))} (goal ≤ 1.5); longest ${longest(zoomed.frames)} ms; window repainted: ${painted('zoom')}; view → ${afterZoom}`,
      `  opening the 80-node graph until painted: median ${med(opens80).toFixed(0)} ms, runs ${opens80.map((v) => v.toFixed(0)).join(' / ')} ms`,
      `  opening the 200-node graph until painted: median ${med(opens200).toFixed(0)} ms, runs ${opens200.map((v) => v.toFixed(0)).join(' / ')} ms; × bare first paint ${ratio(med(opens200), med(bareOpens))} (goal ≤ 1.5)`,
      `  Ctrl+D of 80 selected nodes until painted: median ${med(duplicates).toFixed(0)} ms, runs ${runs(duplicates)} ms; × opening 80 nodes ${ratio(med(duplicates), med(opens80))} (goal ≤ 1.5)`,
      `  its undo until painted: median ${med(undoCopies).toFixed(0)} ms, runs ${runs(undoCopies)} ms; × opening 80 nodes ${ratio(med(undoCopies), med(opens80))}`,
      `  Ctrl+A then Delete of 200 nodes until painted: median ${med(deletes).toFixed(0)} ms, runs ${runs(deletes)} ms (Delete alone ${runs(deleteOnly)} ms); × opening 200 nodes ${ratio(med(deletes), med(opens200))} (goal ≤ 1.5)`,
      `  its undo until painted: median ${med(restores).toFixed(0)} ms, runs ${runs(restores)} ms; × opening 200 nodes ${ratio(med(restores), med(opens200))} (goal ≤ 1.5)`,
    ].join('\n'),
  )
}, 900_000)
