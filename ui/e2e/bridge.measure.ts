// Measurements of the real program against the floor of its toolkit, all in one run (figures, not
// assertions; `scripts/e2e.sh --measure` runs them):
//   1. the longest stall of the GTK main loop while the page saves a 5 MB document 20 times;
//   2. write_data_json of 5 MB against writing, flushing and renaming the same bytes (bench_documents);
//   3. idle memory (PSS of the program and its WebKit processes) against MiniBrowser about:blank;
//   4. process start to the mounted page against a bare WebKitGTK window loading a static page of
//      the same size;
//   5. the round trip of a no-op command from the page against the bare window's custom-scheme echo;
//   6. relay_stream events per second and latency into a page handler against the native relay
//      alone (bench_relay_stream);
//   7. commands side by side: app_version calls sent one after another while the page saves a
//      2 MB document (20,000 rows) 20 times, against the same small POST in the bare window while
//      it receives the same 2 MB POSTs; and the save seen from the page against the bare window
//      receiving the body plus writing, flushing and renaming the same bytes (bench_documents).
// The native tools are looked up beside the program (QUILLOMER_MEASURE_TOOLS names another folder),
// so a build of an older version can be measured with the same script.
import { execFileSync, spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { createServer, type Server } from 'node:http'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { afterEach, expect, test } from 'vitest'
import { PROGRAM, limit, processTree, sleep, startProgram, waitFor, waitForFrame, type Program } from './harness'
import { startKeyring } from './ai/keyring'
import { saveRelayChannel } from './ai/fakeVendor'

const TOOLS = process.env.QUILLOMER_MEASURE_TOOLS ?? dirname(PROGRAM)
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'
const IDLE_MS = 8000
const KEY = 'sk-measure-0123456789abcdef'

let program: Program | null = null
let server: Server | null = null
let windowManager: ReturnType<typeof spawn> | null = null
const scratch: string[] = []
afterEach(async () => {
  await program?.stop()
  program = null
  windowManager?.kill()
  windowManager = null
  await new Promise((r) => (server ? server.close(r) : r(null)))
  server = null
  for (const dir of scratch.splice(0)) rmSync(dir, { recursive: true, force: true })
})

const TICKS_PER_SECOND = 100

/** The process's start as Unix milliseconds (to the 10 ms of the kernel's clock ticks). */
function processStartMs(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
  const startTicks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19])
  const uptime = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0])
  return Date.now() - (uptime - startTicks / TICKS_PER_SECOND) * 1000
}

function pssKiB(pid: number): number {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))
    return m ? Number(m[1]) : 0
  } catch {
    return 0
  }
}

/** Memory only this process holds (private clean + dirty), in KiB: unlike PSS it does not shrink
 *  when other processes on the machine map the same libraries. */
function privateKiB(pid: number): number {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8')
    let sum = 0
    for (const m of text.matchAll(/^Private_(?:Clean|Dirty):\s+(\d+) kB/gm)) sum += Number(m[1])
    return sum
  } catch {
    return 0
  }
}

function commName(pid: number): string {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim()
  } catch {
    return '?'
  }
}

/** PSS of a process tree in MiB, with the share of each process and its private memory. */
function treeMemory(pid: number): { total: number; parts: string } {
  const parts = processTree(pid).map((p) => ({ name: commName(p), mib: pssKiB(p) / 1024, own: privateKiB(p) / 1024 }))
  return {
    total: parts.reduce((sum, p) => sum + p.mib, 0),
    parts:
      parts.map((p) => `${p.name} ${p.mib.toFixed(0)}`).join(', ') +
      `; private ${parts.reduce((sum, p) => sum + p.own, 0).toFixed(0)}: ` +
      parts.map((p) => `${p.name} ${p.own.toFixed(0)}`).join(', '),
  }
}

function freshXdg(): NodeJS.ProcessEnv {
  const root = mkdtempSync(join(tmpdir(), 'quillomer-measure-'))
  scratch.push(root)
  const env: NodeJS.ProcessEnv = { ...process.env, HOME: join(root, 'home') }
  for (const [key, dir] of [['XDG_DATA_HOME', 'data'], ['XDG_CONFIG_HOME', 'config'], ['XDG_CACHE_HOME', 'cache']] as const) {
    mkdirSync(join(root, dir), { recursive: true })
    env[key] = join(root, dir)
  }
  mkdirSync(join(root, 'home'), { recursive: true })
  return env
}

