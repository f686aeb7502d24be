// Files dragged in from another program, with real X input: a small GTK drag source offers them
// as a file manager does (a text/uri-list of file:// URIs and, in a second case, a text/plain as
// well), and the pointer carries them onto the program's window. They land in the library, on the
// shelf and, in the network rig, with a peer nearby.
import { spawn, type ChildProcess } from 'node:child_process'
import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { pathToFileURL } from 'node:url'
import { createInterface } from 'node:readline'
import { By } from 'selenium-webdriver'
import { afterAll, afterEach, expect, test } from 'vitest'
import { startKeyringOnBus } from './ai/keyring'
import {
  LAN_RIG,
  PROGRAM,
  REPO,
  lanFingerprint,
  rigDown,
  rigUp,
  screenshot,
  startProgram,
  waitFor,
  waitForFrame,
  writeAcceptedAgreement,
  type Program,
} from './harness'
import { centreOf, drag, largestWindowOfPid, programWindow, windowSize, xdotool, type Point } from './realInput'

const DRAG_SOURCE = join(dirname(PROGRAM), 'quillomer_drag_source')
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64')

let program: Program | null = null
const cleanups: (() => void)[] = []
afterEach(async () => {
  await program?.stop()
  program = null
  for (const cleanup of cleanups.splice(0).reverse()) cleanup()
})

const files = mkdtempSync(join(tmpdir(), 'quillomer-outside-'))
afterAll(() => rmSync(files, { recursive: true, force: true }))

/** A file of the test's own, outside the program's folders; answers its path. */
function outsideFile(name: string, contents: Buffer | string): string {
  const path = join(files, name)
  writeFileSync(path, contents)
  return path
}

interface DragSource {
  window: string
  lines: string[]
}

/** The drag source offering these files (and a text), its window placed beside the program's. */
async function startDragSource(paths: string[], text?: string): Promise<DragSource> {
  const args = [...(text === undefined ? [] : ['--text', text]), ...paths.map((p) => pathToFileURL(p).href)]
  const child: ChildProcess = spawn(DRAG_SOURCE, args, { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, GDK_BACKEND: 'x11' } })
  cleanups.push(() => child.kill())
  const lines: string[] = []
  createInterface({ input: child.stdout! }).on('line', (line) => lines.push(line.trim()))
  await waitFor('the drag source on the screen', 20_000, async () => (lines.includes('ready') ? true : null))
  const window = await waitFor('the drag source window', 10_000, async () => largestWindowOfPid(child.pid!))
  // To the right of the program's window (1280 px wide at the screen's left edge).
  xdotool(['windowmove', '--sync', window, '1500', '300'])
  return { window, lines }
}

async function windowOf(p: Program): Promise<string> {
  const window = await waitFor('the program window on the display', 20_000, async () => programWindow(p))
  const { width } = windowSize(window)
  await waitFor('the page to fill the window', 10_000, async () =>
    (await p.driver.executeScript<number>('return innerWidth')) === width ? true : null,
  )
  return window
}

async function centreOfElement(p: Program, window: string, css: string): Promise<Point> {
  const el = await waitFor(`${css} on the page`, 20_000, async () => (await p.driver.findElements(By.css(css)))[0] ?? null)
  return centreOf(window, await el.getRect())
}

/**
 * Drags the source's files onto the page and lets go once the page marks the target (`lit`, a
 * script answering a boolean) and the source has seen the window accept a copy; answers how the
 * drag ended for the source.
 */
async function dropFromOutside(
  p: Program,
  source: DragSource,
  to: () => Promise<Point>,
  lit: string,
  via?: Point,
): Promise<string> {
  const { width, height } = windowSize(source.window)
  const from = centreOf(source.window, { x: 0, y: 0, width, height })
  await drag(from, to, {
    via,
    readyToDrop: async () => (await p.driver.executeScript<boolean>(lit)) && source.lines.includes('action copy'),
  })
  return waitFor('the drag to end', 20_000, async () => source.lines.find((l) => l.startsWith('end ')) ?? null)
}

/**
 * The program after the agreement was accepted, with its keyring unlocked: a locked one shows its
 * unlock prompt, which takes the pointer for itself.
 */
