// Colleagues' shared works in the real program: two instances, each in its own namespace of the
// network rig on one bridge, started once for both tests. A shares a grid row and a canvas graph,
// each holding a picture. B refreshes its grid page, sees the row under "邻座", adds it and finds
// it in the group "来自" + A's name with the picture copied byte for byte into its own data
// directory; adding it again asks "已经拷过", and "覆盖" keeps the row's id. On its canvas B adds
// the graph from the side panel's "邻座" list the same way and finds it, a copy of its own, in the
// graph list. Screenshots of B's grid and canvas pages go to build/e2e-artifacts/.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { By, until, type WebDriver } from 'selenium-webdriver'
import { afterAll, expect, onTestFailed, test } from 'vitest'
import { lanFingerprint, openGenerate, rigDown, rigUp, screenshot, startProgram, waitFor, waitForFrame, waitForToast, type Program } from './harness'
import { startKeyringOnBus } from './ai/keyring'
import { squarePng } from './service/png'

const ALIAS_A = '小林'
const ROW_NAME = '猫猫海报'
const GRAPH_NAME = '小狗头像'
const rig = rigUp(2)
const programs: Program[] = []
afterAll(async () => {
  await Promise.allSettled(programs.map((p) => p.stop()))
  rigDown(rig)
})

const PICTURE = squarePng(96, [230, 140, 60])
const GRAPH_PICTURE = squarePng(80, [60, 140, 230])
const GRAPH_ID = 'graph-mjv0k2ab-dddddd'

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

/**
 * A's canvas: one group with one shared graph, a picture node (its picture in canvas-files) wired
 * to a preview.
 */
function sharedGraphs(dataDir: string): object {
  const picture = join(dataDir, 'canvas-files', '1765900000000-2-狗.png')
  mkdirSync(join(dataDir, 'canvas-files'), { recursive: true })
  writeFileSync(picture, GRAPH_PICTURE)
  const graph = {
    version: 1,
    id: GRAPH_ID,
    name: GRAPH_NAME,
    groupId: 'group-mjv0k2ab-bbbbb',
    shared: true,
    createdAt: 1_765_900_000_000,
    updatedAt: 1_765_900_000_000,
    viewport: { x: 0, y: 0, zoom: 1 },
    nodes: [
      { id: 'node-img', type: 'input.image', position: { x: 80, y: 120 }, config: { files: [{ name: '狗.png', path: picture, mimeType: 'image/png' }] } },
      { id: 'node-view', type: 'output.preview', position: { x: 420, y: 120 }, config: {} },
    ],
    edges: [{ id: 'edge-1', from: { node: 'node-img', port: 'first' }, to: { node: 'node-view', port: 'value' } }],
  }
  return { version: 2, currentId: GRAPH_ID, groups: [{ id: 'group-mjv0k2ab-bbbbb', name: '头像', shared: false, collapsed: false }], graphs: [graph] }
}

