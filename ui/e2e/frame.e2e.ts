// The application frame in the real program: it renders behind the agreement gate, the theme
// switch survives a restart, the title bar drives the window, and a picture saved through the
// save dialog lands where the dialog said. Screenshots of both themes are kept in
// build/e2e-artifacts/.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterEach, expect, test } from 'vitest'
import { By, type WebDriver } from 'selenium-webdriver'
import { startKeyringOnBus } from './ai/keyring'
import { REPO, startProgram, waitFor, waitForFrame, type Program, screenshot } from './harness'
import { centreOf, programWindow, windowSize, xdotool } from './realInput'

const ARTIFACTS = join(REPO, 'build', 'e2e-artifacts')

let program: Program | null = null
let windowManager: ChildProcess | null = null
const cleanups: (() => void)[] = []

afterEach(async () => {
  await program?.stop()
  program = null
  windowManager?.kill()
  windowManager = null
  for (const cleanup of cleanups.splice(0)) cleanup()
})

/** Bounds one WebDriver step, so a step that never answers fails with its name. */
async function step<T>(what: string, action: Promise<T>, timeoutMs = 20_000): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined
  try {
    return await Promise.race([
      action,
      new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error(`no answer within ${timeoutMs} ms: ${what}`)), timeoutMs)
      }),
    ])
  } finally {
    clearTimeout(timer)
  }
}


function readDoc(p: Program, name: string): unknown {
  const file = join(p.dataDir, name)
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null
}

const rootClasses = (p: Program) => p.driver.executeScript<string>('return document.documentElement.className')
const isInert = (p: Program, selector: string) =>
  p.driver.executeScript<boolean>(`return !!document.querySelector(${JSON.stringify(selector)})?.closest('[inert]')`)

/** Stores an accepted agreement and reloads, so the frame starts without the consent dialog. */
async function startAccepted(p: Program): Promise<void> {
  const written = await p.ipc('write_data_json', {
    fileName: 'agreement.json',
    value: { version: 1, accepted: { version: 1, acceptedAt: Date.now(), source: 'bundled' } },
  })
  expect(written.status).toBe(200)
  await p.driver.navigate().refresh()
  await waitForFrame(p.driver)
  await waitFor('no consent dialog', 10_000, async () => ((await isInert(p, 'main.app-main')) ? null : true))
}

