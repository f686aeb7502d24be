// Measurement (not an assertion): typing as a user types, through the X server (xdotool, one key
// every 150 ms), into the account page's Base URL and Key fields, the feedback form, the chat
// composer and the canvas's floating inspector. For each key: the time from sending it to the end
// of the first frame the page painted after it reached the page (the frame that shows it). The
// floor is the same, timed the same way, in a bare WebKitGTK window holding one field of the same
// size, painted the same way (tools/bare_webview) on the same X server.
// Where two fields follow each other, the measure clicks into the second right after the last key
// of the first and types on at once, then reads back what each field holds (or saved): every key
// must be in its own field. A key that a click overtook is counted as misplaced.
// The program logs what the window painted (a test build's paint log): the pixels a frame painted
// while each field was typed in are printed beside the times.
// QUILLOMER_TYPING_ONLY=chat,canvas,feedback,account measures only the fields named.
import { execFile, execFileSync, spawn } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { By, until, type WebDriver } from 'selenium-webdriver'
import { afterEach, test } from 'vitest'
import { PROGRAM, clickFree, graphEdge, graphNode, graphsDocument, limit, openGenerate, sleep, startProgram, waitFor, type Program } from './harness'
import { saveRelayChannel, startFakeVendor, type FakeVendorProcess } from './ai/fakeVendor'
import { startKeyring } from './ai/keyring'
import { startFakeService, type FakeServiceProcess } from './service/fakeService'
import { bind, openAccountPage } from './service/accountSteps'

