// The canvas tab in the real program against the fake vendor program: a small graph is built by
// hand (library, palette, handles dragged, inspector), run with its lamps followed, found again
// after a restart with its last run, and run again from the cache. A confirmation node pauses a
// run until "通过"; with the context menu open, Escape closes it and a second Escape cancels.
// A screenshot of the finished run is kept in build/e2e-artifacts/.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { By, Key, Origin, until, type WebDriver, type WebElement } from 'selenium-webdriver'
import { afterEach, expect, test } from 'vitest'
import { REPO, Waiting, graphEdge, graphNode, graphsDocument, openGenerate, settled, startProgram, surfaceInThemes, waitClickable, waitFor, waitForFrame, writeDocs, type Program, screenshot } from './harness'
import { saveRelayChannel, startFakeVendor, type FakeVendorProcess } from './ai/fakeVendor'
import { startKeyring } from './ai/keyring'

const ARTIFACTS = join(REPO, 'build', 'e2e-artifacts')
const PNG_B64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=='
const IMAGE_MODEL = { id: 'gpt-image-2', vendor: 'gpt', vendorLabel: 'OpenAI', mode: 'image', providerKind: 'openai-image', label: 'GPT Image 2' }
const ACCEPTED = { version: 1, accepted: { version: 1, acceptedAt: 1_700_000_000_000, source: 'bundled' } }
const IMAGE_ANSWER = JSON.stringify({ created: 1, data: [{ b64_json: PNG_B64 }] })

let program: Program | null = null
let vendor: FakeVendorProcess | null = null

afterEach(async () => {
  await program?.stop()
  program = null
  await vendor?.stop()
  vendor = null
})

function readDoc(p: Program, name: string): unknown {
  const file = join(p.dataDir, name)
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null
}

async function setUp(extra: Record<string, unknown> = {}): Promise<Program> {
  vendor = await startFakeVendor()
  program = await startProgram()
  const p = program
  await startKeyring(p)
  await saveRelayChannel(p, vendor.baseUrl)
  const docs: Record<string, unknown> = {
    'agreement.json': ACCEPTED,
    'account.json': { version: 1, nickname: '', email: 'canvas@example.cn', emailVerifiedAt: 1_700_000_000_000 },
    'models.prefs.json': { version: 2, models: [IMAGE_MODEL] },
    'appearance.json': { canvasPanels: { library: true, inspector: true, minimap: true, sideTab: 'nodes', inspectorMode: 'float' } },
    ...extra,
  }
  await writeDocs(p, docs)
  return p
}

/** Reloads the page and opens the canvas tab of the generate page. */
async function openCanvas(p: Program): Promise<void> {
  const d = p.driver
  await d.navigate().refresh()
  await waitForFrame(d)
  await openGenerate(d, 'canvas')
  await d.wait(until.elementLocated(By.css('.canvas-workbench .vue-flow__pane')), 20_000)
}

const nodeCss = (type: string) => `.graph-node[data-node-type="${type}"]`

async function nodeOf(d: WebDriver, type: string): Promise<WebElement> {
  return d.wait(until.elementLocated(By.css(nodeCss(type))), 10_000)
}

async function lampOf(d: WebDriver, type: string): Promise<string> {
  return (await d.findElement(By.css(nodeCss(type))).getAttribute('data-status')) ?? ''
}

async function statusText(d: WebDriver): Promise<string> {
  return d.findElement(By.css('[data-canvas-status]')).getText()
}

async function bodyText(d: WebDriver): Promise<string> {
  return d.executeScript<string>('return document.body.innerText')
}

async function drag(d: WebDriver, from: WebElement, to: WebElement): Promise<void> {
  const a = await from.getRect()
  const b = await to.getRect()
  const steps = 10
  let actions = d.actions({ async: true }).move({ origin: from }).press()
  for (let i = 1; i <= steps; i++) {
    actions = actions.move({
      origin: Origin.VIEWPORT,
      x: Math.round(a.x + a.width / 2 + ((b.x - a.x + (b.width - a.width) / 2) * i) / steps),
      y: Math.round(a.y + a.height / 2 + ((b.y - a.y + (b.height - a.height) / 2) * i) / steps),
      duration: 20,
    })
  }
  await actions.pause(100).release().perform()
}