/** An instance in host namespace `host` that has accepted the agreement, so the frame starts the LAN. */
async function start(host: number, nickname: string, documents?: Record<string, (dataDir: string) => object>): Promise<Program> {
  const p = await startProgram({
    netns: { rig: rig!, host },
    beforeLaunch: async (env, dataDir, launch) => {
      mkdirSync(dataDir, { recursive: true })
      const docs: Record<string, unknown> = {
        'agreement.json': { version: 1, accepted: { version: 1, acceptedAt: Date.now(), source: 'bundled' } },
        'account.json': { version: 1, nickname, email: `${host}@example.cn`, emailVerifiedAt: 1_700_000_000_000 },
      }
      for (const [name, make] of Object.entries(documents ?? {})) docs[name] = make(dataDir)
      for (const [name, value] of Object.entries(docs)) writeFileSync(join(dataDir, name), JSON.stringify(value))
      await startKeyringOnBus(env, launch.root, launch.wrap)
    },
  })
  programs.push(p)
  await waitForFrame(p.driver)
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

/**
 * Waits up to a minute for `probe` to find something, pressing 刷新 (`refresh`) every 5 s
 * meanwhile: a colleague's catalog may need a second ask. Prints the page when it gives up.
 */
function refreshUntil<T>(d: WebDriver, what: string, probe: () => Promise<T | null>, refresh: () => Promise<void>): Promise<T> {
  let lastRefresh = 0
  return waitFor(what, 60_000, async () => {
    const found = await probe()
    if (found) return found
    if (Date.now() - lastRefresh > 5_000) {
      lastRefresh = Date.now()
      await refresh()
    }
    return null
  }).catch(async (error) => {
    console.log(await bodyText(d))
    throw error
  })
}

/** Opens the nearby page and waits until the peer shows on the radar, pressing 刷新 now and then. */
async function seePeer(d: WebDriver, peerId: string): Promise<void> {
  await d.findElement(By.css('nav.sidebar button[aria-label="邻座"]')).click()
  await refreshUntil(
    d,
    `peer ${peerId.slice(0, 8)} on the radar`,
    async () => ((await d.findElements(By.css(`[data-peer-id="${peerId}"]`))).length ? true : null),
    () => d.findElement(By.css('.nearby-refresh')).click(),
  )
}

async function openGrid(d: WebDriver): Promise<void> {
  await openGenerate(d, 'grid')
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

let pair: Promise<{ a: Program; b: Program }> | null = null

/**
 * A (sharing a row and a graph) and B (with A on its radar), started once for the tests of this
 * file. A failed test stops them, so that its retry starts from fresh data directories.
 */
function instances(): Promise<{ a: Program; b: Program }> {
  onTestFailed(async () => {
    pair = null
    await Promise.allSettled(programs.splice(0).map((p) => p.stop()))
  })
  pair ??= (async () => {
    const [a, b] = await Promise.all([
      start(1, ALIAS_A, { 'tasks.json': sharedRowTasks, 'graphs.json': sharedGraphs }),
      start(2, '小周'),
    ])
    const [idA] = await Promise.all([lanFingerprint(a), lanFingerprint(b)])
    await seePeer(b.driver, idA)
    return { a, b }
  })()
  return pair
}

/** Neither side keeps what travelled: A's sent packs and B's work folders go. */
async function expectNothingLeft(a: Program, b: Program): Promise<void> {
  const leftIn = (p: Program) => (existsSync(join(p.dataDir, 'lan-work')) ? readdirSync(join(p.dataDir, 'lan-work')) : [])
  await waitFor("A's sent packs to go", 10_000, async () => (leftIn(a).length === 0 ? true : null))
  expect(leftIn(b)).toEqual([])
}

test.skipIf(rig === null)("B adds A's shared row with its picture, and adding it again overwrites in place", async () => {
  const { a, b } = await instances()
  const d = b.driver
  await openGrid(d)

  // The grid's 邻座 list: 刷新 until A's row is listed (A's catalog may need a second ask).
  const list = "//div[contains(@class,'grid-workbench')]"
  const addButton =
    `${list}//*[.//*[normalize-space()='邻座']][contains(normalize-space(), '${ROW_NAME}')]` +
    "[.//button[normalize-space()='添加到本机']]"
  await refreshUntil(
    d,
    "A's row under 邻座",
    async () => ((await d.findElements(By.xpath(addButton))).length ? true : null),
    () => clickText(d, list, '刷新'),
  )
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

  await expectNothingLeft(a, b)
})

async function openCanvas(d: WebDriver): Promise<void> {
  await openGenerate(d, 'canvas')
  await d.wait(until.elementLocated(By.css('.canvas-workbench .vue-flow__pane')), 20_000)
  // The side panel's graph tab holds the list of colleagues' graphs.
  await clickText(d, "//div[contains(@class,'graph-tabs')]", '画布')
  await d.wait(until.elementLocated(By.css('[data-graph-list]')), 20_000)
}

interface StoredGraph {
  id: string
  name: string
  groupId: string
  shared: boolean
  nodes: { type: string; config: { files?: { path?: string }[] } }[]
}
interface Graphs {
  currentId: string
  groups: { id: string; name: string }[]
  graphs: StoredGraph[]
}

test.skipIf(rig === null)("B adds A's shared graph with its picture from the canvas side panel", async () => {
  const { a, b } = await instances()
  const d = b.driver
  await openCanvas(d)

  // The canvas's 邻座 list: 刷新 until A's graph is listed and can be added. (The driver reads
  // the text of a line cut with an ellipsis as empty, so rows are matched by their text content.)
  const list = 'section.lan-work-list.is-canvas'
  const itemXPath =
    "//section[contains(@class,'lan-work-list') and contains(@class,'is-canvas')]//li[contains(@class,'lan-work-item')]" +
    `[.//*[contains(@class,'lan-work-name')][normalize-space()='${GRAPH_NAME}']]`
  const item = await refreshUntil(
    d,
    "A's graph under 邻座",
    async () => {
      const li = (await d.findElements(By.xpath(itemXPath)))[0]
      return li && (await li.findElement(By.css('button.lan-work-add')).isEnabled()) ? li : null
    },
    () => d.findElement(By.css(`${list} .lan-work-refresh`)).click(),
  )
  const note = await item.findElement(By.css('.lan-work-note')).getAttribute('textContent')
  expect(note).toContain(ALIAS_A)
  expect(note).toContain('2 节点')

  await item.findElement(By.css('button.lan-work-add')).click()
  const graphsFile = join(b.dataDir, 'graphs.json')
  const { graphs, copy } = await waitFor(`the graph in 来自${ALIAS_A}`, 30_000, async () => {
    if (!existsSync(graphsFile)) return null
    const graphs = JSON.parse(readFileSync(graphsFile, 'utf8')) as Graphs
    const group = graphs.groups.find((g) => g.name === `来自${ALIAS_A}`)
    const copy = group && graphs.graphs.find((g) => g.groupId === group.id)
    return copy ? { graphs, copy } : null
  })
  expect(copy.name).toBe(GRAPH_NAME)
  // A copy is the receiver's own: a new id, not shared on, and the open graph.
  expect(copy.id).not.toBe(GRAPH_ID)
  expect(copy.shared).toBe(false)
  expect(graphs.currentId).toBe(copy.id)
  const paths = copy.nodes.flatMap((n) => (n.type === 'input.image' ? (n.config.files ?? []).map((f) => f.path ?? '') : []))
  expect(paths).toHaveLength(1)
  expect(paths[0]!.startsWith(join(b.dataDir, 'canvas-files') + '/')).toBe(true)
  expect(readFileSync(paths[0]!).equals(GRAPH_PICTURE)).toBe(true)

  // The graph list names where the copy came from.
  const row = await d.wait(until.elementLocated(By.css(`[data-graph-row="${copy.id}"]`)), 20_000)
  await waitFor('the origin under the graph', 10_000, async () =>
    ((await row.getAttribute('textContent')) ?? '').includes(`来自 ${ALIAS_A} 的副本`) ? true : null,
  )
  expect(await row.getAttribute('class')).toContain('is-current')
  // The origin stands under the name: the name keeps the row's width and is not cut.
  expect(
    await d.executeScript<boolean>(
      'const name = arguments[0].querySelector(".graph-row-name"); return name.clientWidth > 0 && name.scrollWidth <= name.clientWidth',
      row,
    ),
  ).toBe(true)
  await d.wait(until.elementLocated(By.css('.graph-node[data-node-type="input.image"]')), 20_000)

  // The picture waits until the success toast has come and faded out, and nothing moves.
  await waitForToast(d, '已添加到本机')
  let stillSince = Infinity
  await waitFor('the page to settle', 15_000, async () => {
    const still = await d.executeScript<boolean>(
      `return !document.querySelector('[data-sonner-toast], .overlay-root') &&
         document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity)`,
    )
    stillSince = still ? Math.min(stillSince, Date.now()) : Infinity
    return Date.now() - stillSince >= 500 ? true : null
  })
  // Two frames, so that what the page shows has been painted.
  await b.inPage('requestAnimationFrame(() => requestAnimationFrame(() => arguments[0]()))')
  // A long status ("没有可运行的生成或发送节点") leaves the run capsule's buttons on one line.
  const linesOf = await d.executeScript<Record<string, number>>(
    `const lines = {}
     for (const el of document.querySelectorAll('.canvas-capsule > *')) {
       const range = document.createRange()
       range.selectNodeContents(el)
       lines[el.textContent.trim()] = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size
     }
     return lines`,
  )
  expect(linesOf).toMatchObject({ 运行: 1, 适配: 1, 整理: 1, 小地图: 1 })
  expect(Object.values(linesOf).every((n) => n === 1)).toBe(true)
  await screenshot(d, 'lan-work-canvas.png')
  await expectNothingLeft(a, b)
})