const TOOLS = process.env.QUILLOMER_MEASURE_TOOLS ?? dirname(PROGRAM)
const KEY_GAP_MS = 150
const IMAGE_MODEL = { id: 'gpt-image-2', vendor: 'gpt', vendorLabel: 'OpenAI', mode: 'image', providerKind: 'openai-image', label: 'GPT Image 2' }
const CHAT_MODEL = { id: 'gpt-5.5', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat', chat: true }

let program: Program | null = null
let vendor: FakeVendorProcess | null = null
let service: FakeServiceProcess | null = null
const scratch: string[] = []
afterEach(async () => {
  await program?.stop()
  program = null
  await vendor?.stop()
  vendor = null
  await service?.stop()
  service = null
  for (const dir of scratch.splice(0)) rmSync(dir, { recursive: true, force: true })
})

// In the page (the program's or the bare one): each keydown and mousedown as the page gets it, and
// for each key the end of the first frame after it (a task posted from the frame's animation
// callback runs once that frame is painted), and when that frame began (its animation callback).
// Times are Unix milliseconds, as the driver's.
const RECORDER = `
if (!window.__typing) {
  const now = () => performance.timeOrigin + performance.now()
  const log = window.__typing = { keys: [], clicks: [] }
  const where = (el) => el && el.getAttribute ? (el.getAttribute('data-typing') || el.closest('[data-typing]')?.getAttribute('data-typing') || el.tagName.toLowerCase()) : ''
  addEventListener('keydown', (e) => {
    if (['Shift', 'Control', 'Alt', 'Meta'].includes(e.key)) return
    const rec = { key: e.key, at: now(), field: where(document.activeElement), frame: 0, shown: 0 }
    log.keys.push(rec)
    requestAnimationFrame(() => {
      rec.frame = now()
      const c = new MessageChannel()
      c.port1.onmessage = () => { rec.shown = now() }
      c.port2.postMessage(0)
    })
  }, true)
  addEventListener('mousedown', (e) => log.clicks.push({ at: now(), field: where(e.target) }), true)
}`

interface KeySeen {
  key: string
  at: number
  field: string
  frame: number
  shown: number
}

/** Where a key's time went: reaching the page; in the page until the frame after it began (the key's
 * own script, and the wait for the frame); that frame (style, layout and painting). */
type Phases = [page: number, toFrame: number, frame: number][]

function phasesOf(sent: number, seen: KeySeen): Phases[number] {
  return [seen.at - sent, seen.frame - seen.at, seen.shown - seen.frame]
}

/** The median of each phase, as "to the page 7.1, to its frame 3.0, the frame 3.0". */
function phaseMedians(phases: Phases): string {
  const names = ['to the page', 'to its frame', 'the frame']
  return names.map((n, i) => `${n} ${percentile(phases.map((p) => p[i]!), 0.5).toFixed(1)}`).join(', ')
}

function xdotool(args: string[]): Promise<void> {
  return new Promise((resolve, reject) => execFile('xdotool', args, (error) => (error ? reject(error) : resolve())))
}

function xdotoolOut(args: string[]): Promise<string> {
  return new Promise((resolve, reject) => execFile('xdotool', args, (error, out) => (error ? reject(error) : resolve(out))))
}

/** The keysym xdotool sends for a character of the typed texts. */
function keysym(ch: string): string {
  return { ':': 'colon', '/': 'slash', '.': 'period', '-': 'minus' }[ch] ?? ch
}

/** The screen position of the top-level window of `pid` (the window the page is drawn in). */
async function windowOf(pid: number): Promise<{ id: string; x: number; y: number }> {
  const id = await waitFor(`the window of process ${pid}`, 20_000, async () => {
    const ids = (await xdotoolOut(['search', '--onlyvisible', '--pid', String(pid)]).catch(() => '')).trim().split('\n').filter(Boolean)
    return ids.at(-1) ?? null
  })
  const geometry = await xdotoolOut(['getwindowgeometry', id])
  const [, x, y] = geometry.match(/Position: (-?\d+),(-?\d+)/) ?? []
  return { id, x: Number(x), y: Number(y) }
}

const now = () => performance.timeOrigin + performance.now()

/** Sends the characters of `text` one key every 150 ms; answers when each was sent. */
async function typeKeys(text: string): Promise<number[]> {
  const sent: number[] = []
  let next = now()
  for (const ch of text) {
    const wait = next - now()
    if (wait > 0) await sleep(wait)
    sent.push(now())
    await xdotool(['key', '--delay', '0', keysym(ch)])
    next = sent.at(-1)! + KEY_GAP_MS
  }
  const wait = next - now()
  if (wait > 0) await sleep(wait)
  return sent
}

/** A click at a point of the screen, as the user's pointer makes it. */
function clickAt(x: number, y: number): Promise<void> {
  return xdotool(['mousemove', '--sync', String(Math.round(x)), String(Math.round(y)), 'click', '1'])
}

interface Field {
  name: string
  /** The field's element in the page. */
  css: string
  text: string
}

interface Typed {
  name: string
  latencies: number[]
  phases: Phases
  size: { width: number; height: number; tag: string }
  /** When the first and the last key were sent (Unix ms). */
  span: [number, number]
}

function percentile(values: number[], p: number): number {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] ?? NaN
}

/**
 * Types each field's text into it, clicking into each field first (the next one right after the last
 * key of the one before), in the program's window. Answers each key's time to its frame, by field,
 * the keys the page saw in a field other than the one they were typed for, and the keys a click
 * overtook (sent before the click, seen by the page after it).
 */
