// The history page and the image editor in the real program: three results in the history, one
// opened from its detail in the editor, annotated, cropped square and saved to the shelf, to a
// chosen file and over the original; a .jpg holding a transparent PNG comes back as a JPEG with
// white corners; a .webp comes back as a WebP; unsaved changes are asked about. A screenshot of
// the editor is kept.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { By, Key, until, type WebDriver, type WebElement } from 'selenium-webdriver'
import { afterEach, expect, test } from 'vitest'
import { REPO, Waiting, startProgram, waitFor, waitForFrame, type Program, screenshot } from './harness'

let program: Program | null = null
const cleanups: (() => void)[] = []
afterEach(async () => {
  await program?.stop()
  program = null
  for (const cleanup of cleanups.splice(0)) cleanup()
})

const ACCEPTED = { version: 1, accepted: { version: 1, acceptedAt: 1_700_000_000_000, source: 'bundled' } }
const ARTIFACTS = join(REPO, 'build', 'e2e-artifacts')

/** Width and height from a PNG's header. */
function pngSize(bytes: Buffer): [number, number] {
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)]
}

async function clickText(d: WebDriver, text: string, scope = ''): Promise<void> {
  const el = await d.wait(until.elementLocated(By.xpath(`${scope}//button[normalize-space()='${text}']`)), 20_000)
  await d.wait(until.elementIsEnabled(el), 20_000)
  // A success toast may still lie over it for a moment.
  await waitFor(`${text} to be free`, 10_000, async () =>
    (await d.executeScript<boolean>(
      'const b = arguments[0]; const r = b.getBoundingClientRect(); const e = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2); return !!e && b.contains(e)',
      el,
    ))
      ? true
      : null,
  )
  await el.click()
}

async function dragOn(d: WebDriver, el: WebElement, from: [number, number], to: [number, number]): Promise<void> {
  let a = d.actions({ async: true }).move({ origin: el, x: from[0], y: from[1] }).press()
  for (let i = 1; i <= 6; i++) {
    a = a.move({ origin: el, x: Math.round(from[0] + ((to[0] - from[0]) * i) / 6), y: Math.round(from[1] + ((to[1] - from[1]) * i) / 6), duration: 20 })
  }
  await a.release().perform()
}

async function openEditorFromRow(d: WebDriver, id: string): Promise<WebElement> {
  await (await d.wait(until.elementLocated(By.css(`.history-row[data-history-id="${id}"]`)), 20_000)).click()
  await clickText(d, '编辑')
  await d.wait(until.elementLocated(By.css('.image-editor .upper-canvas')), 20_000)
  await d.wait(until.elementLocated(By.xpath("//button[normalize-space()='保存' and not(@disabled)]")), 20_000)
  return d.findElement(By.css('.image-editor .upper-canvas'))
}

async function closeDetail(d: WebDriver): Promise<void> {
  await d.actions({ async: true }).sendKeys(Key.ESCAPE).perform()
  // Counted in the page: an overlay leaving mid-query would make a WebDriver handle stale.
  await d.wait(async () => d.executeScript<boolean>('return document.querySelectorAll(".overlay-root").length === 0'), 10_000)
}

async function save(d: WebDriver, item: string): Promise<void> {
  await clickText(d, '保存', "//div[contains(@class,'image-editor-save')]")
  await d.wait(until.elementLocated(By.css('.image-editor-menu')), 10_000)
  await clickText(d, item, "//div[contains(@class,'image-editor-menu')]")
}