/** Runs a Google Benchmark program and answers its benchmarks by name. */
function runBench(name: string, filter: string): Map<string, Record<string, number>> | null {
  const path = join(TOOLS, name)
  if (!existsSync(path)) return null
  const cwd = mkdtempSync(join(tmpdir(), 'quillomer-bench-'))
  scratch.push(cwd)
  const out = execFileSync(path, [`--benchmark_filter=${filter}`, '--benchmark_format=json', '--benchmark_repetitions=5'], {
    cwd,
    encoding: 'utf8',
    maxBuffer: 64 * 1024 * 1024,
    stdio: ['ignore', 'pipe', 'ignore'],
  })
  const found = new Map<string, Record<string, number>>()
  for (const b of JSON.parse(out).benchmarks as Record<string, unknown>[]) {
    // "BM_Name" or "BM_Name/real_time" and such: keyed by the bare name.
    if (b.aggregate_name === 'median') found.set(String(b.run_name).split('/')[0]!, b as Record<string, number>)
  }
  return found
}

/** What SAVE_SCRIPT answers. */
interface SideBySide {
  bytes: number
  saveMs: number[]
  pings: number
  pingMedian: number
  pingP99: number
  pingMax: number
}

// Run in the program's page and in the bare window alike: saves a 2 MB document 20 times, one save
// after the other, while small POSTs go one after another; each save is timed from the moment its
// body is ready (after JSON.stringify) to its answer.
const SAVE_SCRIPT = `async (saveUrl, pingUrl) => {
  const rows = [];
  for (let i = 0; i < 20000; i++) rows.push({ id: 'row-' + i, prompt: '雨夜街头的橘猫 a cat in the rain ' + i, n: i, x: i / 7, ok: i % 2 === 0 });
  const body = JSON.stringify({ fileName: 'measure-rows.json', value: { rows } });
  const post = (url, text) => fetch(url, { method: 'POST', body: text }).then((r) => r.text());
  await post(saveUrl, body);
  const pings = [];
  let saving = true;
  const pinging = (async () => {
    while (saving) {
      const t = performance.now();
      await post(pingUrl, '{}');
      pings.push(performance.now() - t);
    }
  })();
  const saveMs = [];
  for (let i = 0; i < 20; i++) {
    const t = performance.now();
    await post(saveUrl, body);
    saveMs.push(performance.now() - t);
  }
  saving = false;
  await pinging;
  pings.sort((a, b) => a - b);
  const at = (q) => pings[Math.min(pings.length - 1, Math.floor(q * pings.length))];
  return { bytes: body.length, saveMs, pings: pings.length, pingMedian: at(0.5), pingP99: at(0.99), pingMax: pings.at(-1) };
}`