async function typeInto(d: WebDriver, win: { x: number; y: number }, fields: Field[]): Promise<{ typed: Typed[]; misplaced: number; overtaken: number }> {
  await d.executeScript(RECORDER)
  const sizes: Typed['size'][] = []
  const targets: { x: number; y: number }[] = []
  for (const f of fields) {
    const el = await d.findElement(By.css(f.css))
    const box = await d.executeScript<{ x: number; y: number; width: number; height: number; tag: string }>(
      `const el = arguments[0]; el.setAttribute('data-typing', arguments[1]); el.scrollIntoView({ block: 'nearest' });
       const r = el.getBoundingClientRect(); return { x: r.x + Math.min(r.width / 2, 40), y: r.y + r.height / 2, width: r.width, height: r.height, tag: el.tagName.toLowerCase() }`,
      el,
      f.name,
    )
    targets.push({ x: win.x + box.x, y: win.y + box.y })
    sizes.push({ width: box.width, height: box.height, tag: box.tag })
  }
  await d.executeScript('window.__typing.keys.length = 0; window.__typing.clicks.length = 0')
  const sent: { field: string; at: number[] }[] = []
  for (const [i, f] of fields.entries()) {
    await clickAt(targets[i]!.x, targets[i]!.y)
    sent.push({ field: f.name, at: await typeKeys(f.text) })
  }
  const total = fields.reduce((n, f) => n + [...f.text].length, 0)
  const log = await waitFor('every key shown', limit(60_000), async () => {
    const l = await d.executeScript<{ keys: KeySeen[]; clicks: { at: number; field: string }[] }>('return window.__typing')
    return l.keys.length >= total && l.keys.every((k) => k.shown > 0) ? l : null
  })
  const typed: Typed[] = []
  let misplaced = 0
  let overtaken = 0
  let k = 0
  for (const [i, s] of sent.entries()) {
    const latencies: number[] = []
    const phases: Phases = []
    for (const at of s.at) {
      const seen = log.keys[k++]!
      latencies.push(seen.shown - at)
      phases.push(phasesOf(at, seen))
      if (seen.field !== s.field) misplaced++
      // Sent before the next field's click, but the page had that click first.
      const nextClick = log.clicks[i + 1]
      if (nextClick && nextClick.at < seen.at) overtaken++
    }
    typed.push({ name: s.field, latencies, phases, size: sizes[i]!, span: [s.at[0]!, s.at.at(-1)!] })
  }
  return { typed, misplaced, overtaken }
}

/** The floor: the same keys into one field of the same size in a bare WebKitGTK window. */
async function bareTyping(size: Typed['size'], text: string): Promise<{ latencies: number[]; phases: Phases } | null> {
  const path = join(TOOLS, 'quillomer_bare_webview')
  if (!existsSync(path)) return null
  const dir = mkdtempSync(join(tmpdir(), 'quillomer-bare-typing-'))
  scratch.push(dir)
  const field =
    size.tag === 'textarea'
      ? `<textarea id="f" data-typing="bare" style="width:${size.width}px;height:${size.height}px"></textarea>`
      : `<input id="f" data-typing="bare" style="width:${size.width}px;height:${size.height}px">`
  writeFileSync(
    join(dir, 'index.html'),
    `<!doctype html><html lang="zh-CN"><head><meta charset="UTF-8"><title>bare</title><style>
      body { margin: 0; font: 14px sans-serif }
      #f { box-sizing: border-box; position: absolute; left: 400px; top: 300px; font: 13px sans-serif; border: 1px solid #ccc; border-radius: 8px; padding: 0 10px; resize: none }
    </style></head><body>${field}</body></html>`,
  )
  const count = [...text].length
  writeFileSync(
    join(dir, 'script.js'),
    `async () => {
      ${RECORDER}
      const r = document.getElementById('f').getBoundingClientRect()
      await fetch('bare://localhost/note', { method: 'POST', body: JSON.stringify({ ready: { x: r.x + Math.min(r.width / 2, 40), y: r.y + r.height / 2 } }) })
      while (!(window.__typing.keys.length >= ${count} && window.__typing.keys.every((k) => k.shown > 0))) await new Promise((r) => setTimeout(r, 50))
      return { keys: window.__typing.keys, value: document.getElementById('f').value }
    }`,
  )
  const home = join(dir, 'home')
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache'), XDG_CONFIG_HOME: join(home, 'config'), GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1' }
  const child = spawn(path, [dir, '0', join(dir, 'script.js')], { env, stdio: ['ignore', 'pipe', 'ignore'] })
  let out = ''
  let onLine: (() => void) | null = null
  child.stdout!.on('data', (c: Buffer) => {
    out += c.toString()
    onLine?.()
  })
  const exited = new Promise((r) => child.once('exit', r))
  try {
    await new Promise<void>((resolve) => {
      onLine = () => out.includes('"ready"') && resolve()
      onLine()
    })
    const ready = JSON.parse(out.split('\n').find((l) => l.includes('"ready"'))!).ready as { x: number; y: number }
    const win = await windowOf(child.pid!)
    await clickAt(win.x + ready.x, win.y + ready.y)
    const sent = await typeKeys(text)
    await exited
    const result = JSON.parse(out.trim().split('\n').at(-1)!).script as { keys: KeySeen[]; value: string }
    return { latencies: sent.map((at, i) => result.keys[i]!.shown - at), phases: sent.map((at, i) => phasesOf(at, result.keys[i]!)) }
  } finally {
    if (child.exitCode === null) child.kill()
  }
}