async function handle(d: WebDriver, type: string, id: string): Promise<WebElement> {
  return d.findElement(By.css(`${nodeCss(type)} .vue-flow__handle[data-handleid="${id}"]`))
}

/**
 * A double click at a point of an element (offsets from its centre), as the page receives it: the
 * pointer moves there, then the element under it gets the dblclick. The driver's own two clicks
 * reach the web view one after the other, and on a loaded machine they can come further apart
 * than the double-click interval, so that the page sees two single clicks and no double click.
 */
async function doubleClickAt(d: WebDriver, element: WebElement, dx = 0, dy = 0): Promise<void> {
  await d.actions({ async: true }).move({ origin: element, x: dx, y: dy }).perform()
  await d.executeScript(
    `const box = arguments[0].getBoundingClientRect();
     const x = box.left + box.width / 2 + arguments[1], y = box.top + box.height / 2 + arguments[2];
     document.elementFromPoint(x, y).dispatchEvent(new MouseEvent('dblclick', { bubbles: true, cancelable: true, view: window, clientX: x, clientY: y, button: 0, detail: 2 }))`,
    element,
    dx,
    dy,
  )
}

async function paneDoubleClick(d: WebDriver, dx: number, dy: number): Promise<void> {
  await doubleClickAt(d, await d.findElement(By.css('.canvas-workbench .vue-flow__pane')), dx, dy)
}

async function chooseFromPalette(d: WebDriver, query: string, type: string): Promise<void> {
  const field = await d.wait(until.elementLocated(By.css('.graph-palette input')), 10_000)
  await field.sendKeys(query)
  await d.wait(until.elementLocated(By.css(`.graph-palette-item.is-active[data-node-type="${type}"]`)), 5_000)
  await field.sendKeys(Key.ENTER)
  await d.wait(async () => (await d.findElements(By.css('.graph-palette'))).length === 0, 5_000)
}

/** Escape with nothing open clears the selection (and so hides the floating inspector). */
async function clearSelection(d: WebDriver): Promise<void> {
  await d.actions({ async: true }).sendKeys(Key.ESCAPE).perform()
  await d.wait(async () => (await d.findElements(By.css('.graph-float [data-node-id]'))).every(() => false), 5_000)
}

async function select(d: WebDriver, type: string): Promise<void> {
  await clearSelection(d)
  // A click through the page: the node may sit under the minimap or the run capsule.
  await d.executeScript('arguments[0].click()', await d.findElement(By.css(`${nodeCss(type)} .graph-node-title`)))
  await d.wait(until.elementLocated(By.css(`.graph-float [data-graph-inspector] [data-node-id]`)), 5_000)
}

async function transform(d: WebDriver): Promise<string> {
  return d.executeScript<string>('return document.querySelector(".vue-flow__transformationpane").style.transform')
}