async function startAccepted(netns?: { rig: string; host: number }): Promise<Program> {
  program = await startProgram({
    netns,
    beforeLaunch: async (env, dataDir, launch) => {
      writeAcceptedAgreement(dataDir)
      await startKeyringOnBus(env, launch.root, launch.wrap)
    },
  })
  await waitForFrame(program.driver)
  return program
}

async function openPage(p: Program, label: string): Promise<void> {
  await p.driver.findElement(By.css(`nav.sidebar button[aria-label="${label}"]`)).click()
}

test('files dragged from a file manager onto the library are imported, never their URIs as text', async () => {
  const p = await startAccepted()
  const root = join(p.root, 'library')
  mkdirSync(root)
  expect((await p.ipc('library_set_root', { path: root })).status).toBe(200)
  await openPage(p, '素材')
  const window = await windowOf(p)
  const main = () => centreOfElement(p, window, '[data-testid="library-main"]')
  const lit = 'return !!document.querySelector(".library-main.is-dropping")'

  // A picture whose name needs percent-encoding in its URI.
  const picture = outsideFile('猫 图#1.png', PNG)
  let source = await startDragSource([picture])
  expect(await dropFromOutside(p, source, main, lit)).toBe('end copy')
  // The import writes the file in place: it is read once it holds all its bytes.
  const imported = join(root, '猫 图#1.png')
  await waitFor('the whole picture in the library', 20_000, async () =>
    existsSync(imported) && readFileSync(imported).equals(PNG) ? true : null,
  )
  await waitFor('the row of the picture', 20_000, async () =>
    (await p.driver.executeScript<string>('return document.querySelector("[data-testid=library-main]").innerText')).includes('猫 图#1.png') || null,
  )
  await screenshot(p.driver, 'outside-drop-library.png')

  // A file manager that offers the URIs as text too: the files arrive, and no 文本.txt.
  const note = outsideFile('笔记.txt', '今天的笔记')
  const data = outsideFile('data.csv', 'a,b\n1,2\n')
  source = await startDragSource([note, data], `${pathToFileURL(note).href}\r\n${pathToFileURL(data).href}\r\n`)
  expect(await dropFromOutside(p, source, main, lit)).toBe('end copy')
  await waitFor('both files in the library', 20_000, async () =>
    existsSync(join(root, '笔记.txt')) && existsSync(join(root, 'data.csv')) ? true : null,
  )
  expect(readFileSync(join(root, '笔记.txt'), 'utf8')).toBe('今天的笔记')
  expect(readdirSync(root).sort()).toEqual(['data.csv', '猫 图#1.png', '笔记.txt'].sort())

  // A folder brings no file: the status bar says so.
  const folder = join(files, '文件夹')
  mkdirSync(folder)
  source = await startDragSource([folder])
  expect(await dropFromOutside(p, source, main, lit)).toBe('end copy')
  await waitFor('the note that nothing came', 20_000, async () =>
    (await p.driver.executeScript<string>('return document.body.innerText')).includes('没有可拷的文件') || null,
  )
  expect(readdirSync(root)).toHaveLength(3)
})

interface ShelfDoc {
  slots: { items: { kind: string; name: string; path?: string; text?: string }[] }[]
}

