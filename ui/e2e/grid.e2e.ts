// The grid page in the real program against the fake vendor program: a row of a text cell and an
// image cell is built and run, its lamps follow the run, the picture lands in the output cell, the
// row's history and the history of results, and is downloaded into a folder; a running row is
// cancelled; reordered rows keep their order across a restart; with a text cell focused, one real
// click on another cell's 配置模块 opens it. A screenshot of the page with the finished row is kept
// in build/e2e-artifacts/.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { By, Key, Origin, until, type WebDriver, type WebElement } from 'selenium-webdriver'
import { afterEach, expect, test } from 'vitest'
import { REPO, openGenerate, startProgram, waitFor, waitForFrame, writeDocs, type Program, screenshot } from './harness'
import { saveRelayChannel, startFakeVendor, type FakeVendorProcess } from './ai/fakeVendor'
import { centreOf, click, programWindow, xdotool } from './realInput'
import { startKeyring, startKeyringOnBus } from './ai/keyring'

const ARTIFACTS = join(REPO, 'build', 'e2e-artifacts')
const PNG_B64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=='
const IMAGE_MODEL = {
  id: 'gpt-image-2',
  vendor: 'gpt',
  vendorLabel: 'OpenAI',
  mode: 'image',
  providerKind: 'openai-image',
  label: 'GPT Image 2',
}

let program: Program | null = null
let vendor: FakeVendorProcess | null = null
const cleanups: (() => void)[] = []

afterEach(async () => {
  await program?.stop()
  program = null
  await vendor?.stop()
  vendor = null
  for (const cleanup of cleanups.splice(0)) cleanup()
})

function readDoc(p: Program, name: string): unknown {
  const file = join(p.dataDir, name)
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null
}

const ACCEPTED = { version: 1, accepted: { version: 1, acceptedAt: 1_700_000_000_000, source: 'bundled' } }

/** Reloads the page and opens the grid of the generate page. */
async function openGrid(p: Program): Promise<void> {
  const d = p.driver
  await d.navigate().refresh()
  await waitForFrame(d)
  await openGenerate(d, 'grid')
  await d.wait(until.elementLocated(By.css('.grid-workbench [data-row-id]')), 20_000)
}

function rowCss(id: string, rest = ''): string {
  return `[data-row-id="${id}"] ${rest}`.trim()
}

async function rowIds(d: WebDriver): Promise<string[]> {
  return d.executeScript<string[]>('return [...document.querySelectorAll(".grid-workbench [data-row-id]")].map((r) => r.dataset.rowId)')
}

async function clickText(d: WebDriver, scope: string, text: string): Promise<void> {
  const button = await d.wait(until.elementLocated(By.xpath(`${scope}//button[normalize-space()='${text}']`)), 20_000)
  await d.wait(until.elementIsEnabled(button), 20_000)
  await button.click()
}

/** Configures a cell through its module picker. */
async function configure(d: WebDriver, rowId: string, cellIndex: number, label: string): Promise<void> {
  await d.findElement(By.css(rowCss(rowId, `[data-cell-index="${cellIndex}"] .cell-configure`))).click()
  await clickText(d, "//div[contains(@class,'overlay-root')]", label)
  await d.wait(async () => (await d.findElements(By.css('.overlay-root'))).length === 0, 10_000)
}

async function lamp(d: WebDriver, rowId: string, cellIndex: number): Promise<{ tone: string; label: string }> {
  const el = await d.findElement(By.css(rowCss(rowId, `[data-cell-index="${cellIndex}"] .cell-lamp`)))
  const classes = ((await el.getAttribute('class')) ?? '').split(/\s+/)
  return { tone: classes.find((c) => c.startsWith('is-'))?.slice(3) ?? '', label: (await el.getAttribute('aria-label')) ?? '' }
}

async function runText(d: WebDriver, rowId: string): Promise<string> {
  return d.findElement(By.css(rowCss(rowId, '.row-run'))).getText()
}


/** Drags an element by small pointer steps (the row list reorders on pointer moves). */
async function dragBy(d: WebDriver, handle: WebElement, dx: number, dy: number): Promise<void> {
  const steps = 12
  let actions = d.actions({ async: true }).move({ origin: handle }).press()
  for (let i = 1; i <= steps; i++) {
    actions = actions.move({ origin: Origin.POINTER, x: Math.round(dx / steps), y: Math.round(dy / steps), duration: 30 })
  }
  await actions.pause(200).release().perform()
}