test('a graph built by hand runs, comes back after a restart with its last run, and runs again from the cache', async () => {
  const p = await setUp()
  let d = p.driver
  await openCanvas(p)

  // The first visit shows the sample graph; a new graph starts empty.
  await d.wait(async () => (await d.findElements(By.css('.graph-node'))).length === 3, 10_000)
  await d.findElement(By.css('.graph-stage-menu summary')).click()
  await d.findElement(By.xpath("//details[contains(@class,'graph-stage-menu')]//button[normalize-space()='新建']")).click()
  await d.wait(async () => (await d.findElements(By.css('.graph-node'))).length === 0, 10_000)
  // The new graph is revealed in the graph tab; the node tab holds the library.
  await d.findElement(By.xpath("//aside[@data-graph-side]//button[@role='tab' and normalize-space()='节点']")).click()

  // A text input from the library, the image model and the preview from the palette.
  await doubleClickAt(d, await d.findElement(By.css('[data-graph-library-item][data-node-type="input.text"]')))
  await nodeOf(d, 'input.text')
  await clearSelection(d)
  await paneDoubleClick(d, -330, 50)
  await chooseFromPalette(d, '生图', 'ai.image')
  await clearSelection(d)
  await paneDoubleClick(d, 250, -250)
  await chooseFromPalette(d, '预览', 'output.preview')
  await nodeOf(d, 'output.preview')
  await clearSelection(d)
  expect(await d.findElements(By.css('.graph-node'))).toHaveLength(3)

  // Connect them by dragging from output handles onto input handles.
  await drag(d, await handle(d, 'input.text', 'out:text'), await handle(d, 'ai.image', 'in:prompt'))
  await d.wait(async () => (await d.findElements(By.css('.vue-flow__edge'))).length === 1, 5_000)
  await drag(d, await handle(d, 'ai.image', 'out:image'), await handle(d, 'output.preview', 'in:value'))
  await d.wait(async () => (await d.findElements(By.css('.vue-flow__edge'))).length === 2, 5_000)

  // Type the prompt and choose the model in the floating inspector.
  await select(d, 'input.text')
  await d.findElement(By.css('.graph-float textarea')).sendKeys('一只橘猫趴在窗台上')
  await select(d, 'ai.image')
  await d.findElement(By.css('.graph-float select[data-field="model"] option[value="gpt-image-2"]')).click()
  expect(await statusText(d)).toBe('就绪')

  // Run: the lamps pass their states and the preview shows the picture.
  await vendor!.next({ path: '/v1/images/generations', sse: [IMAGE_ANSWER], delayMs: 2500 })
  await d.findElement(By.css('[data-action="run"]')).click()
  await waitFor('the running lamp', 10_000, async () => ((await lampOf(d, 'ai.image')) === 'running' ? true : null))
  expect(await lampOf(d, 'input.text')).toBe('succeeded')
  expect(await lampOf(d, 'output.preview')).toBe('waiting')
  expect(await statusText(d)).toBe('1 / 3 完成')
  await waitFor('the finished run', 20_000, async () => ((await lampOf(d, 'output.preview')) === 'succeeded' ? true : null))
  expect(await bodyText(d)).toContain('画布跑完了')
  expect(await statusText(d)).toMatch(/^完成 · 3 \/ 3 · 用时 \ds$/)
  const preview = await d.findElement(By.css(`${nodeCss('output.preview')} img`))
  await waitFor('the picture shown', 10_000, async () => ((await d.executeScript<number>('return arguments[0].naturalWidth', preview)) > 0 ? true : null))
  const seen = (await vendor!.requests()).filter((r) => r.target === '/v1/images/generations')
  expect(seen).toHaveLength(1)
  expect(JSON.parse(seen[0]!.body)).toMatchObject({ model: 'gpt-image-2', prompt: '一只橘猫趴在窗台上' })
  // The history line is written once the run has ended.
  const history = await waitFor('the history line', 10_000, async () => {
    const lines = ((readDoc(p, 'history.json') ?? []) as { source: string; resultPath: string }[]).filter((e) => e.source === 'canvas')
    return lines.length > 0 ? lines : null
  })
  expect(history).toHaveLength(1)
  expect(history[0]!.resultPath).toContain('outputs')
  expect(existsSync(history[0]!.resultPath)).toBe(true)
  mkdirSync(ARTIFACTS, { recursive: true })
  await screenshot(d, 'canvas-finished-run.png')

  // Move the view, let it be saved, and restart.
  await clearSelection(d)
  await d.actions({ async: true }).keyDown('f').keyUp('f').perform()
  // The fit animates; the view it ends on is what the document must hold before the restart.
  await settled(d)
  const view = await transform(d)
  type Saved = { currentId: string; graphs: { id: string; viewport?: { x: number; y: number; zoom: number }; nodes: { type: string; config: Record<string, unknown> }[]; edges: unknown[] }[] }
  const graphs = await waitFor('the fitted view in graphs.json', 10_000, async () => {
    const doc = readDoc(p, 'graphs.json') as Saved
    const v = doc.graphs.find((g) => g.id === doc.currentId)?.viewport
    const numbers = (view.match(/-?\d+(\.\d+)?(e-?\d+)?/g) ?? []).map(Number)
    const same = !!v && numbers.length === 3 && [v.x, v.y, v.zoom].every((n, i) => Math.abs(n - numbers[i]!) < 0.01)
    return same ? doc : new Waiting(`saved ${JSON.stringify(v)}, shown ${view}`)
  })
  const saved = graphs.graphs.find((g) => g.id === graphs.currentId)!
  expect(saved.nodes.map((n) => n.type).sort()).toEqual(['ai.image', 'input.text', 'output.preview'])
  await p.restart()
  d = p.driver
  await openCanvas(p)
  await d.wait(async () => (await d.findElements(By.css('.graph-node'))).length === 3, 10_000)
  expect(await d.findElements(By.css('.vue-flow__edge'))).toHaveLength(2)
  await waitFor('the restored viewport', 5_000, async () => ((await transform(d)) === view ? true : null))
  expect(await statusText(d)).toMatch(/^完成 · 3 \/ 3 · 用时 \ds$/)
  expect(await lampOf(d, 'ai.image')).toBe('succeeded')
  await select(d, 'input.text')
  expect(await d.findElement(By.css('.graph-float textarea')).getAttribute('value')).toBe('一只橘猫趴在窗台上')

  // A second run takes every result from the cache; the vendor is not asked again.
  await clearSelection(d)
  await d.findElement(By.css('[data-action="run"]')).click()
  await waitFor('the cached run', 20_000, async () => (/^完成 · 3 \/ 3 · 缓存 \d/.test(await statusText(d)) ? true : null))
  expect(await lampOf(d, 'ai.image')).toBe('cached')
  expect((await vendor!.requests()).filter((r) => r.target === '/v1/images/generations')).toHaveLength(1)
})

