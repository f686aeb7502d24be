// Dragging cards off the shelf with the real X mouse: a card pressed with Shift held starts its drag
// whatever its kind, and the drop on the library lands as a move (the card leaves once the library
// has its copy). The drag shows a small chip beside the pointer, not the card around it.
import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { By, type WebDriver } from 'selenium-webdriver'
import { createInterface } from 'node:readline'
import { afterAll, afterEach, expect, test } from 'vitest'
import { startKeyringOnBus } from './ai/keyring'
import {
  ARTIFACTS,
  LAN_RIG,
  REPO,
  clickFree,
  lanFingerprint,
  rigDown,
  rigUp,
  settled,
  sleep,
  startProgram,
  surfaceInThemes,
  waitFor,
  waitForFrame,
  type Program,
} from './harness'
import {
  centreOf,
  drag,
  moveTo,
  pageToScreen,
  pixelAt,
  pngRegion,
  pointerLocation,
  programWindow,
  screenRegion,
  windowGeometry,
  type Point,
  type Region,
} from './realInput'

let program: Program | null = null
const cleanups: (() => void)[] = []
afterEach(async () => {
  await program?.stop()
  program = null
  for (const cleanup of cleanups.splice(0)) cleanup()
})
const rig = rigUp(2)
afterAll(() => rigDown(rig))

const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
  'base64',
)
const NOTE = '周五前把海报改成竖版'

type Rect = { x: number; y: number; width: number; height: number }
const rectOf = (d: WebDriver, css: string) =>
  d.executeScript<Rect | null>(
    `const el = document.querySelector(arguments[0]); if (!el) return null;
     const r = el.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }`,
    css,
  )

/**
 * The program with an accepted agreement, a library root and a shelf whose stacks hold `stacks`;
 * in host `host` of the network rig when given.
 */
async function startWithShelf(stacks: (p: Program) => object[][], host?: number): Promise<{ p: Program; lib: string }> {
  const lib = mkdtempSync(join(tmpdir(), 'quillomer-e2e-shelf-'))
  cleanups.push(() => rmSync(lib, { recursive: true, force: true }))
  mkdirSync(join(lib, 'sub'))
  // With the keyring unlocked: a keyring prompt would grab the pointer from the program.
  program = await startProgram({
    netns: host ? { rig: rig!, host } : undefined,
    beforeLaunch: (env, _dataDir, launch) => startKeyringOnBus(env, launch.root, launch.wrap),
  })
  const p = program
  const call = async (name: string, body: unknown) => {
    const r = await p.ipc(name, body)
    expect(r.status, r.body).toBe(200)
  }
  await call('write_data_json', {
    fileName: 'agreement.json',
    value: { version: 1, accepted: { version: 1, acceptedAt: Date.now(), source: 'bundled' } },
  })
  await call('library_set_root', { path: lib })
  await call('write_data_json', {
    fileName: 'shelf.json',
    value: { version: 1, slots: stacks(p).map((items, i) => ({ id: `slot-${i + 1}`, items })) },
  })
  await p.driver.executeScript('window.location.reload()')
  await waitForFrame(p.driver)
  return { p, lib }
}

/** A card image in the data directory's shelf folder, as the shelf keeps its files. */
function shelfFile(p: Program, name: string): string {
  const dir = join(p.dataDir, 'shelf')
  mkdirSync(dir, { recursive: true })
  const path = join(dir, name)
  writeFileSync(path, PNG)
  return path
}