test('a row of a text cell and an image cell runs, is cancelled, downloads its picture and keeps its place', async () => {
  vendor = await startFakeVendor()
  const downloads = mkdtempSync(join(tmpdir(), 'quillomer-grid-downloads-'))
  cleanups.push(() => rmSync(downloads, { recursive: true, force: true }))
  program = await startProgram({ env: { QUILLOMER_TEST_DIALOG_ANSWER: JSON.stringify(downloads) } })
  let p = program
  const d = p.driver
  await startKeyring(p)
  await saveRelayChannel(p, vendor.baseUrl)
  await writeDocs(p, {
    'agreement.json': ACCEPTED,
    'account.json': { version: 1, nickname: '', email: 'grid@example.cn', emailVerifiedAt: 1_700_000_000_000 },
    'models.prefs.json': { version: 2, models: [IMAGE_MODEL] },
  })
  await openGrid(p)

  // The first visit finds one group with one empty row.
  const [rowId] = await rowIds(d)
  expect(rowId).toBeTruthy()
  const groupName = await d.findElement(By.css('.group-name'))
  expect(await groupName.getAttribute('value')).toBe('默认分组')

  // Build the row: a text cell, then an image generation cell (its output cell follows by itself).
  await configure(d, rowId!, 1, '单条文本')
  // The engine paints overlay scroll bars above everything: while a dialog of the row is open, the
  // track keeps its place and shows no bar across the dialog.
  const trackOverflow = () =>
    d.executeScript<string>('return getComputedStyle(document.querySelector(arguments[0])).overflowX', rowCss(rowId!, '.row-track-scroll'))
  await d.findElement(By.css(rowCss(rowId!, '[data-cell-index="5"] .cell-configure'))).click()
  await d.wait(until.elementLocated(By.css('.overlay-root')), 10_000)
  expect(await trackOverflow()).toBe('hidden')
  await d.actions({ async: true }).sendKeys(Key.ESCAPE).perform()
  await d.wait(async () => (await d.findElements(By.css('.overlay-root'))).length === 0, 10_000)
  expect(await trackOverflow()).toBe('auto')
  await d.findElement(By.css(rowCss(rowId!, '[data-cell-index="1"] textarea'))).sendKeys('一只橘猫趴在窗台上')
  await configure(d, rowId!, 2, '生成图片')
  expect(await d.findElement(By.css(rowCss(rowId!, '[data-cell-index="3"]'))).getAttribute('data-module')).toBe('output-image')
  const name = await d.findElement(By.css(rowCss(rowId!, '.row-name')))
  await name.clear()
  await name.sendKeys('橘猫')
  expect(await lamp(d, rowId!, 2)).toEqual({ tone: 'idle', label: '格子状态' })

  // Run it; the vendor answers after a moment, so the lamps can be seen while it runs.
  const answer = JSON.stringify({ created: 1, data: [{ b64_json: PNG_B64 }] })
  await vendor.next({ path: '/v1/images/generations', sse: [answer], delayMs: 2500 })
  await d.findElement(By.css(rowCss(rowId!, '.row-run'))).click()
  await waitFor('the running lamp', 10_000, async () => ((await lamp(d, rowId!, 2)).tone === 'running' ? true : null))
  expect(await runText(d, rowId!)).toBe('生成中...')
  expect(await lamp(d, rowId!, 1)).toEqual({ tone: 'ready', label: '输入已就绪' })
  expect(await lamp(d, rowId!, 3)).toEqual({ tone: 'running', label: '正在生成' })
  expect(await d.findElement(By.css(rowCss(rowId!, '[data-cell-index="2"] .cell-veil'))).getText()).toBe('生成中...')

  await waitFor('the finished row', 20_000, async () => ((await runText(d, rowId!)) === '生成' ? true : null))
  expect(await lamp(d, rowId!, 2)).toEqual({ tone: 'idle', label: '格子状态' })
  const outputs = await d.findElements(By.css(rowCss(rowId!, '[data-cell-index="3"] .cell-thumb img')))
  expect(outputs).toHaveLength(1)
  expect(await d.findElements(By.css(rowCss(rowId!, '[data-cell-index="3"] .cell-done')))).toHaveLength(1)
  await waitFor('the picture shown', 10_000, async () =>
    (await d.executeScript<number>('return arguments[0].naturalWidth', outputs[0])) > 0 ? true : null,
  )
  const seen = (await vendor.requests()).filter((r) => r.target === '/v1/images/generations')
  expect(seen).toHaveLength(1)
  expect(JSON.parse(seen[0]!.body)).toMatchObject({ model: 'gpt-image-2', prompt: '一只橘猫趴在窗台上' })

  // The history of results has it, and so has the row's own history.
  const history = readDoc(p, 'history.json') as { id: string; kind: string; title: string; resultPath: string; source: string }[]
  const entries = history.filter((e) => e.source === 'grid')
  expect(entries).toHaveLength(1)
  expect(entries[0]).toMatchObject({ kind: 'image', title: '橘猫' })
  expect(entries[0]!.id.startsWith(`${rowId}-`)).toBe(true)
  expect(existsSync(entries[0]!.resultPath)).toBe(true)
  await clickText(d, `//*[@data-row-id='${rowId}']`, '生成历史')
  await d.wait(until.elementLocated(By.css('.row-history-item img')), 10_000)
  expect(await d.findElements(By.css('.row-history-item'))).toHaveLength(1)
  await clickText(d, "//div[contains(@class,'overlay-root')]", '完成')
  await d.wait(async () => (await d.findElements(By.css('.overlay-root'))).length === 0, 10_000)
  await screenshot(d, 'grid-finished-row.png')

  // Download: the folder dialog answers the temporary folder; the picture is written there.
  await clickText(d, `//*[@data-row-id='${rowId}']`, '下载')
  const saved = await waitFor('the downloaded picture', 10_000, async () => {
    const files = readdirSync(downloads)
    return files.length > 0 ? files : null
  })
  expect(saved).toHaveLength(1)
  expect(saved[0]).toMatch(/\.png$/)
  expect(readFileSync(join(downloads, saved[0]!)).subarray(1, 4).toString()).toBe('PNG')

  // Cancel: a request that never ends, cancelled while it runs.
  await vendor.next({ path: '/v1/images/generations', sse: [], stall: true })
  await d.findElement(By.css(rowCss(rowId!, '.row-run'))).click()
  await waitFor('the running row', 10_000, async () => ((await runText(d, rowId!)) === '生成中...' ? true : null))
  await clickText(d, `//*[@data-row-id='${rowId}']`, '取消')
  await waitFor('the cancelled row', 10_000, async () => ((await runText(d, rowId!)) === '生成' ? true : null))
  expect(await d.findElement(By.css(rowCss(rowId!, '.row-error'))).getText()).toBe('已取消')
  expect(readDoc(p, 'history.json')).toEqual(history)

  // A second row, dragged above the first by its handle.
  await clickText(d, "//section[contains(@class,'grid-group')]", '添加任务')
  await waitFor('the second row', 10_000, async () => ((await rowIds(d)).length === 2 ? true : null))
  const secondId = (await rowIds(d))[1]!
  const secondName = await d.findElement(By.css(rowCss(secondId, '.row-name')))
  await secondName.clear()
  await secondName.sendKeys('第二行')

  // A 多条文本 cell with two entries: each entry's "×" leaves its "AI 帮写" free to click, and a
  // text long enough to scroll, scrolled to its end, runs under neither button.
  await configure(d, secondId, 1, '多条文本')
  await clickText(d, `//*[@data-row-id='${secondId}']//*[@data-cell-index='1']`, '添加')
  const entryField = await d.findElement(By.css(rowCss(secondId, '[data-cell-index="1"] .cell-entry textarea')))
  await entryField.sendKeys('一只橘猫趴在窗台上晒太阳，'.repeat(12))
  const overlaps = await d.executeScript<boolean[][]>(
    `const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom
     return [...document.querySelectorAll('[data-row-id="${secondId}"] .cell-entry')].map((entry) => {
       const field = entry.querySelector('textarea')
       field.scrollTop = field.scrollHeight
       const assist = entry.querySelector('.prompt-assist-button').getBoundingClientRect()
       return [meets(entry.querySelector('.cell-x').getBoundingClientRect(), assist), field.scrollTop > 0,
               meets(field.getBoundingClientRect(), assist)]
     })`,
  )
  expect(overlaps).toEqual([[false, true, false], [false, false, false]])
  const handle = await d.findElement(By.css(rowCss(secondId, '.row-drag-handle')))
  const first = await d.findElement(By.css(rowCss(rowId!, '.row-drag-handle')))
  const from = await handle.getRect()
  const to = await first.getRect()
  await dragBy(d, handle, 0, to.y - from.y - 20)
  await waitFor('the new order', 10_000, async () => ((await rowIds(d))[0] === secondId ? true : null))
  await waitFor('the saved order', 10_000, async () => {
    const doc = readDoc(p, 'tasks.json') as { rows?: { id: string }[] } | null
    return doc?.rows?.[0]?.id === secondId ? true : null
  })

  // A restart: the next program finds the same documents (carried over into its fresh folders).
  const carried = {
    'agreement.json': readDoc(p, 'agreement.json'),
    'tasks.json': readDoc(p, 'tasks.json'),
    'appearance.json': readDoc(p, 'appearance.json'),
  }
  await p.stop()
  program = await startProgram()
  p = program
  await writeDocs(p, carried)
  await openGrid(p)
  expect(await rowIds(p.driver)).toEqual([secondId, rowId])
  const names = await p.driver.executeScript<string[]>(
    'return [...document.querySelectorAll(".grid-workbench .row-name")].map((i) => i.value)',
  )
  expect(names).toEqual(['第二行', '橘猫'])
})