/** The bare WebKitGTK window on a folder: its start and, unless `rounds` is 0, its echo round trip. */
async function runBare(dir: string, rounds: number, script?: string): Promise<{ startToLoadMs: number; echoMeanMs: number[]; script: unknown } | null> {
  const path = join(TOOLS, 'quillomer_bare_webview')
  if (!existsSync(path)) return null
  let scriptFile: string[] = []
  if (script) {
    const file = join(dir, 'measure-script.js')
    writeFileSync(file, script)
    scriptFile = [file]
  }
  const child = spawn(path, [dir, String(rounds), ...scriptFile], { env: { ...freshXdg(), GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1' }, stdio: ['ignore', 'pipe', 'ignore'] })
  const startMs = await new Promise<number>((r) => setTimeout(() => r(processStartMs(child.pid!)), 50))
  let out = ''
  child.stdout!.on('data', (c: Buffer) => (out += c.toString()))
  await new Promise((r) => child.once('exit', r))
  const line = out.trim().split('\n').at(-1)
  if (!line) return null
  const result = JSON.parse(line) as { loadedAtMs: number; echoMeanMs: number[]; script: unknown }
  return { startToLoadMs: result.loadedAtMs - startMs, echoMeanMs: result.echoMeanMs, script: result.script }
}

/** A static page as large as the program's first load: index.html, its script and its styles. */
function staticPageLike(): string {
  const dist = join(dirname(PROGRAM), '..', 'ui', 'dist')
  let bytes = 800_000
  if (existsSync(join(dist, 'index.html'))) {
    const html = readFileSync(join(dist, 'index.html'), 'utf8')
    bytes = html.length
    for (const m of html.matchAll(/(?:src|href)="\.\/(assets\/[^"]+)"/g)) {
      if (existsSync(join(dist, m[1]!))) bytes += readFileSync(join(dist, m[1]!)).length
    }
  }
  const dir = mkdtempSync(join(tmpdir(), 'quillomer-static-'))
  scratch.push(dir)
  // The bytes arrive and are parsed as the program's are (a script and styles), but only a line of
  // text is laid out: the page is the floor of loading, not a layout test.
  const filler = '一只在雨夜街头漫步的橘猫，霓虹灯倒映在水洼里，电影感光影，35mm 胶片质感。\n'
  let comment = ''
  while (Buffer.byteLength(comment) < bytes) comment += filler
  writeFileSync(join(dir, 'page.js'), `/*\n${comment}*/\ndocument.getElementById('app').textContent = '静态页面'\n`)
  writeFileSync(join(dir, 'index.html'), '<!doctype html><html lang="zh-CN"><head><meta charset="UTF-8"><title>bare</title>' +
    '<script defer src="page.js"></script></head><body><div id="app"></div></body></html>')
  return dir
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? NaN
const ms = (x: number) => `${x.toFixed(2)} ms`
const ratio = (a: number, b: number) => `${(a / b).toFixed(2)}×`

test('measure the program against a bare WebKitGTK window', async () => {
  const lines: string[] = []
  const say = (line: string) => {
    lines.push(line)
    console.log(line)
  }

  // --- 3. idle memory: MiniBrowser about:blank, then the program, each left idle as long --------
  let blank: { total: number; parts: string } | null = null
  if (existsSync(MINIBROWSER)) {
    const mini = spawn(MINIBROWSER, ['about:blank'], { env: { ...freshXdg(), GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1' }, stdio: 'ignore' })
    await sleep(IDLE_MS)
    blank = treeMemory(mini.pid!)
    mini.kill('SIGKILL')
    for (const p of processTree(mini.pid!)) {
      try {
        process.kill(p, 'SIGKILL')
      } catch {
        // gone already
      }
    }
  }

  program = await startProgram()
  const p = program
  const pid = p.pid()!
  const loaded = await p.driver.executeScript<number>(
    `const nav = performance.getEntriesByType('navigation')[0];
     return performance.timeOrigin + nav.domContentLoadedEventEnd`,
  )
  const startToPage = loaded - processStartMs(pid)
  await sleep(IDLE_MS)
  const idle = treeMemory(pid)
  say(`idle memory (PSS): program ${idle.total.toFixed(0)} MiB [${idle.parts}]`)
  if (blank) {
    say(`                   MiniBrowser about:blank ${blank.total.toFixed(0)} MiB [${blank.parts}]; ratio ${ratio(idle.total, blank.total)}`)
  }

  // --- 4. start -------------------------------------------------------------------------------
  const bareStart = await runBare(staticPageLike(), 0)
  say(`process start to the mounted page: ${startToPage.toFixed(0)} ms` +
    (bareStart ? `; bare window to its static page of the same size: ${bareStart.startToLoadMs.toFixed(0)} ms; ratio ${ratio(startToPage, bareStart.startToLoadMs)}` : ''))

  // --- 5. round trip --------------------------------------------------------------------------
  const rounds = 300
  await p.driver.manage().setTimeouts({ script: 110_000 })
  const timing = await p.inPage<{ command: number[]; floor: number[] }>(
    `const [rounds, done] = arguments;
     const post = (name) => fetch('ipc://localhost/' + name, { method: 'POST', body: '{}' }).then((r) => r.text());
     const run = async (name) => {
       const t = performance.now();
       for (let i = 0; i < rounds; i++) await post(name);
       return (performance.now() - t) / rounds;
     };
     (async () => {
       await run('app_version'); await run('no_such_command');  // warm up
       const command = [], floor = [];
       for (let i = 0; i < 5; i++) { command.push(await run('app_version')); floor.push(await run('no_such_command')) }
       done({ command, floor });
     })()`,
    rounds,
  )
  const echoDir = mkdtempSync(join(tmpdir(), 'quillomer-echo-'))
  scratch.push(echoDir)
  writeFileSync(join(echoDir, 'index.html'), '<!doctype html><title>echo</title>')
  const bareEcho = await runBare(echoDir, rounds)
  say(`round trip of a no-op command (app_version), mean per call, median of 5 runs of ${rounds}: ${ms(median(timing.command))}`)
  say(`  the program's scheme answering an unknown name at once:                 ${ms(median(timing.floor))}`)
  if (bareEcho) say(`  a bare WebKitGTK window's custom-scheme echo:                          ${ms(median(bareEcho.echoMeanMs))}; ratio ${ratio(median(timing.command), median(bareEcho.echoMeanMs))}`)

  // --- 1. main-loop stall while saving 5 MB 20 times ------------------------------------------
  const hasGaps = (await p.ipc('test_main_loop_gaps', {})).status === 200
  await sleep(300)
  const quiet = hasGaps ? Number((await p.ipc('test_main_loop_gaps', {})).body) : NaN
  const saving = await p.inPage<{ bytes: number; saveMs: number[]; pingMax: number; pingMedian: number }>(
    `const done = arguments[arguments.length - 1];
     const prompt = '一只在雨夜街头漫步的橘猫，霓虹灯倒映在水洼里，电影感光影，35mm 胶片质感。'.repeat(40);
     const rows = [];
     for (let r = 0; JSON.stringify(rows).length < 2_600_000; r++) {
       const cells = [];
       for (let c = 0; c < 12; c++) cells.push({ id: 'cell-' + r + '-' + c, status: c % 3 ? 'done' : 'idle', x: 12.5 * c + r / 7, y: 0.1 * r,
         createdAt: 1700000000000 + r * 1000 + c, output: { path: '/home/u/.local/share/com.quillomer.desktop/outputs/' + r + '-' + c + '.png', width: 1024, height: 1024 },
         text: prompt.slice(0, 100 + 10 * c) });
       rows.push({ id: 'row-' + r, title: '第 ' + r + ' 行', prompt, cells, params: { seed: r, scale: 7.5, steps: 30 } });
     }
     const value = { version: 3, rows };
     const body = JSON.stringify({ fileName: 'measure-big.json', value });
     const pings = [];
     let saving = true;
     (async () => {
       while (saving) {
         const t = performance.now();
         await fetch('ipc://localhost/no_such_command', { method: 'POST', body: '{}' }).then((r) => r.text());
         pings.push(performance.now() - t);
         await new Promise((r) => setTimeout(r, 2));
       }
     })();
     (async () => {
       const saveMs = [];
       for (let i = 0; i < 20; i++) {
         const t = performance.now();
         const r = await fetch('ipc://localhost/write_data_json', { method: 'POST', body });
         await r.text();
         saveMs.push(performance.now() - t);
       }
       saving = false;
       pings.sort((a, b) => a - b);
       done({ bytes: body.length, saveMs, pingMax: pings.at(-1), pingMedian: pings[Math.floor(pings.length / 2)] });
     })();`,
  )
  const busy = hasGaps ? Number((await p.ipc('test_main_loop_gaps', {})).body) : NaN
  const onDisk = readFileSync(join(p.dataDir, 'measure-big.json')).length
  say(`main loop while the page saves a ${(onDisk / 1e6).toFixed(1)} MB document 20 times (call body ${(saving.bytes / 1e6).toFixed(1)} MB):`)
  say(`  longest gap of a 1 ms GLib timer: ${hasGaps ? ms(busy) : 'n/a'} (idle: ${hasGaps ? ms(quiet) : 'n/a'}); goal under 16 ms`)
  say(`  page's ping of the main loop (unknown command) during the saves: median ${ms(saving.pingMedian)}, longest ${ms(saving.pingMax)}`)
  say(`  one save from the page, median ${ms(median(saving.saveMs))}`)

  // --- 7. commands side by side, and the 2 MB save against its floor ----------------------------
  await p.driver.manage().setTimeouts({ script: 300_000 })
  const side = await p.inPage<SideBySide>(
    `const done = arguments[arguments.length - 1];
     (${SAVE_SCRIPT})('ipc://localhost/write_data_json', 'ipc://localhost/app_version').then(done, (e) => done({ error: String(e) }));`,
  )
  const bareSide = (await runBare(echoDir, 0, SAVE_SCRIPT))?.script as SideBySide | undefined
  const rowsFloor = runBench('bench_documents', 'Rows')
  const floorWrite = rowsFloor?.get('BM_FloorWithFolderSyncRows')?.real_time ?? NaN
  const saveMedian = median(side.saveMs)
  say(`app_version sent one after another while the page saves a ${(side.bytes / 1e6).toFixed(1)} MB document 20 times: ` +
    `${side.pings} calls, median ${ms(side.pingMedian)}, p99 ${ms(side.pingP99)}, longest ${ms(side.pingMax)}; goal p99 ≤ 5 ms`)
  if (bareSide) {
    say(`  the bare window's small POST while it receives the same 2 MB POSTs: ${bareSide.pings} calls, median ${ms(bareSide.pingMedian)}, ` +
      `p99 ${ms(bareSide.pingP99)}; ratio of the p99s ${ratio(side.pingP99, bareSide.pingP99)} (goal ≤ 2×)`)
  }
  say(`  the save seen from the page, median of 20: ${ms(saveMedian)}` +
    (bareSide ? `; the bare window receiving it: ${ms(median(bareSide.saveMs))}; write + fsync + rename + folder fsync of the same bytes ` +
      `(BM_FloorWithFolderSyncRows): ${ms(floorWrite)}; ratio ${ratio(saveMedian, median(bareSide.saveMs) + floorWrite)} (goal ≤ 1.5×)` : ''))
  if (rowsFloor) say(`  write_data_json of the same document alone (BM_WriteDataJsonRows): ${ms(rowsFloor.get('BM_WriteDataJsonRows')?.real_time ?? NaN)}`)

  // --- 6. relay_stream into a page handler ------------------------------------------------------
  const EVENTS = 20000
  const PACED = 400
  server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/event-stream' })
    if (req.url?.includes('paced')) {
      let n = 0
      const tick = () => {
        if (n++ >= PACED) return res.end('data: [DONE]\n\n')
        res.write(`data: {"t":${Date.now()}}\n\n`)
        setTimeout(tick, 2)
      }
      tick()
      return
    }
    const event = `data: {"choices":[{"delta":{"content":"${'字'.repeat(20)}"}}],"pad":"${'x'.repeat(20)}"}\n\n`
    let sent = 0
    const pump = () => {
      while (sent < EVENTS) {
        const chunk = event.repeat(32)
        sent += 32
        if (!res.write(chunk)) return void res.once('drain', pump)
      }
      res.end('data: [DONE]\n\n')
    }
    pump()
  })
  await new Promise<void>((r) => server!.listen(0, '127.0.0.1', r))
  const address = server.address()
  const baseUrl = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}/v1/`
  await startKeyring(p)
  await saveRelayChannel(p, baseUrl, KEY)
  const relay = await p.inPage<{ bulkEvents: number; bulkMs: number; latencies: number[] }>(
    `const done = arguments[arguments.length - 1];
     const original = window.__quillomerDispatch;
     let handler = null;
     window.__quillomerDispatch = (m) => { if (m.type === 'channel' && m.id >= 9000) handler(m.payload); original(m) };
     const stream = (id, path, onData) => new Promise((resolve) => {
       handler = (payload) => { if (payload.type === 'data') onData(payload.data) };
       const args = { requestId: 'measure-' + id, method: 'POST', path, body: { stream: true }, channel: 'relay', onEvent: { __channel: id } };
       fetch('ipc://localhost/relay_stream', { method: 'POST', body: JSON.stringify(args) }).then((r) => r.text()).then(resolve);
     });
     (async () => {
       let bulkEvents = 0;
       const t = performance.now();
       await stream(9001, '/bulk', () => bulkEvents++);
       const bulkMs = performance.now() - t;
       const latencies = [];
       await stream(9002, '/paced', (data) => {
         if (data === '[DONE]') return;
         latencies.push(Date.now() - JSON.parse(data).t);
       });
       done({ bulkEvents, bulkMs, latencies });
     })();`,
  )
  const pageRate = relay.bulkEvents / (relay.bulkMs / 1000)
  const pageLatency = median(relay.latencies)
  say(`relay_stream into a page handler: ${pageRate.toFixed(0)} events/s (${relay.bulkEvents} events), median latency ${ms(pageLatency)} (${relay.latencies.length} paced events; wall clocks, to the millisecond)`)
  const native = runBench('bench_relay_stream', 'RelayStream')
  if (native) {
    const rate = native.get('BM_EventsPerSecond_RelayStream')?.['events/s'] ?? NaN
    const latency = (native.get('BM_LatencyPerEvent_RelayStream')?.median_us ?? NaN) / 1000
    say(`  the native relay alone: ${rate.toFixed(0)} events/s, median latency ${ms(latency)}; page/native rate ${ratio(pageRate, rate)}, latency ${ratio(pageLatency, latency)}`)
  }

  // --- 2. write_data_json against the floor ---------------------------------------------------
  const docs = runBench('bench_documents', 'WriteDataJson|Floor|Serialise')
  if (docs) {
    const t = (name: string) => docs.get(name)?.real_time ?? NaN
    say(`write_data_json 5 MB: ${ms(t('BM_WriteDataJson'))}; write + fsync + rename: ${ms(t('BM_FloorWriteFsyncRename'))}; ratio ${ratio(t('BM_WriteDataJson'), t('BM_FloorWriteFsyncRename'))}` +
      `; with the folder flush: ${ms(t('BM_FloorWithFolderSync'))}; serialising alone ${ms(t('BM_SerialiseOnly'))}`)
  }
  if (process.env.QUILLOMER_MEASURE_OUT) writeFileSync(process.env.QUILLOMER_MEASURE_OUT, lines.join('\n') + '\n')
}, limit(900_000))  // under a load of 50 on the shared machine one run took 410 s

/** CPU time (user + system) of a process tree, in clock ticks. */
function treeTicks(pid: number): number {
  let ticks = 0
  for (const p of processTree(pid)) {
    try {
      const fields = readFileSync(`/proc/${p}/stat`, 'utf8')
      const rest = fields.slice(fields.lastIndexOf(')') + 2).split(' ')
      ticks += Number(rest[11]) + Number(rest[12])
    } catch {
      // ended while we looked
    }
  }
  return ticks
}

/** Share of one core the tree used over `windowMs`, in percent. */
async function idleCpu(pid: number, windowMs: number): Promise<number> {
  const before = treeTicks(pid)
  const t = Date.now()
  await sleep(windowMs)
  return ((treeTicks(pid) - before) / TICKS_PER_SECOND / ((Date.now() - t) / 1000)) * 100
}

// 8. idle: CPU of the program's processes on the home page with the window shown and focused
// (a window manager on the display, as in frame.e2e.ts), then minimised; and its memory after
// every sidebar page was visited once and the home page is back.
test('idle CPU and memory of the program', async () => {
  const SETTLE_MS = 20_000
  const WINDOW_MS = 20_000
  windowManager = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' })
  await sleep(1500)
  program = await startProgram()
  const p = program
  const pid = p.pid()!
  expect((await p.ipc('write_data_json', {
    fileName: 'agreement.json',
    value: { version: 1, accepted: { version: 1, acceptedAt: Date.now(), source: 'bundled' } },
  })).status).toBe(200)
  await p.driver.navigate().refresh()
  await waitForFrame(p.driver)
  await sleep(SETTLE_MS)
  const focused = await p.driver.executeScript<boolean>('return document.hasFocus()')
  const shown = await idleCpu(pid, WINDOW_MS)
  const home = treeMemory(pid)

  await p.driver.executeScript('setTimeout(() => document.querySelector(\'.title-bar [aria-label="最小化"]\').click(), 0); return true')
  await waitFor('the window to be minimised', 10_000, async () =>
    (await p.driver.executeScript<string>('return document.visibilityState')) === 'hidden' ? true : null)
  await sleep(5000)
  const minimised = await idleCpu(pid, WINDOW_MS)
  await p.ipc('app_show', {})
  await p.ipc('window_unminimize', {})
  await waitFor('the window to be shown', 10_000, async () =>
    (await p.driver.executeScript<string>('return document.visibilityState')) === 'visible' ? true : null)

  for (const label of ['生图', '对话', '模板', '历史', '素材', '邻座', '账号']) {
    await p.driver.executeScript(`document.querySelector('nav.sidebar [aria-label="${label}"]').click()`)
    await sleep(3000)
  }
  await p.driver.executeScript(`document.querySelector('nav.sidebar [aria-label="首页"]').click()`)
  await sleep(IDLE_MS)
  const visited = treeMemory(pid)
  const lines = [
    `idle CPU on the home page, window shown and focused (${WINDOW_MS / 1000} s after ${SETTLE_MS / 1000} s; focus ${focused}): ${shown.toFixed(1)} % of one core (goal ≤ 5 %)`,
    `idle CPU minimised: ${minimised.toFixed(1)} % of one core (goal ≤ 1 %)`,
    `memory (PSS) on the home page with a window manager: ${home.total.toFixed(0)} MiB [${home.parts}]`,
    `memory (PSS) after visiting every sidebar page and returning home: ${visited.total.toFixed(0)} MiB [${visited.parts}]`,
    `load average: ${readFileSync('/proc/loadavg', 'utf8').trim()}`,
  ]
  for (const line of lines) console.log(line)
  if (process.env.QUILLOMER_MEASURE_OUT) writeFileSync(process.env.QUILLOMER_MEASURE_OUT + '.idle', lines.join('\n') + '\n')
}, 400_000)
