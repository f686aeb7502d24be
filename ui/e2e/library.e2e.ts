// The material library in the real program: a root the user picks becomes part of what the page
// may load, and stays so until the program ends; nothing outside the roots loads.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { By, until, type WebDriver } from 'selenium-webdriver'
import { afterEach, expect, test } from 'vitest'
import { REPO, clickFree, startProgram, waitFor, waitForFrame, type Program, screenshot } from './harness'

let program: Program | null = null
const cleanups: (() => void)[] = []
afterEach(async () => {
  await program?.stop()
  program = null
  for (const cleanup of cleanups.splice(0)) cleanup()
})

const PNG_BASE64 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=='
const assetUrl = (path: string) => 'asset://localhost/' + encodeURIComponent(path)

test('a library root serves its files through the asset scheme, and an old root keeps serving', async () => {
  program = await startProgram()
  const p = program
  const first = join(p.root, 'first')
  const second = join(p.root, 'second')
  const outside = join(p.root, 'outside')
  for (const dir of [first, second, outside]) mkdirSync(dir)
  writeFileSync(join(second, 'b.png'), Buffer.from(PNG_BASE64, 'base64'))
  writeFileSync(join(outside, 'c.png'), Buffer.from(PNG_BASE64, 'base64'))

  const call = async (name: string, body: unknown) => {
    const r = await p.ipc(name, body)
    expect(r.status, r.body).toBe(200)
    return JSON.parse(r.body)
  }
  const load = (urls: string[]) =>
    p.inPage<string[]>(
      `const [urls, done] = arguments;
       Promise.all(urls.map((url) => new Promise((resolve) => {
         const img = new Image();
         img.onload = () => resolve('loaded');
         img.onerror = () => resolve('refused');
         img.src = url;
       }))).then(done)`,
      urls,
    )

  // Before any root, the library's files are not the page's.
  expect(await load([assetUrl(join(second, 'b.png'))])).toEqual(['refused'])

  const status = await call('library_set_root', { path: first })
  expect(status).toMatchObject({ root: first, configured: true, missing: false, custom: true })
  const entry = await call('library_import', { relative: '', fileName: 'a.png', bytesBase64: PNG_BASE64, srcPath: null })
  expect(entry).toMatchObject({ name: 'a.png', relative: 'a.png', kind: 'image', path: join(first, 'a.png') })
  expect(await load([assetUrl(entry.path)])).toEqual(['loaded'])

  await call('library_set_root', { path: second })
  expect(await load([assetUrl(join(second, 'b.png')), assetUrl(entry.path), assetUrl(join(outside, 'c.png'))])).toEqual([
    'loaded',
    'loaded',
    'refused',
  ])
})

const ACCEPTED = { version: 1, accepted: { version: 1, acceptedAt: 1_700_000_000_000, source: 'bundled' } }
const ARTIFACTS = join(REPO, 'build', 'e2e-artifacts')

// Found afresh until it takes the click: the tree and the lists redraw as listings and searches
// answer, replacing the element a finder had a moment before.
async function click(d: WebDriver, css: string): Promise<void> {
  await clickFree(d, () => d.findElement(By.css(css)))
}

async function clickText(d: WebDriver, text: string): Promise<void> {
  const el = await d.wait(until.elementLocated(By.xpath(`//button[normalize-space()='${text}']`)), 20_000)
  await d.wait(until.elementIsEnabled(el), 20_000)
  await el.click()
}

/** Native drags cannot be driven: the page gets drag events that share one DataTransfer. */
const DRAG = `
  const [from, to, shift, done] = arguments;
  const dt = new DataTransfer();
  const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt, shiftKey: shift, clientX: 0, clientY: to.getBoundingClientRect().top + 10 }));
  fire(from, 'dragstart');
  setTimeout(() => {
    fire(to, 'dragenter'); fire(to, 'dragover'); fire(to, 'drop');
    fire(from, 'dragend');
    done(true);
  }, 300);`

