// Measurement (not an assertion): the chat page's work while an answer of about 5,000 and then
// 20,000 tokens of Markdown streams in, one token per event, as fast as the page takes them.
// The tokens are fed to the page's own progressive view in the running program (its renderer,
// highlighter and DOM), its frames run back to back: a test X server paints a few frames a second,
// which would only measure the painting. The page marks its
// settled renders, live renders and merges with performance.measure; the floor is one render of
// the final text plus inserting it.
// The paced run (a real answer at 50 tokens a second) counts the frames the window paints and the
// CPU the program's processes spend meanwhile, by thread kind: without a GPU the web process's main
// thread paints the page itself ("WebKitWebProces/WebKitWebProces"). It sends three times: the first
// opens a new chat, the others answer in it; each prints when the send's parts of the page first
// changed, so that long frames of the send, the stream and the end can be told apart.
import { afterEach, test } from 'vitest'
import { By, Key, until, type WebDriver } from 'selenium-webdriver'
import { readFileSync, readdirSync } from 'node:fs'
import { clickFree, limit, processTree, waitFor } from './harness'
import { openStudio, type StudioRun } from './studio/setup'
import type { FakeVendorProcess } from './ai/fakeVendor'

let run: StudioRun | null = null
afterEach(async () => {
  await run?.stop()
  run = null
})

const CHAT_MODEL = { id: 'gpt-5.5', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat', chat: true }

function isCjk(ch: string): boolean {
  const c = ch.codePointAt(0)!
  return (c >= 0x3400 && c <= 0x9fff) || (c >= 0x3040 && c <= 0x30ff) || (c >= 0xac00 && c <= 0xd7af)
}

/** Tokens as the chat estimates them: a CJK character, or four other characters. */
function tokensOf(text: string): string[] {
  const out: string[] = []
  let run = ''
  for (const ch of text) {
    if (isCjk(ch)) {
      if (run) out.push(run)
      run = ''
      out.push(ch)
    } else {
      run += ch
      if (run.length === 4) {
        out.push(run)
        run = ''
      }
    }
  }
  if (run) out.push(run)
  return out
}

const SECTIONS = [
  (i: number) => `## 第 ${i} 部分：面料与版型\n\n这一版的防晒衣采用轻薄的冰丝面料，透气性好，适合夏季通勤和户外徒步。版型偏宽松，袖口有拇指扣，帽檐可以拆卸。\n\n`,
  (i: number) => `- 要点 ${i}.1：UPF 50+，紫外线阻隔率 98%\n- 要点 ${i}.2：单件重量约 **180 克**\n- 要点 ${i}.3：可以收纳进自带的小袋子\n\n`,
  (i: number) => `\`\`\`python\ndef price_for(size: str, season: int = ${i}) -> float:\n    base = {"S": 129.0, "M": 139.0, "L": 149.0}[size]\n    return round(base * (0.9 if season % 2 else 1.0), 2)\n\`\`\`\n\n`,
  (i: number) => `Some English prose for mixed content: the jacket number ${i} keeps its shape after washing, and the zipper runs smoothly.\n\n`,
  (i: number) => `\`\`\`ts\nexport function label(n: number): string {\n  return \`款式-\${n}-${i}\`\n}\n\`\`\`\n\n`,
  (i: number) => `1. 先拍平铺图\n2. 再拍细节图（袖口、帽檐）\n3. 最后拍上身图 ${i}\n\n\`\`\`bash\nls -la photos/${i} | wc -l\n\`\`\`\n\n`,
]

function markdownOf(tokens: number): string {
  let text = ''
  for (let i = 1; tokensOf(text).length < tokens; i++) text += SECTIONS[i % SECTIONS.length]!(i)
  return `${text}全文完。`
}

function percentile(values: number[], p: number): number {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor(sorted.length * p)] ?? 0
}

function median(values: number[]): number {
  return percentile(values, 0.5)
}

interface Outcome {
  work: number[]
  /** Work and forced style and layout per frame. */
  withLayout: number[]
  layoutMs: number
  totalWork: number
  frames: number
  wallMs: number
  floorMs: number
  byName: Record<string, number>
  /** Removing the wrappers of characters whose fade ended (not part of the total). */
  unwrapMs: number
}

/**
 * Streams the answer through the page's own progressive view (the renderer, highlighter and DOM
 * of the running program), a token per event, frames as fast as the page takes them.
 */
