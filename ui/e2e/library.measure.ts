// Measurement (not an assertion): opening a library folder of 20,000 pictures until the first
// screen of entries is painted, in the list and in the tiles, against the library_open round trip
// of the same folder from the page; and that round trip against its floor: the native listing of
// the same folder (bench_library BM_ListFlatFolder), a bare WebKitGTK window receiving the same
// answer bytes over a custom scheme (tools/bare_webview), and JSON.parse of them.
// The native tools are looked up beside the program (QUILLOMER_MEASURE_TOOLS names another folder).
import { execFileSync, spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { By, until } from 'selenium-webdriver'
import { afterEach, test } from 'vitest'
import { PROGRAM, startProgram, waitForFrame, type Program } from './harness'

const TOOLS = process.env.QUILLOMER_MEASURE_TOOLS ?? dirname(PROGRAM)

let program: Program | null = null
let lib = ''
const scratch: string[] = []
afterEach(async () => {
  await program?.stop()
  program = null
  if (lib) rmSync(lib, { recursive: true, force: true })
  for (const dir of scratch.splice(0)) rmSync(dir, { recursive: true, force: true })
})

/** The median time of BM_ListFlatFolder listing `folder`, in ms, or null without the tool. */
function nativeListing(folder: string): { list: number; serialised: number } | null {
  const path = join(TOOLS, 'bench_library')
  if (!existsSync(path)) return null
  const out = execFileSync(path, ['--benchmark_filter=BM_ListFlatFolder', '--benchmark_format=json', '--benchmark_repetitions=5'], {
    encoding: 'utf8',
    env: { ...process.env, QUILLOMER_BENCH_FLAT_FOLDER: folder },
    maxBuffer: 64 * 1024 * 1024,
    stdio: ['ignore', 'pipe', 'ignore'],
  })
  const ms: Record<string, number> = {}
  for (const b of JSON.parse(out).benchmarks as { run_name: string; aggregate_name?: string; real_time: number }[]) {
    if (b.aggregate_name === 'median') ms[b.run_name] = b.real_time
  }
  return { list: ms.BM_ListFlatFolder ?? NaN, serialised: ms.BM_ListFlatFolderSerialised ?? NaN }
}

/**
 * A bare WebKitGTK window receiving `answer` over its custom scheme, `rounds` times: the time from
 * the request to the whole text, and JSON.parse of the text, each per round. Null without the tool.
 */
async function bareTransfer(answer: string, rounds: number): Promise<{ transfer: number[]; parse: number[] } | null> {
  const path = join(TOOLS, 'quillomer_bare_webview')
  if (!existsSync(path)) return null
  const dir = mkdtempSync(join(tmpdir(), 'quillomer-bare-library-'))
  scratch.push(dir)
  writeFileSync(join(dir, 'index.html'), '<!doctype html><html lang="zh-CN"><head><meta charset="UTF-8"><title>bare</title></head><body></body></html>')
  writeFileSync(join(dir, 'answer.json'), answer)
  writeFileSync(
    join(dir, 'script.js'),
    `async () => {
      const transfer = [], parse = [];
      for (let i = 0; i < ${rounds + 1}; i++) {
        const start = performance.now();
        const text = await fetch('bare://localhost/answer.json').then((r) => r.text());
        const got = performance.now();
        JSON.parse(text);
        if (i > 0) { transfer.push(got - start); parse.push(performance.now() - got); }
      }
      return { transfer, parse };
    }`,
  )
  const home = join(dir, 'home')
  mkdirSync(home)
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache'), XDG_CONFIG_HOME: join(home, 'config'), GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1' }
  const child = spawn(path, [dir, '0', join(dir, 'script.js')], { env, stdio: ['ignore', 'pipe', 'ignore'] })
  let out = ''
  child.stdout!.on('data', (c: Buffer) => (out += c.toString()))
  await new Promise((r) => child.once('exit', r))
  const line = out.trim().split('\n').at(-1)
  return line ? (JSON.parse(line) as { script: { transfer: number[]; parse: number[] } }).script : null
}

// Seven rounds: on a busy machine single frames vary by tens of ms, and three medians did not settle.
const ROUNDS = 7
const FILES = 20_000
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
  'base64',
)
const ACCEPTED = { version: 1, accepted: { version: 1, acceptedAt: 1_700_000_000_000, source: 'bundled' } }

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor(sorted.length / 2)]!
}