test('with a text cell focused, one real click on another cell\'s 配置模块 opens its module picker', async () => {
  // The keyring starts unlocked: a locked one's prompt would take the X server's pointer and keys.
  program = await startProgram({ beforeLaunch: (env, _dataDir, launch) => startKeyringOnBus(env, launch.root, launch.wrap) })
  const p = program
  const d = p.driver
  await writeDocs(p, { 'agreement.json': ACCEPTED })
  await openGrid(p)
  const [rowId] = await rowIds(d)
  await configure(d, rowId!, 1, '单条文本')
  const window = await waitFor('the program window', 10_000, async () => programWindow(p))
  const field = rowCss(rowId!, '[data-cell-index="1"] textarea')

  // The cell next to the text cell, and the last one the track shows, where it shows it.
  const VISIBLE_PART = `
    const track = document.querySelector(arguments[0]).getBoundingClientRect()
    const box = (el) => { const r = el.getBoundingClientRect(); const left = Math.max(r.left, track.left), right = Math.min(r.right, track.right); return { x: left, y: r.top, width: right - left, height: r.height } }
    const buttons = [...document.querySelectorAll(arguments[1])].map((b) => ({ index: Number(b.closest('[data-cell-index]').dataset.cellIndex), ...box(b) })).filter((b) => b.width >= 12)
    return [buttons[0], buttons.at(-1)]`
  const targets = await d.executeScript<{ index: number; x: number; y: number; width: number; height: number }[]>(
    VISIBLE_PART,
    rowCss(rowId!, '.row-track-scroll'),
    rowCss(rowId!, '.cell-configure'),
  )
  expect(targets.map((t) => t.index)).toEqual([2, expect.any(Number)])
  for (const [i, target] of targets.entries()) {
    // Into the text cell, keys, and at once one click on the other cell's button.
    const fieldBox = await d.findElement(By.css(field)).getRect()
    click(centreOf(window, fieldBox))
    xdotool(['type', '--delay', '40', 'ab'])
    click(centreOf(window, target))
    await waitFor(`the module picker of 模块${target.index}`, 10_000, async () =>
      (await d.executeScript<string>('return document.querySelector(".overlay-root")?.textContent ?? ""')).includes(`配置 模块${target.index}`) ? true : null,
    )
    expect(await d.executeScript<string>('return document.querySelector(arguments[0]).value', field)).toBe('ab'.repeat(i + 1))
    await d.actions({ async: true }).sendKeys(Key.ESCAPE).perform()
    await d.wait(async () => (await d.findElements(By.css('.overlay-root'))).length === 0, 10_000)
  }
})