test('the frame renders behind the agreement gate and keeps its theme across a restart', async () => {
  program = await startProgram()
  let p = program
  await waitForFrame(p.driver)
  // With no GPU to composite on (no render node, as under a plain Xvfb), the window paints without
  // compositing and the page is told so: its glass then takes a denser tint instead of a blur.
  const gpu = existsSync('/dev/dri') && readdirSync('/dev/dri').some((n) => n.startsWith('renderD'))
  if (!gpu) expect(await p.driver.executeScript('return document.documentElement.dataset.render')).toBe('software')

  // Local mode, first start: the built-in agreement holds the frame back.
  const gate = await waitFor('the consent dialog', 15_000, async () => {
    const found = await p.driver.findElements(By.css('[data-testid="agreement-gate"] [role="dialog"]'))
    return found[0] ?? null
  })
  expect(await isInert(p, 'main.app-main')).toBe(true)
  expect(await isInert(p, 'nav.sidebar')).toBe(true)
  expect(await isInert(p, '.title-bar')).toBe(false)
  await screenshot(p.driver, 'frame-agreement-light.png')

  await gate.findElement(By.css('input[type="checkbox"]')).click()
  await gate.findElement(By.xpath('.//button[normalize-space()="同意并继续"]')).click()
  await waitFor('the frame to be usable', 10_000, async () => ((await isInert(p, 'main.app-main')) ? null : true))
  expect(readDoc(p, 'agreement.json')).toMatchObject({ version: 1, accepted: { version: 1, source: 'bundled' } })

  await waitFor('the consent dialog to go', 5000, async () =>
    (await p.driver.findElements(By.css('[data-testid="agreement-gate"]'))).length ? null : true,
  )
  expect(await rootClasses(p)).toContain('light')
  await screenshot(p.driver, 'frame-light.png')

  // The theme button reveals the dark theme and stores it.
  await p.driver.findElement(By.css('nav.sidebar [aria-label="深色"]')).click()
  expect(await rootClasses(p)).toContain('dark')
  await waitFor('the stored theme', 5000, async () =>
    (readDoc(p, 'appearance.json') as { theme?: string } | null)?.theme === 'dark' ? true : null,
  )
  await waitFor('the reveal to end', 5000, async () =>
    (await p.driver.executeScript<boolean>('return !document.querySelector(".theme-reveal-veil")')) ? true : null,
  )
  await p.driver.findElement(By.css('nav.sidebar [aria-label="收起菜单"]')).click()
  await waitFor('the stored sidebar', 5000, async () =>
    (readDoc(p, 'appearance.json') as { sidebar?: string } | null)?.sidebar === 'icons' ? true : null,
  )
  await screenshot(p.driver, 'frame-dark.png')

  // A restart: the next program finds the same documents (the harness gives every program fresh
  // folders, so they are carried over) and starts dark, with icons, and without asking again.
  const appearance = readDoc(p, 'appearance.json')
  const agreement = readDoc(p, 'agreement.json')
  await p.stop()
  program = await startProgram()
  p = program
  for (const [fileName, value] of [
    ['appearance.json', appearance],
    ['agreement.json', agreement],
  ] as const) {
    expect((await p.ipc('write_data_json', { fileName, value })).status).toBe(200)
  }
  await p.driver.navigate().refresh()
  await waitForFrame(p.driver)
  await waitFor('the dark theme', 10_000, async () => ((await rootClasses(p)).includes('dark') ? true : null))
  expect(await p.driver.findElement(By.css('nav.sidebar')).getAttribute('class')).toContain('is-icons')
  expect(await p.driver.findElements(By.css('nav.sidebar [aria-label="浅色"]'))).toHaveLength(1)
  // The start-up work held back until consent has started: the agreement was decided, without asking.
  await waitFor('the start-up work after consent', 30_000, async () =>
    (await p.driver.executeScript<boolean>('return window.__quillomerAutomation?.startedUp() === true')) || null,
  )
  expect(await p.driver.findElements(By.css('[data-testid="agreement-gate"]'))).toHaveLength(0)
})

test('the title bar maximises, restores and minimises the window', async () => {
  // Maximising and minimising are the window manager's work: run one on the test's display.
  windowManager = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' })
  // A window manager that follows the desktop hints names its check window on the root window once
  // it manages the screen.
  await waitFor('openbox to manage the screen', 10_000, async () =>
    /window id #/.test(execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' })) ? true : null,
  )
  // The keyring starts unlocked: a locked one shows its unlock prompt, which takes the pointer for
  // itself, and the clicks below are sent as the X server's input.
  program = await startProgram({ beforeLaunch: (env, _dataDir, launch) => startKeyringOnBus(env, launch.root, launch.wrap) })
  const p = program
  await step('start accepted', startAccepted(p), 40_000)
  const maximized = async () => JSON.parse((await p.ipc('window_is_maximized', {})).body) as boolean
  const control = (label: string) => p.driver.findElement(By.css(`.title-bar [aria-label="${label}"]`))

  expect(await maximized()).toBe(false)
  await step('click 最大化', control('最大化').click())
  await waitFor('the window to be maximised', 10_000, async () => ((await maximized()) ? true : null))
  await waitFor('the button to say 还原', 5000, async () =>
    (await p.driver.findElements(By.css('.title-bar [aria-label="还原"]'))).length ? true : null,
  )
  await step('click 还原', control('还原').click())
  await waitFor('the window to be restored', 10_000, async () => ((await maximized()) ? null : true))
  await waitFor('the button to say 最大化', 5000, async () =>
    (await p.driver.findElements(By.css('.title-bar [aria-label="最大化"]'))).length ? true : null,
  )

  // A double click on the drag region toggles maximise too. It is sent as X input: GTK counts the
  // clicks by the X server's timestamps, so a program slowed by a busy machine still sees one
  // double click (two WebDriver clicks may arrive further apart than the double-click time).
  const dragRegion = await step('find the drag region', p.driver.findElement(By.css('.title-drag')))
  const window = await waitFor('the program window on the display', 10_000, async () => programWindow(p))
  // The page fills the undecorated window, so page coordinates are the window's once the page is
  // laid out for the restored size.
  const { width } = windowSize(window)
  await waitFor('the page to take the restored width', 10_000, async () =>
    (await p.driver.executeScript<number>('return innerWidth')) === width ? true : null,
  )
  const rect = await step('measure the drag region', dragRegion.getRect())
  const centre = centreOf(window, rect)
  xdotool(['mousemove', '--sync', String(centre.x), String(centre.y), 'click', '--repeat', '2', '--delay', '50', '1'])
  await waitFor('the window to be maximised again', 10_000, async () => ((await maximized()) ? true : null))

  // Clicked from the page: a WebDriver click waits for the page to paint again, which a
  // minimised window may never do.
  await step(
    'click 最小化',
    p.driver.executeScript(
      'setTimeout(() => document.querySelector(\'.title-bar [aria-label="最小化"]\').click(), 0); return true',
    ),
  )
  await waitFor('the window to be minimised', 10_000, async () =>
    (await p.driver.executeScript<string>('return document.visibilityState')) === 'hidden' ? true : null,
  )
})