async function measure(d: WebDriver, tokens: number, label: string): Promise<string> {
  const text = markdownOf(tokens)
  const pieces = tokensOf(text)
  const outcome = await d.executeAsyncScript<Outcome>(
    `const [pieces, done] = arguments;
     const e2e = window.__quillomerE2E;
     const host = document.querySelector('.chat-thread-content');
     const root = document.createElement('div');
     root.className = 'chat-answer chat-md';
     host.appendChild(root);
     performance.clearMeasures(); performance.clearMarks();
     const frameStarts = [];
     const channel = new MessageChannel();
     const queue = [];
     // The style and layout of a frame's changes, forced when the next frame begins (as the paint
     // between them would), counted with that frame.
     const layouts = [];
     const layout = () => { const s = performance.now(); root.offsetHeight; if (frameStarts.length) layouts.push({ startTime: frameStarts.at(-1), duration: performance.now() - s }); };
     channel.port1.onmessage = () => { const cb = queue.shift(); if (cb) { layout(); frameStarts.push(performance.now()); cb(); } };
     const frame = (cb) => { queue.push(cb); channel.port2.postMessage(0); return queue.length; };
     const view = new e2e.StreamView(root, { frame, cancelFrame: () => {} });
     const t0 = performance.now();
     let text = '';
     let i = 0;
     // The stream delivers events much faster than frames come: a hundred or so each turn of the
     // event loop, each one update of the view.
     const feeder = new MessageChannel();
     const feed = () => {
       if (i < pieces.length) {
         for (const end = Math.min(pieces.length, i + 128); i < end; ) { text += pieces[i++]; view.update(text, true); }
         feeder.port2.postMessage(0);
         return;
       }
       const finish = async () => {
         if (view.shown.length < text.length) return setTimeout(finish, 5);
         view.update(text, false);
         await view.settle();
         layout();
         const wallMs = performance.now() - t0;
         const entries = performance.getEntriesByType('measure').filter((e) => e.name.startsWith('chat:'));
         const unwrapMs = performance.getEntriesByType('measure').filter((e) => e.name === 'fade:unwrap').reduce((sum, e) => sum + e.duration, 0);
         const byName = {};
         for (const e of entries) byName[e.name] = (byName[e.name] || 0) + e.duration;
         const perFrame = (list) => {
           const out = new Array(frameStarts.length).fill(0);
           for (const e of list) {
             let lo = 0, hi = frameStarts.length - 1;
             while (lo < hi) { const mid = (lo + hi + 1) >> 1; if (frameStarts[mid] <= e.startTime) lo = mid; else hi = mid - 1; }
             if (frameStarts.length) out[lo] += e.duration;
           }
           return out;
         };
         const work = perFrame(entries);
         const withLayout = perFrame([...entries, ...layouts]);
         view.dispose();
         root.remove();
         const box = document.createElement('div');
         box.className = 'chat-answer chat-md';
         host.appendChild(box);
         await e2e.renderMarkdown(text);
         const floors = [];
         // Seven renders and their median: on a busy machine three moved the floor by half.
         for (let k = 0; k < 7; k++) {
           const s = performance.now();
           box.innerHTML = await e2e.renderMarkdown(text);
           floors.push(performance.now() - s);
         }
         box.remove();
         floors.sort((a, b) => a - b);
         done({ work: work.filter((w) => w > 0), withLayout: withLayout.filter((w) => w > 0), layoutMs: layouts.reduce((s, e) => s + e.duration, 0), totalWork: entries.reduce((s, e) => s + e.duration, 0), frames: frameStarts.length, wallMs, floorMs: floors[3], byName, unwrapMs });
       };
       finish();
     };
     feeder.port1.onmessage = feed;
     feed();`,
    pieces,
  )
  const parts = Object.entries(outcome.byName)
    .map(([name, ms]) => `${name} ${ms.toFixed(0)} ms`)
    .join(', ')
  return [
    `${label}: ${pieces.length} events (${text.length} characters), ${outcome.frames} frames`,
    `  work per frame: median ${median(outcome.work).toFixed(2)} ms, max ${Math.max(...outcome.work).toFixed(1)} ms (a frame is 16.7 ms)`,
    `  work and forced layout per frame: median ${median(outcome.withLayout).toFixed(2)} ms, p95 ${percentile(outcome.withLayout, 0.95).toFixed(1)} ms, max ${Math.max(...outcome.withLayout).toFixed(1)} ms (layout ${outcome.layoutMs.toFixed(0)} ms in all)`,
    `  work per event: ${((outcome.totalWork / pieces.length) * 1000).toFixed(1)} µs; total work ${outcome.totalWork.toFixed(0)} ms (${parts}); wall ${(outcome.wallMs / 1000).toFixed(1)} s`,
    `  floor (one render of the final text and inserting it): ${outcome.floorMs.toFixed(0)} ms; total / floor ${(outcome.totalWork / outcome.floorMs).toFixed(2)}`,
    `  besides: removing the wrappers of faded characters ${outcome.unwrapMs.toFixed(0)} ms (${(outcome.unwrapMs / outcome.floorMs).toFixed(2)} × floor)`,
  ].join('\n')
}