test('a confirmation pauses a run until "通过"; Escape closes the menu first, then cancels the run', async () => {
  const graphs = graphsDocument(
    'graph-confirm',
    '确认',
    [
      graphNode('t', 'input.text', 0, { value: '海边的灯塔', multiline: false }),
      graphNode('img', 'ai.image', 300, { vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '1:1', imageResolution: '1K', imageQuality: '', count: 1, concurrency: 2 }),
      graphNode('ok', 'logic.confirm', 600, { note: '看看再发' }),
      graphNode('p', 'output.preview', 900),
    ],
    [graphEdge('e1', 't', 'text', 'img', 'prompt'), graphEdge('e2', 'img', 'image', 'ok', 'value'), graphEdge('e3', 'ok', 'value', 'p', 'value')],
  )
  const p = await setUp({ 'graphs.json': graphs.document })
  const d = p.driver
  await openCanvas(p)
  await nodeOf(d, 'logic.confirm')

  // Escape with the menu open during a run: the first closes the menu, the second cancels.
  await vendor!.next({ path: '/v1/images/generations', sse: [IMAGE_ANSWER], delayMs: 6000 })
  await d.findElement(By.css('[data-action="run"]')).click()
  await waitFor('the running lamp', 10_000, async () => ((await lampOf(d, 'ai.image')) === 'running' ? true : null))
  const pane = await d.findElement(By.css('.canvas-workbench .vue-flow__pane'))
  await d.actions({ async: true }).move({ origin: pane, x: 0, y: 250 }).contextClick().perform()
  await d.wait(until.elementLocated(By.css('.graph-context')), 5_000)
  await d.actions({ async: true }).sendKeys(Key.ESCAPE).perform()
  await d.wait(async () => (await d.findElements(By.css('.graph-context'))).length === 0, 5_000)
  expect(await d.findElements(By.css('[data-action="cancel"]'))).toHaveLength(1)
  await d.actions({ async: true }).sendKeys(Key.ESCAPE).perform()
  await waitFor('the cancelled run', 10_000, async () => ((await statusText(d)) === '已取消' ? true : null))

  // The confirmation pauses the run; "通过" lets it finish.
  await vendor!.next({ path: '/v1/images/generations', sse: [IMAGE_ANSWER] })
  await d.findElement(By.css('[data-action="run"]')).click()
  await waitFor('the pause', 20_000, async () => ((await statusText(d)) === '等待确认 1 个' ? true : null))
  expect(await lampOf(d, 'logic.confirm')).toBe('paused')
  expect(await lampOf(d, 'output.preview')).toBe('waiting')
  await d.findElement(By.xpath(`//div[contains(@class,'graph-node') and @data-node-type='logic.confirm']//button[normalize-space()='通过']`)).click()
  await waitFor('the finished run', 20_000, async () => ((await lampOf(d, 'output.preview')) === 'succeeded' ? true : null))
  expect(await statusText(d)).toMatch(/^完成 · 4 \/ 4/)
})