// A 2 x 1 PNG: one red and one blue pixel.
const TINY_PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAADklEQVR4nGP4z8AAQv8BD/kD/YURmXYAAAAASUVORK5CYII='

function pngSize(bytes: Buffer): { width: number; height: number } {
  expect(bytes.subarray(1, 4).toString('ascii')).toBe('PNG')
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) }
}

test('a picture saved through the save dialog lands in the chosen folder', async () => {
  const outside = mkdtempSync(join(tmpdir(), 'quillomer-e2e-save-'))
  cleanups.push(() => rmSync(outside, { recursive: true, force: true }))
  const chosen = join(outside, '我的 图片', 'turned.png')
  // The test build answers every file dialog with this value instead of showing it.
  const previous = process.env.QUILLOMER_TEST_DIALOG_ANSWER
  process.env.QUILLOMER_TEST_DIALOG_ANSWER = JSON.stringify(chosen)
  cleanups.push(() => {
    if (previous === undefined) delete process.env.QUILLOMER_TEST_DIALOG_ANSWER
    else process.env.QUILLOMER_TEST_DIALOG_ANSWER = previous
  })
  program = await startProgram()
  const p = program
  await startAccepted(p)

  const save = (input: Record<string, unknown>) =>
    p.inPage<{ ok: boolean; value?: unknown; error?: string }>(
      `const [input, done] = arguments;
       window.__quillomerE2E.saveImage(input).then(
         (value) => done({ ok: true, value }),
         (e) => done({ ok: false, error: String(e && e.message || e) }))`,
      input,
    )

  // Asked ("另存为" always asks): the dialog's answer is the path; a quarter turn makes a PNG.
  expect(await save({ src: `data:image/png;base64,${TINY_PNG}`, fileName: 'tiny.png', rotation: 90, forceAsk: true })).toEqual({
    ok: true,
    value: true,
  })
  expect(pngSize(readFileSync(chosen))).toEqual({ width: 1, height: 2 })

  // A fixed folder: free names, no dialog.
  const folder = join(outside, 'fixed')
  expect(
    (await p.ipc('write_data_json', { fileName: 'appearance.json', value: { downloadMode: 'folder', downloadFolder: folder } }))
      .status,
  ).toBe(200)
  for (let i = 0; i < 2; i++) {
    expect(await save({ src: `data:image/png;base64,${TINY_PNG}`, fileName: 'tiny.png' })).toEqual({ ok: true, value: true })
  }
  expect(readdirSync(folder).sort()).toEqual(['tiny (1).png', 'tiny.png'])
  expect(readFileSync(join(folder, 'tiny.png')).toString('base64')).toBe(TINY_PNG)
})