test('history rows open in the editor, which annotates, crops and saves three ways', async () => {
  const out = mkdtempSync(join(tmpdir(), 'quillomer-e2e-editor-'))
  cleanups.push(() => rmSync(out, { recursive: true, force: true }))
  const chosen = join(out, 'chosen.png')
  program = await startProgram({ env: { QUILLOMER_TEST_DIALOG_ANSWER: JSON.stringify(chosen) } })
  const p = program
  const d = p.driver
  await p.ipc('write_data_json', { fileName: 'agreement.json', value: ACCEPTED })

  // Two pictures made in the page: an opaque 240 × 120 PNG, and a PNG with transparent corners
  // saved under a .jpg name; each with a history entry.
  const seeded = await d.executeAsyncScript<string[]>(`
    const done = arguments[0];
    const make = (w, h, transparentCorners) => {
      const c = document.createElement('canvas'); c.width = w; c.height = h;
      const g = c.getContext('2d');
      if (transparentCorners) { g.fillStyle = '#336699'; g.beginPath(); g.arc(w / 2, h / 2, Math.min(w, h) / 2 - 4, 0, Math.PI * 2); g.fill(); }
      else { g.fillStyle = '#336699'; g.fillRect(0, 0, w, h); }
      return c.toDataURL('image/png').split(',')[1];
    };
    const call = (name, body) => fetch('ipc://localhost/' + name, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }).then((r) => r.json());
    (async () => {
      const a = await call('save_local_file', { suggestedName: 'wide.png', contentsBase64: make(240, 120, false), subdirectory: 'outputs' });
      const b = await call('save_local_file', { suggestedName: 'round.jpg', contentsBase64: make(160, 160, true), subdirectory: 'outputs' });
      const webp = await call('encode_webp', { pngBase64: make(200, 100, false), quality: 90 });
      const c = await call('save_local_file', { suggestedName: 'photo.webp', contentsBase64: webp, subdirectory: 'outputs' });
      await call('append_history', { entry: { id: 'h-webp', kind: 'image', title: 'WebP 图', createdAt: 1699999999000, resultText: null, resultPath: c, source: 'studio' } });
      await call('append_history', { entry: { id: 'h-jpg', kind: 'image', title: '圆图', createdAt: 1700000000000, resultText: null, resultPath: b, source: 'studio' } });
      await call('append_history', { entry: { id: 'h-png', kind: 'image', title: '宽图', createdAt: 1700000001000, resultText: '一张宽图', resultPath: a, source: 'grid' } });
      done([a, b, c]);
    })();`)
  const [widePath, roundPath, webpPath] = seeded as [string, string, string]
  const before = readFileSync(widePath)
  expect(pngSize(before)).toEqual([240, 120])

  await d.executeScript('window.location.reload()')
  await waitForFrame(d)
  // The chat page first: its styles stay in the document, and must not recolour other pages' buttons.
  await (await d.wait(until.elementLocated(By.css('nav.sidebar button[aria-label="对话"]')), 20_000)).click()
  await d.wait(until.elementLocated(By.css('.chat-page')), 20_000)
  await (await d.wait(until.elementLocated(By.css('nav.sidebar button[aria-label="历史"]')), 20_000)).click()

  // A toast caused in the lightbox ("复制" answers with one) shows above the lightbox.
  await (await d.wait(until.elementLocated(By.css('.history-row[data-history-id="h-png"]')), 20_000)).click()
  await (await d.wait(until.elementLocated(By.css('.detail-image')), 20_000)).click()
  await (await d.wait(until.elementLocated(By.css('.lightbox [aria-label="复制"]')), 20_000)).click()
  const toastOnTop = await waitFor('a toast', 10_000, async () => {
    const seen = await d.executeScript<string>(`
      const t = document.querySelector('[data-sonner-toast]')
      if (!t) return 'no toast'
      // Stacking, not the fade: on a starved machine the toast's whole life can pass before its
      // fade-in has painted a frame, and a fading toast hit-tests like a shown one.
      if (t.dataset.mounted !== 'true') return 'toast mounting: ' + t.textContent
      // The lightbox that took the click is still open under the toast (other pages keep closed
      // ones of their own).
      if (!document.querySelector('.lightbox [aria-label="复制"]')) return 'the lightbox closed'
      const r = t.getBoundingClientRect()
      if (r.width === 0) return 'toast without a box'
      // A toast takes no clicks: for the hit test of its stacking it takes them for a moment.
      const before = t.style.pointerEvents
      t.style.pointerEvents = 'auto'
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
      t.style.pointerEvents = before
      return t.contains(hit) ? 'on top' : 'under ' + (hit ? hit.className : 'nothing')`)
    return seen === 'on top' ? true : new Waiting(seen)
  })
  expect(toastOnTop).toBe(true)
  await screenshot(d, 'lightbox-toast.png')
  await d.actions({ async: true }).sendKeys(Key.ESCAPE).perform()
  await d.wait(async () => d.executeScript<boolean>('return !document.querySelector(".lightbox")'), 10_000)
  await closeDetail(d)

  // Draw a rectangle and an arrow, then crop 1:1.
  let surface = await openEditorFromRow(d, 'h-png')
  await clickText(d, '方形')
  await dragOn(d, surface, [-150, -60], [-40, 20])
  await clickText(d, '箭头')
  await dragOn(d, surface, [20, 40], [140, -40])
  await clickText(d, '裁剪')
  await clickText(d, '1:1')
  // The dimming around the crop covers the picture only, never the editor's buttons.
  expect(
    await d.executeScript<boolean>(`
      const shade = document.querySelector('.image-editor-shade'), surface = document.querySelector('.image-editor-surface')
      const a = shade.getBoundingClientRect(), b = surface.getBoundingClientRect()
      return getComputedStyle(shade).overflow === 'hidden' && a.left === b.left && a.top === b.top && a.width === b.width && a.height === b.height
        && getComputedStyle(document.querySelector('.image-editor-crop')).boxShadow === 'none'`),
  ).toBe(true)
  mkdirSync(ARTIFACTS, { recursive: true })
  await screenshot(d, 'image-editor.png')
  await clickText(d, '完成')
  expect(await d.findElement(By.css('.image-editor-export')).getText()).toBe('导出 120 × 120')

  // To the shelf: an item in shelf.json and a file in shelf/.
  await save(d, '另存到中转站')
  const shelfDir = join(p.dataDir, 'shelf')
  await waitFor('the shelf copy', 10_000, async () => (existsSync(shelfDir) && readdirSync(shelfDir).length === 1 ? true : null))
  await waitFor('shelf.json', 10_000, async () => {
    const file = join(p.dataDir, 'shelf.json')
    if (!existsSync(file)) return null
    const items = JSON.parse(readFileSync(file, 'utf8')).slots[0].items
    return items.length === 1 ? items : null
  }).then((items) => {
    expect(items[0]).toMatchObject({ kind: 'image', mimeType: 'image/png', width: 120, height: 120 })
    expect(items[0].name).toMatch(/^wide-编辑-\d{8}-\d{6}\.png$/)
  })
  expect(pngSize(readFileSync(join(shelfDir, readdirSync(shelfDir)[0]!)))).toEqual([120, 120])

  // To a chosen file.
  await save(d, '另存到本机…')
  await waitFor('the chosen file', 10_000, async () => (existsSync(chosen) ? true : null))
  expect(pngSize(readFileSync(chosen))).toEqual([120, 120])

  // Over the original: square, other pixels, and the row's thumbnail reloads.
  await save(d, '覆盖原图')
  await d.wait(async () => d.executeScript<boolean>('return !document.querySelector(".image-editor")'), 10_000)
  const after = readFileSync(widePath)
  expect(pngSize(after)).toEqual([120, 120])
  expect(after.equals(before)).toBe(false)
  await waitFor('the thumbnail to reload', 10_000, async () =>
    (await d.executeScript<string>(`return document.querySelector('.history-row[data-history-id="h-png"] img').src`)).includes('v=1') ? true : null,
  )

  // The .jpg holding a transparent PNG comes back as a JPEG with white corners.
  await closeDetail(d)
  surface = await openEditorFromRow(d, 'h-jpg')
  await save(d, '覆盖原图')
  await d.wait(async () => d.executeScript<boolean>('return !document.querySelector(".image-editor")'), 10_000)
  const jpeg = readFileSync(roundPath)
  expect([jpeg[0], jpeg[1]]).toEqual([0xff, 0xd8])
  const corner = await d.executeAsyncScript<number[]>(`
    const [path, done] = arguments;
    const img = new Image();
    img.crossOrigin = 'anonymous';
    img.onload = () => {
      try { const c = document.createElement('canvas'); c.width = img.width; c.height = img.height; const g = c.getContext('2d'); g.drawImage(img, 0, 0); done([...g.getImageData(1, 1, 1, 1).data]); }
      catch (e) { done([String(e)]); }
    };
    img.onerror = () => done([]);
    img.src = 'asset://localhost/' + encodeURIComponent(path) + '?check=1';`, roundPath)
  expect(corner.slice(0, 3).every((v) => v > 240)).toBe(true)

  // A WebP, which the web view cannot encode, is saved over as a WebP of the annotated picture.
  await closeDetail(d)
  const webpBefore = readFileSync(webpPath)
  surface = await openEditorFromRow(d, 'h-webp')
  await clickText(d, '方形')
  await dragOn(d, surface, [-60, -20], [60, 20])
  await save(d, '覆盖原图')
  await d.wait(async () => d.executeScript<boolean>('return !document.querySelector(".image-editor")'), 10_000)
  const webpAfter = readFileSync(webpPath)
  expect([webpAfter.subarray(0, 4).toString('latin1'), webpAfter.subarray(8, 12).toString('latin1')]).toEqual(['RIFF', 'WEBP'])
  expect(webpAfter.equals(webpBefore)).toBe(false)
  const decoded = await d.executeAsyncScript<number[]>(`
    const [path, done] = arguments;
    const img = new Image();
    img.onload = () => done([img.naturalWidth, img.naturalHeight]);
    img.onerror = () => done([]);
    img.src = 'asset://localhost/' + encodeURIComponent(path) + '?check=1';`, webpPath)
  expect(decoded).toEqual([200, 100])

  // Unsaved changes are asked about.
  await closeDetail(d)
  surface = await openEditorFromRow(d, 'h-jpg')
  await d.executeScript('window.__editorErrors = []; window.addEventListener("error", (e) => window.__editorErrors.push(String(e.message)))')
  await clickText(d, '文字')
  await d.actions({ async: true }).move({ origin: surface, x: -40, y: 0 }).click().perform()
  // Typing goes to the new text box only once it edits (its hidden field has the focus); the erase
  // below must find text there, or closing has nothing to ask about.
  const focused = 'const a = document.activeElement; return a && a.dataset.fabric === "textarea" ? { value: a.value } : { other: a ? a.tagName + "." + a.className : "none" }'
  const textBox = async (want: string) => {
    const seen = await d.executeScript<{ value?: string; other?: string }>(focused)
    if (seen.value === want) return true
    return new Waiting(seen.other !== undefined ? `focus on ${seen.other}` : `text box holds ${JSON.stringify(seen.value)}`)
  }
  await waitFor('the new text box to take typing', 20_000, () => textBox(''))
  await d.actions({ async: true }).sendKeys('你好').perform()
  await waitFor('the typed text in the text box', 20_000, () => textBox('你好'))
  await clickText(d, '擦除')
  await dragOn(d, surface, [-60, 5], [60, 5])
  await d.actions({ async: true }).sendKeys('!').perform()
  expect(await d.executeScript('return window.__editorErrors')).toEqual([])
  await clickText(d, '关闭', "//header[contains(@class,'image-editor-head')]")
  const ask = await d.wait(until.elementLocated(By.css('[role="alertdialog"]')), 10_000)
  expect(await ask.getText()).toContain('放弃这次编辑？')
  // The filled red confirm button reads as white on red.
  const confirm = await ask.findElement(By.xpath(".//button[normalize-space()='放弃']"))
  expect(await d.executeScript<string[]>('const s = getComputedStyle(arguments[0]); return [s.color, s.backgroundColor]', confirm)).toEqual([
    'rgb(255, 255, 255)',
    expect.not.stringMatching(/^rgba?\(255, 255, 255/),
  ])
  await clickText(d, '放弃')
  await d.wait(async () => d.executeScript<boolean>('return !document.querySelector(".image-editor")'), 10_000)
})