/**
 * CPU time (ms) of the program's processes by thread kind ("process/thread", numbers dropped, so
 * threads numbered alike, such as the JIT workers, count as one), from /proc.
 */
function cpuByThread(pid: number): Map<string, number> {
  const out = new Map<string, number>()
  for (const p of processTree(pid)) {
    let tasks: string[] = []
    try {
      tasks = readdirSync(`/proc/${p}/task`)
    } catch {
      continue
    }
    const proc = (() => {
      try {
        return readFileSync(`/proc/${p}/comm`, 'utf8').trim()
      } catch {
        return '?'
      }
    })()
    for (const t of tasks) {
      try {
        const stat = readFileSync(`/proc/${p}/task/${t}/stat`, 'utf8')
        const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')).replace(/[-:_ ]?\d+$/, '')
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
        const key = `${proc}/${name}`
        out.set(key, (out.get(key) ?? 0) + (Number(fields[11]) + Number(fields[12])) * 10)
      } catch {
        // the thread ended meanwhile
      }
    }
  }
  return out
}

/** What each thread kind used between two readings, largest first. */
function cpuSpent(before: Map<string, number>, after: Map<string, number>): { total: number; parts: string } {
  const spent = [...after].map(([k, v]) => [k, v - (before.get(k) ?? 0)] as const).filter(([, v]) => v > 0)
  spent.sort((a, b) => b[1] - a[1])
  const total = spent.reduce((sum, [, v]) => sum + v, 0)
  return { total, parts: spent.slice(0, 6).map(([k, v]) => `${k} ${v} ms`).join(', ') }
}

/** Frames a second of the page at rest for three seconds: what this window and X server give at best. */
async function atRest(d: WebDriver): Promise<string> {
  const frames = await d.executeAsyncScript<number[]>(`const done = arguments[0]; const f = []; const s = performance.now();
    const tick = (t) => { f.push(t); if (t - s < 3000) requestAnimationFrame(tick); else done(f) }; requestAnimationFrame(tick)`)
  return `at rest: ${((frames.length - 1) / ((frames.at(-1)! - frames[0]!) / 1000)).toFixed(1)} frames a second`
}

const chunk = (content: string) => `data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', choices: [{ index: 0, delta: { content } }] })}\n\n`

/**
 * A real answer through the program: the fake vendor streams `tokens` tokens, one event every
 * 20 ms (50 tokens a second), and the page's frames are counted while it shows them, until the
 * answer is finished on screen.
 */