test('the library page: set a root, browse, search, star, import, and carry a file to the shelf and back', async () => {
  const lib = mkdtempSync(join(tmpdir(), 'quillomer-e2e-library-'))
  cleanups.push(() => rmSync(lib, { recursive: true, force: true }))
  program = await startProgram({ env: { QUILLOMER_TEST_DIALOG_ANSWER: JSON.stringify(lib) } })
  const p = program
  const d = p.driver
  mkdirSync(join(lib, 'sub', 'inner'), { recursive: true })
  mkdirSync(join(lib, 'deep'), { recursive: true })
  const png = Buffer.from(PNG_BASE64, 'base64')
  writeFileSync(join(lib, 'deep', 'target.png'), png)
  writeFileSync(join(lib, 'sub', 'here.txt'), 'here')
  await p.ipc('write_data_json', { fileName: 'agreement.json', value: ACCEPTED })
  await d.executeScript('window.location.reload()')
  await waitForFrame(d)
  await click(d, 'nav.sidebar button[aria-label="素材"]')

  // 1. The setup screen's 配置位置 takes the picked folder.
  await clickText(d, '配置位置')
  await d.wait(until.elementLocated(By.css('[data-tree-relative="sub"]')), 20_000)

  // 2. A sub-folder from the tree.
  await click(d, '[data-tree-relative="sub"]')
  await d.wait(until.elementLocated(By.css('.library-item[data-relative="sub/here.txt"]')), 20_000)

  // 3. A name found under 其他位置.
  await d.executeScript('window.dispatchEvent(new KeyboardEvent("keydown", { key: "f", ctrlKey: true }))')
  const search = await d.wait(until.elementLocated(By.css('.library-search input')), 10_000)
  await search.sendKeys('target')
  await d.wait(until.elementLocated(By.css('.library-items:nth-of-type(2) .library-item[data-relative="deep/target.png"], .library-item[data-relative="deep/target.png"]')), 10_000)
  expect(await d.executeScript<string>('return document.querySelectorAll(".library-block-title")[1].textContent')).toContain('其他位置')

  // 4. Starred, then found under 只看收藏.
  // The search runs as each letter is typed, so an earlier answer's row may still be replaced.
  await click(d, '.library-item[data-relative="deep/target.png"] .library-item-star')
  await waitFor('the favourite', 10_000, async () => (readFileSync(join(p.dataDir, 'library.json'), 'utf8').includes('deep/target.png') ? true : null))
  await d.executeScript('document.querySelector(".library-search input").dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))')
  await clickText(d, '只看收藏')
  await d.wait(until.elementLocated(By.css('.library-item[data-relative="deep/target.png"] .library-item-star.is-on')), 10_000)
  await clickText(d, '只看收藏')

  // 5. A dropped file is imported into the open folder.
  await d.executeAsyncScript(`
    const done = arguments[0];
    const dt = new DataTransfer();
    dt.items.add(new File(['dropped text'], 'dropped.txt', { type: 'text/plain' }));
    const main = document.querySelector('[data-testid="library-main"]');
    main.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
    done(true);`)
  await d.wait(until.elementLocated(By.css('.library-item[data-relative="sub/dropped.txt"]')), 10_000)
  expect(readFileSync(join(lib, 'sub', 'dropped.txt'), 'utf8')).toBe('dropped text')

  // 6. A tile dragged onto the shelf: a card, and a copy in the data directory's shelf/.
  await clickText(d, '缩略图')
  await click(d, '[data-tree-relative="deep"]')
  const tile = await d.wait(until.elementLocated(By.css('.library-items.is-grid .library-item[data-relative="deep/target.png"]')), 10_000)
  const shelf = await d.findElement(By.css('[data-testid="shelf-panel"]'))
  await d.executeAsyncScript(DRAG, tile, shelf, false)
  const card = await d.wait(until.elementLocated(By.css('.shelf-card[data-item-id]')), 10_000)
  const shelfDir = join(p.dataDir, 'shelf')
  await waitFor('the shelf copy', 10_000, async () => (existsSync(shelfDir) && readdirSync(shelfDir).length === 1 ? true : null))
  const [copy] = readdirSync(shelfDir)
  expect(readFileSync(join(shelfDir, copy!))).toEqual(png)
  expect(existsSync(join(lib, 'deep', 'target.png'))).toBe(true)

  // Screenshot: tiles with the shelf open.
  await d.executeScript('document.querySelector("[data-testid=shelf-panel]").dispatchEvent(new MouseEvent("mouseenter"))')
  mkdirSync(ARTIFACTS, { recursive: true })
  await screenshot(d, 'library-tiles-shelf.png')

  // 7. Shift-dragged into a library folder: the card goes, the library has a whole copy.
  const inner = await d.findElement(By.css('[data-tree-relative="sub"]'))
  await d.executeAsyncScript(DRAG, card, inner, true)
  await waitFor('the card to go', 10_000, async () => ((await d.findElements(By.css('.shelf-card[data-item-id]'))).length === 0 ? true : null))
  await waitFor('the shelf copy to go', 10_000, async () => (readdirSync(shelfDir).length === 0 ? true : null))
  expect(readFileSync(join(lib, 'sub', copy!))).toEqual(png)
})