test('files dragged from a file manager onto the shelf become cards', async () => {
  const p = await startAccepted()
  const window = await windowOf(p)
  const { width, height } = windowSize(window)
  const shelfItems = () => {
    const file = join(p.dataDir, 'shelf.json')
    return existsSync(file) ? (JSON.parse(readFileSync(file, 'utf8')) as ShelfDoc).slots.flatMap((s) => s.items) : []
  }
  const picture = outsideFile('shelf-pic.png', PNG)
  const note = outsideFile('便签.md', '# 标题\n正文')
  const source = await startDragSource([picture, note], 'the URIs as text')
  // The drag comes in over the page; the shelf opens for it, and its middle stack takes the drop.
  const via = centreOf(window, { x: width / 2, y: height / 2, width: 0, height: 0 })
  const slot = async () => {
    // The panel slides in: its slots are measured once it has come to rest, not on the way.
    await waitFor('the shelf to open for the drag', 20_000, async () =>
      (await p.driver.executeScript<boolean>(
        'const panel = document.querySelector(\'[data-testid="shelf-panel"].is-open\');' +
          ' return !!panel && getComputedStyle(panel).transform === "none" && panel.getAnimations().length === 0',
      )) || null,
    )
    return centreOfElement(p, window, '.shelf-slot:nth-child(2)')
  }
  const lit = 'return !!document.querySelector(".shelf-slot.is-highlight")'
  expect(await dropFromOutside(p, source, slot, lit, via)).toBe('end copy')

  const items = await waitFor('two cards on the shelf', 20_000, async () => (shelfItems().length === 2 ? shelfItems() : null))
  const card = items.find((i) => i.kind === 'image')!
  expect(card.name).toBe('shelf-pic.png')
  expect(readFileSync(card.path!).equals(PNG)).toBe(true)
  expect(dirname(card.path!)).toBe(join(p.dataDir, 'shelf'))
  expect(items.find((i) => i.kind === 'text')).toMatchObject({ name: '便签.md', text: '# 标题\n正文' })
  // The text's passing copy is gone again: a text card keeps no file.
  expect(readdirSync(join(p.dataDir, 'shelf'))).toHaveLength(1)
  await waitFor('the cards on the panel', 20_000, async () =>
    (await p.driver.findElements(By.css('[data-testid="shelf-panel"] .shelf-card'))).length >= 2 ? true : null,
  )
  await screenshot(p.driver, 'outside-drop-shelf.png')
})

const rig = rigUp(3)
afterAll(() => rigDown(rig))
const IP = (host: number) => `192.168.77.${host}`

test.skipIf(rig === null)('files dragged from a file manager onto a peer nearby reach the peer', async () => {
  const p = await startAccepted({ rig: rig!, host: 1 })
  await openPage(p, '邻座')

  // A LocalSend peer that accepts whatever it is offered.
  const peer = spawn(LAN_RIG, ['exec', rig!, '3', '--', 'python3', join(REPO, 'tests/lan/peer/peer.py'), '--ip', IP(3), '--no-multicast', '--alias', '同事'], {
    stdio: ['pipe', 'pipe', 'ignore'],
  })
  cleanups.push(() => peer.kill())
  const events: Record<string, unknown>[] = []
  createInterface({ input: peer.stdout! }).on('line', (line) => events.push(JSON.parse(line)))
  const next = (event: string) =>
    waitFor(`the peer's ${event}`, 30_000, async () => {
      const i = events.findIndex((e) => e.event === event)
      return i >= 0 ? events.splice(i, 1)[0]! : null
    })
  const peerId = String((await next('ready')).fingerprint)
  const id = await lanFingerprint(p)
  await waitFor('the program to take the peer\'s registration', 20_000, async () => {
    peer.stdin!.write(JSON.stringify({ cmd: 'register', ip: IP(1), port: 53317, fingerprint: id }) + '\n')
    return (await next('register-result')).status === 200 ? true : null
  })

  const window = await windowOf(p)
  const avatar = `[data-peer-id="${peerId}"]`
  await waitFor('the peer on the radar', 30_000, async () => ((await p.driver.findElements(By.css(avatar))).length ? true : null))
  const report = outsideFile('季度 报告.bin', Buffer.from(Array.from({ length: 200_000 }, (_, i) => (i * 13 + 5) % 256)))
  const emoji = outsideFile('🎉.txt', '庆祝')
  const source = await startDragSource([report, emoji], 'the URIs as text')
  const lit = `return !!document.querySelector('${avatar}.is-drop')`
  expect(await dropFromOutside(p, source, () => centreOfElement(p, window, avatar), lit)).toBe('end copy')

  const offer = await next('prepare-upload')
  const offered = Object.values((offer.request as { files: Record<string, { fileName: string; size: number }> }).files)
  expect(offered.map((f) => f.fileName).sort()).toEqual(['季度 报告.bin', '🎉.txt'].sort())
  const uploads = [await next('upload'), await next('upload')]
  const sha = (path: string) => createHash('sha256').update(readFileSync(path)).digest('hex')
  expect(uploads.map((u) => u.sha256).sort()).toEqual([sha(report), sha(emoji)].sort())
  // What was sent went from the program's own outbox copies.
  expect(readdirSync(join(p.dataDir, 'lan-outbox')).length).toBe(2)
  await screenshot(p.driver, 'outside-drop-nearby.png')
})