/** Wakes the shelf with the pointer at the window's right edge and answers the top card's centre. */
async function openShelf(p: Program, window: string, itemId: string): Promise<Point> {
  const size = await p.driver.executeScript<{ w: number; h: number }>('return { w: innerWidth, h: innerHeight }')
  // A hand comes from the page into the shelf's strip along the edge; the window keeps the outermost
  // few pixels for resizing.
  const edge = size.w - 8
  for (const x of [size.w / 2, size.w - 60, size.w - 20, edge]) moveTo(pageToScreen(window, { x, y: size.h / 2 }))
  const card = `.shelf-panel.is-open .shelf-card[data-item-id="${itemId}"]`
  let nudge = 1
  const rect = await waitFor(`the card ${itemId} on the open shelf`, 10_000, async () => {
    const r = await rectOf(p.driver, card)
    // The page answers the pointer only when it moves: it stays at the edge, moving a little.
    if (!r) {
      nudge = 1 - nudge
      moveTo(pageToScreen(window, { x: edge - nudge, y: size.h / 2 }))
      return null
    }
    // Still sliding in while its place changes.
    await sleep(200)
    const again = await rectOf(p.driver, card)
    return again && again.x === r.x && again.y === r.y ? again : null
  })
  return centreOf(window, rect)
}

test('cards pressed with Shift held are dragged off the shelf into the library as moves', async () => {
  let imagePath = ''
  const { p, lib } = await startWithShelf((p) => {
    imagePath = shelfFile(p, 'poster.png')
    return [
      [{ id: 'shelf-image', kind: 'image', name: 'poster.png', path: imagePath, mimeType: 'image/png', createdAt: 1 }],
      [{ id: 'shelf-text', kind: 'text', name: '便签', text: NOTE, createdAt: 2 }],
      [],
    ]
  })
  const d = p.driver
  await clickFree(d, () => d.findElement(By.css('nav.sidebar button[aria-label="素材"]')))
  const folder = '.library-tree-row[data-tree-relative="sub"]'
  await waitFor('the folder sub in the tree', 20_000, async () => ((await rectOf(d, folder)) ? true : null))
  const window = programWindow(p)!

  for (const itemId of ['shelf-text', 'shelf-image']) {
    const from = await openShelf(p, window, itemId)
    await drag(from, async () => centreOf(window, (await rectOf(d, folder))!), {
      modifier: 'shift',
      readyToDrop: async () => d.executeScript<boolean>(`return !!document.querySelector('${folder}.is-dropping')`),
    })
    await waitFor(`${itemId} to leave the shelf`, 10_000, async () =>
      (await d.findElements(By.css(`.shelf-card[data-item-id="${itemId}"]`))).length === 0 ? true : null,
    )
  }

  expect(readFileSync(join(lib, 'sub', '便签.txt'), 'utf8')).toBe(NOTE)
  expect(readFileSync(join(lib, 'sub', 'poster.png'))).toEqual(PNG)
  // The shelf's own copy went with its card.
  expect(existsSync(imagePath)).toBe(false)
  expect(readdirSync(join(p.dataDir, 'shelf'))).toEqual([])
})

/**
 * Points of `a` and `b` (the same rectangle) whose colours differ, within the given rectangle. The
 * page's own screenshot and the screen may smooth a glyph's edge a little differently: colours
 * within a small distance are the same.
 */
function differing(a: Region, b: Region, rect: { x: number; y: number; width: number; height: number }): string[] {
  const out: string[] = []
  for (let y = rect.y; y < rect.y + rect.height; y++) {
    for (let x = rect.x; x < rect.x + rect.width; x++) {
      const [p, q] = [pixelAt(a, x, y), pixelAt(b, x, y)].map((c) => c.split(',').map(Number))
      if (p!.some((v, i) => Math.abs(v - q![i]!) > 40)) out.push(`${x},${y}: ${p} / ${q}`)
    }
  }
  return out
}