async function paced(d: WebDriver, vendor: FakeVendorProcess, tokens: number, pid: number | null): Promise<string> {
  const text = markdownOf(tokens)
  const pieces = tokensOf(text)
  await vendor.next({ path: '/v1/chat/completions', sse: [...pieces.map(chunk), 'data: [DONE]\n\n'], delayMs: 20 })
  // When Enter went down and when the thread, the chat list, the bar and the composer first changed.
  await d.executeScript(`const marks = window.__sendMarks = {};
    const note = (what) => { if (!(what in marks)) marks[what] = performance.now() };
    const onKey = (e) => { if (e.key === 'Enter') { note('enter'); document.removeEventListener('keydown', onKey, true) } };
    document.addEventListener('keydown', onKey, true);
    for (const [what, selector] of [['thread', '.chat-thread-content'], ['list', '.chat-list'], ['bar', '.chat-bar'], ['composer', '.chat-dock']]) {
      const el = document.querySelector(selector);
      if (el) new MutationObserver((_, o) => { if ('enter' in marks) { note(what); o.disconnect() } }).observe(el, { childList: true, subtree: true, characterData: true, attributes: true });
    }
    window.__frames = []; window.__rec = true;
    const tick = (t) => { window.__frames.push(t); if (window.__rec) requestAnimationFrame(tick) };
    requestAnimationFrame(tick)`)
  const field = await d.findElement(By.css('textarea.chat-input'))
  await d.wait(until.elementIsEnabled(field), 20_000)
  const cpuBefore = pid ? cpuByThread(pid) : null
  await field.sendKeys('写一份说明', Key.ENTER)
  await d.wait(async () => {
    const done = await d.executeScript<boolean>(`const m = [...document.querySelectorAll('.chat-msg[data-role="assistant"]')].at(-1);
      return !!m && m.dataset.status !== 'streaming' && !m.querySelector('.chat-caret') && (m.textContent || '').includes('全文完')`)
    return done
  }, limit(120_000))
  const frames = await d.executeScript<number[]>('window.__rec = false; return window.__frames')
  const marks = await d.executeScript<Record<string, number>>('return window.__sendMarks')
  const cpu = pid && cpuBefore ? cpuSpent(cpuBefore, cpuByThread(pid)) : null
  const gaps = frames.slice(1).map((t, i) => t - frames[i]!)
  const seconds = (frames.at(-1)! - frames[0]!) / 1000
  // The worst second: the fewest frames that began within any one second of the run.
  let worst = Infinity
  for (let i = 0, j = 0; i < frames.length; i++) {
    while (j < frames.length && frames[j]! - frames[i]! < 1000) j++
    if (frames[i]! + 1000 <= frames.at(-1)!) worst = Math.min(worst, j - i)
  }
  const sorted = [...gaps].sort((a, b) => a - b)
  return [
    `paced, ${pieces.length} tokens at 50 a second (${text.length} characters, ${((pieces.length * 20) / 1000).toFixed(1)} s of stream): shown in ${seconds.toFixed(1)} s`,
    `  ${(gaps.length / seconds).toFixed(1)} frames a second on average, ${worst === Infinity ? '-' : worst} in the worst second; frame median ${median(gaps).toFixed(1)} ms, p95 ${(sorted[Math.floor(sorted.length * 0.95)] ?? 0).toFixed(1)} ms, max ${(sorted.at(-1) ?? 0).toFixed(0)} ms; ${gaps.filter((g) => g > 33).length} frames over 33 ms`,
    `  long frames at (s from the first frame, of ${seconds.toFixed(1)}): ${gaps.flatMap((g, i) => (g > 33 ? [`${((frames[i]! - frames[0]!) / 1000).toFixed(2)}:${g.toFixed(0)}`] : [])).join(' ')}`,
    `  the send, first change at (s): ${Object.entries(marks)
      .sort((a, b) => a[1] - b[1])
      .map(([what, t]) => `${what} ${((t - frames[0]!) / 1000).toFixed(2)}`)
      .join(', ')}`,
    cpu
      ? `  CPU of the program's processes meanwhile: ${cpu.total} ms, ${(cpu.total / Math.max(1, gaps.length)).toFixed(1)} ms a frame (${cpu.parts})`
      : '  CPU: not read',
  ].join('\n')
}

test(
  'measure a streamed answer of 5,000 and 20,000 tokens on the chat page',
  async () => {
    run = await openStudio({ extraModels: [CHAT_MODEL] })
    const { program } = run
    const d = program.driver
    await d.manage().setTimeouts({ script: limit(300_000) })
    await clickFree(d, () => d.findElement(By.css('button[aria-label="对话"]')))
    await d.wait(until.elementLocated(By.css('[data-page="chat"] textarea.chat-input')), 20_000)
    await d.wait(until.elementIsEnabled(await d.findElement(By.css('textarea.chat-input'))), 20_000)
    // A first answer warms the highlighter and its languages.
    await measure(d, 300, 'warm')
    const lines = [await atRest(d)]
    for (let i = 0; i < 3; i++) lines.push(await paced(d, run.vendor, 400, program.pid()))
    lines.push(await measure(d, 5_000, '5k'), await measure(d, 20_000, '20k'))
    console.log(`chat streaming\n${lines.join('\n')}`)
  },
  limit(300_000),
)
