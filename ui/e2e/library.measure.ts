// Measurement (not an assertion): opening a library folder of 20,000 pictures until the first
// screen of entries is painted, in the list and in the tiles, against the library_open round trip
// of the same folder from the page.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { By, until } from 'selenium-webdriver'
import { afterEach, test } from 'vitest'
import { startProgram, waitFor, waitForFrame, type Program } from './harness'

let program: Program | null = null
let lib = ''
afterEach(async () => {
  await program?.stop()
  program = null
  if (lib) rmSync(lib, { recursive: true, force: true })
})

const ROUNDS = 3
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
  let answerBytes = 0
  for (let i = 0; i < ROUNDS; i++) {
    const one = await d.executeAsyncScript<{ trip: number; parse: number; bytes: number }>(`
        const done = arguments[0];
        const start = performance.now();
        fetch('ipc://localhost/library_open', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ relative: 'big' }) })
          .then((r) => r.text()).then((text) => {
            const trip = performance.now() - start;
            const s = performance.now();
            JSON.parse(text);
            done({ trip, parse: performance.now() - s, bytes: text.length });
          });`)
    roundTrip.push(one.trip)
    parse.push(one.parse)
    answerBytes = one.bytes
  }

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
  const line = (name: string, v: number[]) =>
    `${name}: median ${median(v).toFixed(1)} ms, min ${Math.min(...v).toFixed(1)} ms, max ${Math.max(...v).toFixed(1)} ms`
  console.log(
    `library, ${FILES} files, ${ROUNDS} rounds\n  ${line('library_open round trip', roundTrip)} (${answerBytes} characters)\n  ${line('JSON.parse of the answer', parse)}\n  ${line('open to first screen, list', list)}\n  ${line('open to first screen, tiles', tiles)}\n` +
      `  ratio list/round trip ${(median(list) / median(roundTrip)).toFixed(2)}, tiles/round trip ${(median(tiles) / median(roundTrip)).toFixed(2)}`,
  )
})