/** The machine's load averages (1, 5 and 15 minutes), as uptime prints them. */
function load(): string {
  return execFileSync('uptime', { encoding: 'utf8' }).replace(/.*load average:\s*/, '').trim()
}

const ms = (v: number) => v.toFixed(0)

/** The frames the window painted between the first and the last key, and their pixels. */
function paintsWhile(paints: [number, number][], [from, to]: [number, number]): string {
  const px = paints.filter(([t]) => t >= from && t <= to + KEY_GAP_MS).map(([, p]) => p)
  if (px.length === 0) return ''
  const whole = px.filter((p) => p >= 1280 * 820).length
  return `; ${px.length} frames painted, median ${ms(percentile(px, 0.5))} px, ${whole} of the whole window`
}

test(
  'measure typing at 150 ms a key into the account page, the feedback form, the chat composer and the canvas inspector',
  async () => {
    vendor = await startFakeVendor()
    // The feedback form is written only to the service, with a bound address.
    service = await startFakeService({ code: '246810' })
    const paintLog = join(mkdtempSync(join(tmpdir(), 'quillomer-typing-')), 'paints.log')
    scratch.push(dirname(paintLog))
    program = await startProgram({
      env: { QUILLOMER_TEST_SERVICE_BASE_URL: service.baseUrl, QUILLOMER_TEST_CLOCK_SITES: service.baseUrl, QUILLOMER_TEST_PAINT_LOG: paintLog },
    })
    const p = program
    await startKeyring(p)
    await saveRelayChannel(p, vendor.baseUrl)
    const graphs = graphsDocument(
      'graph-typing',
      '打字',
      [
        graphNode('t', 'input.text', 0, { value: '', multiline: false }),
        graphNode('img', 'ai.image', 300, { vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '1:1', imageResolution: '1K', imageQuality: '', count: 1, concurrency: 2 }),
        graphNode('p', 'output.preview', 600),
      ],
      [graphEdge('e1', 't', 'text', 'img', 'prompt'), graphEdge('e2', 'img', 'image', 'p', 'value')],
    )
    const graph = graphs.graph
    const docs: Record<string, unknown> = {
      'models.prefs.json': { version: 2, models: [IMAGE_MODEL, CHAT_MODEL] },
      'appearance.json': { canvasPanels: { library: true, inspector: true, minimap: true, sideTab: 'nodes', inspectorMode: 'float' } },
      'graphs.json': graphs.document,
    }
    for (const [fileName, value] of Object.entries(docs)) {
      const answer = await p.ipc('write_data_json', { fileName, value })
      if (answer.status !== 200) throw new Error(`${fileName}: ${answer.body}`)
    }
    const d = p.driver
    await d.manage().setTimeouts({ script: limit(60_000) })
    await d.navigate().refresh()
    await openAccountPage(d)
    await bind(d, 'typing@example.cn', '246810')
    await d.wait(until.elementLocated(By.css('[data-testid="account-email"]')), 30_000)
    const win = await windowOf(p.pid()!)
    const lines: string[] = []
    const results: Typed[] = []
    let misplacedAll = 0
    let overtakenAll = 0
    // The floor of each field is measured right after the field, with the program idle behind the
    // bare window, so that both meet the machine's load of the same moment.
    const floors = new Map<string, { latencies: number[]; phases: Phases }>()
    const sizeKey = (r: Typed) => `${r.size.tag} ${Math.round(r.size.width)}x${Math.round(r.size.height)}`
    const startLoad = load()
    const note = async (what: string, r: Awaited<ReturnType<typeof typeInto>>, values: string) => {
      results.push(...r.typed)
      misplacedAll += r.misplaced
      overtakenAll += r.overtaken
      lines.push(`  ${what}: ${r.misplaced} keys in another field, ${r.overtaken} overtaken by the next click; ${values}`)
      for (const t of r.typed) {
        if (floors.has(sizeKey(t))) continue
        const measured = await bareTyping(t.size, 'floor0of1bare2typing3keys4')
        if (measured) floors.set(sizeKey(t), measured)
      }
    }

    const only = (what: string) => !process.env.QUILLOMER_TYPING_ONLY || process.env.QUILLOMER_TYPING_ONLY.split(',').includes(what)
    // The chat composer.
    if (only('chat')) {
      await clickFree(d, () => d.findElement(By.css('nav.sidebar button[aria-label="对话"]')))
      const composer = await d.wait(until.elementLocated(By.css('[data-page="chat"] textarea.chat-input')), 20_000)
      await d.wait(until.elementIsEnabled(composer), 20_000)
      const chatText = 'hello0chat1composer2typing3'
      const chat = await typeInto(d, win, [{ name: 'chat', css: '[data-page="chat"] textarea.chat-input', text: chatText }])
      const chatValue = await composer.getAttribute('value')
      await note('chat composer', chat, chatValue === chatText ? 'text as typed' : `holds "${chatValue}"`)
    }

    // The canvas's floating inspector.
    if (only('canvas')) {
      await openGenerate(d, 'canvas')
      await d.wait(until.elementLocated(By.css('.canvas-workbench .vue-flow__pane')), 20_000)
      const title = await d.wait(until.elementLocated(By.css('.graph-node[data-node-type="input.text"] .graph-node-title')), 20_000)
      await d.executeScript('arguments[0].click()', title)
      await d.wait(until.elementLocated(By.css('.graph-float [data-graph-inspector] textarea')), 10_000)
      const canvasText = 'lighthouse0by1the2sea3at4dusk'
      const canvas = await typeInto(d, win, [{ name: 'canvas', css: '.graph-float [data-graph-inspector] textarea', text: canvasText }])
      const savedText = await waitFor('the typed text in graphs.json', 20_000, async () => {
        const answer = await p.ipc('read_data_json', { fileName: 'graphs.json' })
        const doc = JSON.parse(answer.body) as { graphs: { id: string; nodes: { id: string; config: { value?: string } }[] }[] }
        const value = doc.graphs.find((g) => g.id === graph.id)?.nodes.find((n) => n.id === 't')?.config.value ?? ''
        return value.length >= canvasText.length || value !== '' ? value : null
      })
      await note('canvas inspector', canvas, savedText === canvasText ? 'saved as typed' : `saved "${savedText}"`)
    }

    // The feedback form: its title, then its text.
    if (only('feedback')) {
      await clickFree(d, () => d.findElement(By.css('.sidebar-foot button[aria-label^="反馈"]')))
      await clickFree(d, () => d.findElement(By.xpath("//button[normalize-space()='写一条']")))
      await d.wait(until.elementLocated(By.css('.feedback-form textarea')), 10_000)
      const feedbackTitle = 'slow0keys1here'
      const feedbackBody = 'typed2after3a4click'
      const feedback = await typeInto(d, win, [
        { name: 'feedback-title', css: '.feedback-form input.feedback-input', text: feedbackTitle },
        { name: 'feedback-body', css: '.feedback-form textarea', text: feedbackBody },
      ])
      const [titleValue, bodyValue] = await d.executeScript<string[]>(
        'return [document.querySelector(".feedback-form input.feedback-input").value, document.querySelector(".feedback-form textarea").value]',
      )
      await note('feedback form', feedback, `title "${titleValue}" ${titleValue === feedbackTitle ? 'as typed' : 'WRONG'}, text "${bodyValue}" ${bodyValue === feedbackBody ? 'as typed' : 'WRONG'}`)
      await d.executeScript('document.querySelector(".feedback-root .notice-backdrop").click()')
      await d.wait(async () => (await d.findElements(By.css('.feedback-panel'))).length === 0, 10_000)
    }

    // The account page: Base URL, then the key; Enter saves the key, the click saved the address.
    if (only('account')) {
      await clickFree(d, () => d.findElement(By.css('nav.sidebar button[aria-label="账号"]')))
      const base = await d.wait(until.elementLocated(By.css('[data-testid="relay-channel-settings"] input[aria-label="Base URL"]')), 20_000)
      await base.clear()
      const baseText = 'http://127.0.0.1:9/v1/typed'
      const keyText = 'sk-typed0key1from2xdotool3'
      const account = await typeInto(d, win, [
        { name: 'base-url', css: '[data-testid="relay-channel-settings"] input[aria-label="Base URL"]', text: baseText },
        { name: 'key', css: '[data-testid="relay-channel-settings"] [data-testid="api-key-input"]', text: keyText },
      ])
      await xdotool(['key', 'Return'])
      const saved = await waitFor('the saved address and key', 20_000, async () => {
        const view = JSON.parse((await p.ipc('get_channel', {})).body) as { config?: { baseUrl?: string } } | null
        const key = JSON.parse((await p.ipc('reveal_channel_key', {})).body) as string
        const url = view?.config?.baseUrl ?? ''
        return key.startsWith('sk-typed') || url !== vendor!.baseUrl ? { url, key } : null
      })
      await note(
        'account page',
        account,
        `saved Base URL "${saved.url}" ${saved.url === baseText ? 'as typed' : 'WRONG'}, key "${saved.key}" ${saved.key === keyText ? 'as typed' : 'WRONG'}`,
      )
    }
    const endLoad = load()
    await program.stop()
    program = null
    // Each painted frame: [Unix ms, pixels].
    const paints = existsSync(paintLog)
      ? readFileSync(paintLog, 'utf8').trim().split('\n').map((l) => l.split(' ').slice(0, 2).map(Number) as [number, number])
      : []
    const floorAll = [...floors.values()].flatMap((f) => f.latencies)
    const fMed = percentile(floorAll, 0.5)
    const fP95 = percentile(floorAll, 0.95)
    const all = results.flatMap((r) => r.latencies)
    const summary = [`typing at ${KEY_GAP_MS} ms a key, key to the frame that shows it (load ${startLoad} at the start, ${endLoad} at the end)`]
    for (const r of results) {
      const key = sizeKey(r)
      const f = floors.get(key)
      summary.push(
        `  ${r.name} (${key}): median ${ms(percentile(r.latencies, 0.5))} ms, p95 ${ms(percentile(r.latencies, 0.95))} ms, max ${ms(Math.max(...r.latencies))} ms` +
          (f ? `; floor median ${ms(percentile(f.latencies, 0.5))} ms, p95 ${ms(percentile(f.latencies, 0.95))} ms` : '; floor not measured') +
          paintsWhile(paints, r.span),
        `    median ms: ${phaseMedians(r.phases)}` + (f ? `; floor: ${phaseMedians(f.phases)}` : ''),
      )
    }
    summary.push(
      `  all fields: median ${ms(percentile(all, 0.5))} ms, p95 ${ms(percentile(all, 0.95))} ms against the floor's ${ms(fMed)} and ${ms(fP95)} ms: ` +
        `ratio ${(percentile(all, 0.5) / fMed).toFixed(2)} (goal 1.2), p95 ratio ${(percentile(all, 0.95) / fP95).toFixed(2)} (goal 1.5)`,
      `  keys in their own field: ${misplacedAll === 0 ? 'all' : `${misplacedAll} elsewhere`} (${overtakenAll} overtaken by a click)`,
      ...lines,
    )
    console.log(summary.join('\n'))
  },
  limit(600_000),
)
