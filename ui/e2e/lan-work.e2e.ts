// Colleagues' shared grid rows in the real program: two instances, each in its own namespace of
// the network rig on one bridge. A shares a row whose cell holds a picture; B refreshes its grid
// page, sees the row under "邻座", adds it and finds it in the group "来自" + A's name with the
// picture copied byte for byte into its own data directory; adding it again asks "已经拷过", and
// "覆盖" keeps the row's id. A screenshot of B's grid page goes to build/e2e-artifacts/.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { By, until, type WebDriver } from 'selenium-webdriver'
import { afterAll, expect, test } from 'vitest'
import { lanFingerprint, rigDown, rigUp, screenshot, startProgram, waitFor, type Program } from './harness'
import { startKeyringOnBus } from './ai/keyring'
import { squarePng } from './service/png'

const ALIAS_A = '小林'
const ROW_NAME = '猫猫海报'
const rig = rigUp(2)
const programs: Program[] = []
afterAll(async () => {
  await Promise.allSettled(programs.map((p) => p.stop()))
  rigDown(rig)
})

const PICTURE = squarePng(96, [230, 140, 60])

/**
 * A's grid: one group with one shared row whose image cell holds the picture in grid-files (the
 * grid fills in the row's other eleven cells when it reads the row).
 */
function sharedRowTasks(dataDir: string): object {
  const picture = join(dataDir, 'grid-files', '1765900000000-1-猫.png')
  mkdirSync(join(dataDir, 'grid-files'), { recursive: true })
  writeFileSync(picture, PICTURE)
  return {
    version: 3,
    groups: [{ id: 'group-mjv0k2ab-aaaaa', name: '海报', shared: false, collapsed: false }],
    rows: [
      {
        id: 'row-mjv0k2ab-ccccc',
        name: ROW_NAME,
        groupId: 'group-mjv0k2ab-aaaaa',
        shared: true,
        imageHistory: [],
        cells: [
          {
            id: 'cell-mjv0k2ab-00001',
            cellIndex: 1,
            moduleKey: 'image-upload-single',
            moduleName: '单张图片',
            moduleType: 'input',
            vendor: '',
            model: '',
            aspectRatio: '1:1',
            imageResolution: '2K',
            imageQuality: '',
            inputSources: [],
            outputMode: 'multiple',
            inputData: [''],
            mediaFiles: [{ name: '猫.png', dataUrl: '', path: picture, mimeType: 'image/png' }],
            styleId: '',
          },
        ],
      },
    ],
  }
}

/** An instance in host namespace `host` that has accepted the agreement, so the frame starts the LAN. */
async function start(host: number, nickname: string, tasks?: (dataDir: string) => object): Promise<Program> {
  const p = await startProgram({
    netns: { rig: rig!, host },
    beforeLaunch: async (env, dataDir, launch) => {
      mkdirSync(dataDir, { recursive: true })
      const docs: Record<string, unknown> = {
        'agreement.json': { version: 1, accepted: { version: 1, acceptedAt: Date.now(), source: 'bundled' } },
        'account.json': { version: 1, nickname, email: `${host}@example.cn`, emailVerifiedAt: 1_700_000_000_000 },
      }
      if (tasks) docs['tasks.json'] = tasks(dataDir)
      for (const [name, value] of Object.entries(docs)) writeFileSync(join(dataDir, name), JSON.stringify(value))
      await startKeyringOnBus(env, launch.root, launch.wrap)
    },
  })
  programs.push(p)
  await waitFor('the frame', 20_000, async () =>
    (await p.driver.executeScript<boolean>('return !!document.querySelector("nav.sidebar") && !document.getElementById("app-boot")'))
      ? true
      : null,
  )
  return p
}

/** Clicks a displayed button with exactly this text under the XPath `scope`. */
async function clickText(d: WebDriver, scope: string, text: string, timeoutMs = 20_000): Promise<void> {
  const button = await waitFor(`"${text}"`, timeoutMs, async () => {
    for (const el of await d.findElements(By.xpath(`${scope}//button[normalize-space()='${text}']`))) {
      if ((await el.isDisplayed()) && (await el.isEnabled())) return el
    }
    return null
  })
  await button.click()
}

async function bodyText(d: WebDriver): Promise<string> {
  return d.executeScript<string>('return document.body.innerText')
}

/** Opens the nearby page and waits until the peer shows on the radar, pressing 刷新 now and then. */
async function seePeer(d: WebDriver, peerId: string): Promise<void> {
  await d.findElement(By.css('nav.sidebar button[aria-label="邻座"]')).click()
  let lastRefresh = 0
  await waitFor(`peer ${peerId.slice(0, 8)} on the radar`, 60_000, async () => {
    if ((await d.findElements(By.css(`[data-peer-id="${peerId}"]`))).length) return true
    if (Date.now() - lastRefresh > 5_000) {
      lastRefresh = Date.now()
      await d.findElement(By.css('.nearby-refresh')).click()
    }
    return null
  })
}

async function openGrid(d: WebDriver): Promise<void> {
  await d.findElement(By.css('nav.sidebar button[aria-label="生图"]')).click()
  const tab = await d.wait(until.elementLocated(By.css('[role="tab"][data-mode="grid"]')), 20_000)
  await tab.click()
  await d.wait(until.elementLocated(By.css('.grid-workbench [data-row-id]')), 20_000)
}

interface StoredRow {
  id: string
  name: string
  groupId: string
  shared: boolean
  cells: { mediaFiles: { path?: string }[] }[]
}
interface Tasks {
  groups: { id: string; name: string }[]
  rows: StoredRow[]
}