test.skipIf(rig === null)('a card dragged over a colleague shows a small chip beside the pointer, not over the avatar', async () => {
  const { p } = await startWithShelf((p) => [[{ id: 'shelf-image', kind: 'image', name: '海报终稿-竖版-第三次修改-给市场部看的那一版.png', path: shelfFile(p, 'poster.png'), mimeType: 'image/png', createdAt: 1 }], [], []], 1)
  const d = p.driver
  await clickFree(d, () => d.findElement(By.css('nav.sidebar button[aria-label="邻座"]')))

  // A LocalSend peer in host 2 makes itself known to the program.
  const peer: ChildProcess = spawn(LAN_RIG, ['exec', rig!, '2', '--', 'python3', join(REPO, 'tests/lan/peer/peer.py'), '--ip', '192.168.77.2', '--no-multicast', '--alias', '小王'], {
    stdio: ['pipe', 'pipe', 'ignore'],
  })
  cleanups.push(() => peer.kill())
  const lines: Record<string, unknown>[] = []
  createInterface({ input: peer.stdout! }).on('line', (line) => lines.push(JSON.parse(line)))
  const next = (event: string) =>
    waitFor(`the peer's ${event}`, 30_000, async () => {
      const i = lines.findIndex((l) => l.event === event)
      return i >= 0 ? lines.splice(i, 1)[0]! : null
    })
  const peerId = String((await next('ready')).fingerprint)
  const id = await lanFingerprint(p)
  await waitFor('the program to take the registration', 20_000, async () => {
    peer.stdin!.write(JSON.stringify({ cmd: 'register', ip: '192.168.77.1', port: 53317, fingerprint: id }) + '\n')
    return (await next('register-result')).status === 200 ? true : null
  })
  const avatar = `[data-peer-id="${peerId}"] .account-avatar`
  await waitFor('the peer on the radar', 30_000, async () => ((await rectOf(d, avatar)) ? true : null))
  await settled(d)

  const window = programWindow(p)!
  const from = await openShelf(p, window, 'shelf-image')
  let screen: Region | null = null
  let page: Region | null = null
  let pointer: Point = { x: 0, y: 0 }
  await drag(from, async () => centreOf(window, (await rectOf(d, avatar))!), {
    readyToDrop: async () => {
      if (!(await d.executeScript<boolean>(`return !!document.querySelector('[data-peer-id="${peerId}"].is-drop')`))) return false
      await settled(d)
      // The same rectangle around the pointer, as the screen shows it and as the page draws it.
      pointer = pointerLocation()
      const around = { x: pointer.x - 40, y: pointer.y - 40, width: 320, height: 140 }
      mkdirSync(ARTIFACTS, { recursive: true })
      screen = screenRegion(around, join(ARTIFACTS, 'drag-chip-over-avatar.png'))
      const origin = windowGeometry(window)
      const shot = pngRegion(Buffer.from(await d.takeScreenshot(), 'base64'), { ...around, x: around.x - origin.x, y: around.y - origin.y })
      page = { ...shot, x: around.x, y: around.y }
      return true
    },
  })
  expect(screen && page).toBeTruthy()
  const [s, g] = [screen!, page!]
  // The avatar's centre, under the pointer, and what lies around it up to the chip are as the page drew them.
  expect(differing(s, g, { x: pointer.x, y: pointer.y, width: 1, height: 1 })).toEqual([])
  expect(differing(s, g, { x: pointer.x - 30, y: pointer.y - 30, width: 36, height: 36 })).toEqual([])
  // The chip hangs below and right of the pointer, no larger than 220 × 56.
  expect(differing(s, g, { x: pointer.x + 16, y: pointer.y + 16, width: 200, height: 44 }).length).toBeGreaterThan(500)
  expect(differing(s, g, { x: pointer.x + 6 + 220 + 6, y: pointer.y - 30, width: 40, height: 120 })).toEqual([])
  expect(differing(s, g, { x: pointer.x - 30, y: pointer.y + 6 + 56 + 6, width: 280, height: 30 })).toEqual([])

  // Opaque, its name readable in both themes.
  for (const surface of await surfaceInThemes(d, '.media-drag-chip', 'drag-chip')) {
    expect(surface.alpha, surface.theme).toBe(1)
    expect(surface.contrast, surface.theme).toBeGreaterThanOrEqual(4.5)
  }
})