test('refused connections say why and change nothing', async () => {
  const p = await setUp()
  const d = p.driver
  await openCanvas(p)
  await d.wait(async () => (await d.findElements(By.css('.graph-node'))).length === 3, 10_000)
  await d.wait(async () => (await d.findElements(By.css('.vue-flow__edge'))).length === 2, 10_000)
  const said = (text: string) => waitFor(`"${text}"`, 5_000, async () => ((await bodyText(d)).includes(text) ? true : null))
  // The view settles (its saved place, the nodes' measured sizes) before a handle can be pressed.
  const free = (el: WebElement) => waitClickable(d, el).then(() => el)

  // New connections the checks refuse: onto the node's own input, and onto a port of another type.
  await drag(d, await free(await handle(d, 'ai.image', 'out:image')), await handle(d, 'ai.image', 'in:prompt'))
  await said('不能连到自己')
  await clearSelection(d)
  await drag(d, await free(await handle(d, 'input.text', 'out:text')), await handle(d, 'ai.image', 'in:style'))
  await said('类型不匹配')
  await clearSelection(d)
  expect(await d.findElements(By.css('.vue-flow__edge'))).toHaveLength(2)

  // The prompt edge's end dropped on the style port: it stays where it was.
  const promptEnd = await d.findElement(By.css('.vue-flow__edge[data-id] .vue-flow__edgeupdater-target'))
  await drag(d, await free(promptEnd), await handle(d, 'ai.image', 'in:style'))
  await said('这个口连不上')
  expect(await d.findElements(By.css('.vue-flow__edge'))).toHaveLength(2)

  // The minimap follows the theme (screenshots kept for both).
  const minimap = await surfaceInThemes(d, '.canvas-workbench .vue-flow__minimap', 'canvas-minimap')
  expect(minimap.map((m) => [m.theme, m.alpha, m.background === 'rgb(255, 255, 255)'])).toEqual([
    ['light', 1, true],
    ['dark', 1, false],
  ])
  // The text inspector: "AI 帮写" lies over neither the text's lines nor the "多条" switch.
  await select(d, 'input.text')
  const overlaps = await d.executeScript<boolean[]>(`
    const float = document.querySelector('.graph-float')
    const button = float.querySelector('.prompt-assist-button').getBoundingClientRect()
    const field = float.querySelector('textarea')
    const f = field.getBoundingClientRect()
    const textTop = f.top + parseFloat(getComputedStyle(field).paddingTop)
    const chip = [...float.querySelectorAll('button')].find((b) => b.textContent.trim() === '多条').getBoundingClientRect()
    const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom
    return [button.bottom > textTop, meets(button, chip)]`)
  expect(overlaps).toEqual([false, false])
})