function tasksOf(p: Program): Tasks | null {
  const file = join(p.dataDir, 'tasks.json')
  return existsSync(file) ? (JSON.parse(readFileSync(file, 'utf8')) as Tasks) : null
}

/** The rows of B's saved grid in the group "来自" + A's name, once there are `count` of them. */
function clonedRows(p: Program, count: number, what: string): Promise<StoredRow[]> {
  return waitFor(what, 30_000, async () => {
    const tasks = tasksOf(p)
    const group = tasks?.groups.find((g) => g.name === `来自${ALIAS_A}`)
    const rows = group ? tasks!.rows.filter((r) => r.groupId === group.id) : []
    return rows.length === count ? rows : null
  })
}

/** The picture of a cloned row: one file, in B's own grid-files, equal to A's byte for byte. */
function expectPictureCopied(p: Program, row: StoredRow): string {
  const paths = row.cells.flatMap((c) => c.mediaFiles.map((f) => f.path ?? '')).filter((path) => path !== '')
  expect(paths).toHaveLength(1)
  expect(paths[0]!.startsWith(join(p.dataDir, 'grid-files') + '/')).toBe(true)
  expect(readFileSync(paths[0]!).equals(PICTURE)).toBe(true)
  return paths[0]!
}

test.skipIf(rig === null)("B adds A's shared row with its picture, and adding it again overwrites in place", async () => {
  const [a, b] = await Promise.all([start(1, ALIAS_A, sharedRowTasks), start(2, '小周')])
  const [idA] = await Promise.all([lanFingerprint(a), lanFingerprint(b)])
  const d = b.driver
  await seePeer(d, idA)
  await openGrid(d)

  // The grid's 邻座 list: 刷新 until A's row is listed (A's catalog may need a second ask).
  const list = "//div[contains(@class,'grid-workbench')]"
  const addButton =
    `${list}//*[.//*[normalize-space()='邻座']][contains(normalize-space(), '${ROW_NAME}')]` +
    "[.//button[normalize-space()='添加到本机']]"
  let lastRefresh = 0
  await waitFor("A's row under 邻座", 60_000, async () => {
    if ((await d.findElements(By.xpath(addButton))).length) return true
    if (Date.now() - lastRefresh > 5_000) {
      lastRefresh = Date.now()
      await clickText(d, list, '刷新')
    }
    return null
  }).catch(async (error) => {
    console.log(await bodyText(d))
    throw error
  })
  const listed = await d.findElement(By.xpath(addButton))
  expect(await d.executeScript<string>('return arguments[0].textContent', listed)).toContain(ALIAS_A)

  // The first add clones without asking.
  await clickText(d, addButton, '添加到本机')
  const [first] = await clonedRows(b, 1, `the row in 来自${ALIAS_A}`)
  expect(first!.name).toBe(ROW_NAME)
  const firstPicture = expectPictureCopied(b, first!)
  // A copy is the receiver's own: not shared on until B switches it on.
  expect(first!.shared).toBe(false)
  const toggle = await d.wait(until.elementLocated(By.css(`[data-row-id="${first!.id}"] [aria-label="共享"]`)), 20_000)
  expect(await toggle.getAttribute('aria-pressed')).toBe('false')
  await screenshot(d, 'lan-work-grid.png')

  // The second asks; 覆盖 replaces the row under the same id, with a fresh copy of the picture.
  await clickText(d, addButton, '添加到本机')
  await waitFor('已经拷过', 20_000, async () => ((await bodyText(d)).includes('已经拷过') ? true : null))
  expect(await bodyText(d)).toContain(`本机已有「${ROW_NAME}」（来自 ${ALIAS_A}）`)
  const overlay = "//*[contains(normalize-space(), '已经拷过')][.//button[normalize-space()='覆盖']]"
  for (const text of ['再拷一份', '取消']) {
    expect(await d.findElements(By.xpath(`${overlay}//button[normalize-space()='${text}']`))).not.toHaveLength(0)
  }
  // The dialog fades in (its first frame is fully transparent); the screenshot waits until it stands.
  await waitFor('the dialog to settle', 5_000, async () =>
    (await d.executeScript<boolean>(
      `const root = document.querySelector('.overlay-root.lan-work-clone-dialog')
       return !!root && !/overlay-enter/.test(root.className) && getComputedStyle(root).opacity === '1'`,
    ))
      ? true
      : null,
  )
  await screenshot(d, 'lan-work-clone-overlay.png')
  await clickText(d, overlay, '覆盖')
  const [again] = await waitFor('the overwritten row', 30_000, async () => {
    const rows = await clonedRows(b, 1, 'one cloned row')
    const picture = rows[0]!.cells.flatMap((c) => c.mediaFiles.map((f) => f.path ?? '')).find((path) => path !== '')
    return picture && picture !== firstPicture ? rows : null
  })
  expect(again!.id).toBe(first!.id)
  expectPictureCopied(b, again!)
  const imports = JSON.parse(readFileSync(join(b.dataDir, 'lan-work-imports.json'), 'utf8'))
  expect(imports.items.filter((r: { localId: string }) => r.localId === first!.id)).toHaveLength(1)
  // The replaced row's picture is used by no row any more and goes.
  await waitFor('the first copy of the picture to go', 10_000, async () => (existsSync(firstPicture) ? null : true))

  // Neither side keeps what travelled: A's sent packs and B's work folders are gone.
  const leftIn = (p: Program) => (existsSync(join(p.dataDir, 'lan-work')) ? readdirSync(join(p.dataDir, 'lan-work')) : [])
  await waitFor("A's sent packs to go", 10_000, async () => (leftIn(a).length === 0 ? true : null))
  expect(leftIn(b)).toEqual([])
})