test('measure opening a folder of 20,000 files', { timeout: 600_000 }, async () => {
  lib = mkdtempSync(join(tmpdir(), 'quillomer-measure-library-'))
  mkdirSync(join(lib, 'big'))
  mkdirSync(join(lib, 'small'))
  for (let i = 0; i < FILES; i++) writeFileSync(join(lib, 'big', `图片 ${i}.png`), PNG)
  program = await startProgram()
  const p = program
  const d = p.driver
  await p.ipc('write_data_json', { fileName: 'agreement.json', value: ACCEPTED })
  await p.ipc('library_set_root', { path: lib })
  await d.executeScript('window.location.reload()')
  await waitForFrame(d)
  await (await d.wait(until.elementLocated(By.css('nav.sidebar button[aria-label="素材"]')), 20_000)).click()
  await d.wait(until.elementLocated(By.css('[data-tree-relative="big"]')), 20_000)

  // The round trip as the page sees it, and the parse of the answer's bytes (part of the floor:
  // the native listing, the transfer of its bytes and JSON.parse of them).
  const roundTrip: number[] = []
  const parse: number[] = []
  let answer = ''
  for (let i = 0; i < ROUNDS; i++) {
    const one = await d.executeAsyncScript<{ trip: number; parse: number; text: string }>(`
        const [keep, done] = arguments;
        const start = performance.now();
        fetch('ipc://localhost/library_open', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ relative: 'big' }) })
          .then((r) => r.text()).then((text) => {
            const trip = performance.now() - start;
            const s = performance.now();
            JSON.parse(text);
            done({ trip, parse: performance.now() - s, text: keep ? text : '' });
          });`, i === 0)
    roundTrip.push(one.trip)
    parse.push(one.parse)
    if (i === 0) answer = one.text
  }
  const answerBytes = Buffer.byteLength(answer)
  // The floor of the same folder and the same bytes, while the program sits idle.
  const native = nativeListing(join(lib, 'big'))
  const bare = await bareTransfer(answer, ROUNDS)

  const openAndPaint = async (view: string): Promise<number[]> => {
    const out: number[] = []
    await (await d.findElement(By.xpath(`//button[normalize-space()='${view}']`))).click()
    for (let i = 0; i < ROUNDS; i++) {
      await (await d.findElement(By.css('[data-tree-relative="small"]'))).click()
      await d.wait(async () => (await d.findElements(By.css('.library-item'))).length === 0, 60_000)
      out.push(
        await d.executeAsyncScript<number>(`
          const done = arguments[0];
          const start = performance.now();
          document.querySelector('[data-tree-relative="big"]').click();
          const look = () => {
            if (document.querySelectorAll('.library-item').length > 0) requestAnimationFrame(() => done(performance.now() - start));
            else requestAnimationFrame(look);
          };
          look();`),
      )
    }
    return out
  }
  const list = await openAndPaint('列表')
  // Only a screen of rows exists; scrolling to the end draws the last ones.
  await d.wait(async () => (await d.findElements(By.css('.library-item'))).length > 0, 60_000)
  await d.executeScript("const s = document.querySelector('.library-listing'); s.scrollTop = s.scrollHeight")
  await d.wait(until.elementLocated(By.css('.library-item[data-relative="big/图片 9999.png"]')), 60_000)
  const drawn = await d.executeScript<number>("return document.querySelectorAll('.library-item').length")
  if (drawn > 500) throw new Error(`${drawn} rows drawn for one screen`)
  const tiles = await openAndPaint('缩略图')
  // The page's frame interval at rest: the first screen is counted at the frame after the one
  // that drew it, so at least one interval lies between the parsed answer and that count.
  const rest = await d.executeAsyncScript<number[]>(`
    const done = arguments[0];
    const starts = [];
    const tick = (t) => { starts.push(t); if (starts.length < 61) requestAnimationFrame(tick); else done(starts.slice(1).map((s, i) => s - starts[i])); };
    requestAnimationFrame(tick);`)
  const line = (name: string, v: number[]) =>
    `${name}: median ${median(v).toFixed(1)} ms, min ${Math.min(...v).toFixed(1)} ms, max ${Math.max(...v).toFixed(1)} ms`
  const lines = [
    `library, ${FILES} files, ${ROUNDS} rounds`,
    `  ${line('library_open round trip', roundTrip)} (${answerBytes} bytes)`,
    `  ${line('JSON.parse of the answer', parse)}`,
  ]
  if (native && bare) {
    const floor = native.list + median(bare.transfer) + median(bare.parse)
    lines.push(
      `  floor: BM_ListFlatFolder ${native.list.toFixed(1)} ms (serialised ${native.serialised.toFixed(1)} ms) + ${line('bare window transfer', bare.transfer)} + JSON.parse there ${median(bare.parse).toFixed(1)} ms = ${floor.toFixed(1)} ms`,
      `  ratio round trip/floor ${(median(roundTrip) / floor).toFixed(2)}`,
    )
  } else lines.push(`  floor: not measured (${native ? '' : 'bench_library '}${bare ? '' : 'quillomer_bare_webview '}missing in ${TOOLS})`)
  lines.push(
    `  ${line('open to first screen, list', list)}`,
    `  ${line('open to first screen, tiles', tiles)}`,
    `  ratio list/round trip ${(median(list) / median(roundTrip)).toFixed(2)}, tiles/round trip ${(median(tiles) / median(roundTrip)).toFixed(2)}`,
    `  after the round trip and JSON.parse: list ${(median(list) - median(roundTrip) - median(parse)).toFixed(1)} ms, tiles ${(median(tiles) - median(roundTrip) - median(parse)).toFixed(1)} ms; frame interval at rest: median ${median(rest).toFixed(1)} ms`,
  )
  console.log(lines.join('\n'))
})
