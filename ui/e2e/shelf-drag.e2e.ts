// Dragging cards off the shelf with the real X mouse: a card pressed with Shift held starts its drag
// whatever its kind, and the drop on the library lands as a move (the card leaves once the library
// has its copy). The drag shows a small chip beside the pointer, not the card around it.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { By, type WebDriver } from 'selenium-webdriver'
import { afterEach, expect, test } from 'vitest'
import { startKeyringOnBus } from './ai/keyring'
import { clickFree, sleep, startProgram, waitFor, waitForFrame, type Program } from './harness'
import { centreOf, drag, moveTo, pageToScreen, programWindow, type Point } from './realInput'

let program: Program | null = null
const cleanups: (() => void)[] = []
afterEach(async () => {
  await program?.stop()
  program = null
  for (const cleanup of cleanups.splice(0)) cleanup()
})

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

/** The program with an accepted agreement, a library root and a shelf whose stacks hold `stacks`. */
async function startWithShelf(stacks: (p: Program) => object[][]): Promise<{ p: Program; lib: string }> {
  const lib = mkdtempSync(join(tmpdir(), 'quillomer-e2e-shelf-'))
  cleanups.push(() => rmSync(lib, { recursive: true, force: true }))
  mkdirSync(join(lib, 'sub'))
  // With the keyring unlocked: a keyring prompt would grab the pointer from the program.
  program = await startProgram({ beforeLaunch: (env, _dataDir, launch) => startKeyringOnBus(env, launch.root, launch.wrap) })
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
