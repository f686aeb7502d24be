// Menus and panels that float over other content, in the real program: the canvas's 「画布操作」
// menu, floating inspector, nodes laid over other nodes and the node search a double click opens, a
// template's 「…」 menu and the shelf. Each is opaque and draws no
// blur, and every piece of text in it reads at 4.5:1 or more against what is drawn right behind it,
// in the light and the dark theme, whatever page lies under it. Screenshots of each in both themes
// go to build/e2e-artifacts/.
import { By, until, type WebDriver } from 'selenium-webdriver'
import { afterEach, expect, test } from 'vitest'
import { graphEdge, graphNode, graphsDocument, openGenerate, screenshot, sleep, startProgram, waitFor, waitForFrame, writeDocs, type Program } from './harness'

const ACCEPTED = { version: 1, accepted: { version: 1, acceptedAt: 1_700_000_000_000, source: 'bundled' } }

let program: Program | null = null
afterEach(async () => {
  await program?.stop()
  program = null
})

const GRAPHS = graphsDocument(
  'graph-surfaces',
  '浮层',
  [graphNode('t', 'input.text', 0, { value: '海边的灯塔', multiline: false }), graphNode('p', 'output.preview', 300)],
  [graphEdge('e1', 't', 'text', 'p', 'value')],
).document

const PACK = {
  version: 1,
  id: 'tpk-surfaces',
  name: '浮层模板',
  summary: '说明',
  kind: 'studio',
  createdAt: 1,
  updatedAt: 1,
  origin: { kind: 'studio', sourceId: 'studio', sourceName: '常规' },
  inputs: [],
  workflow: {
    kind: 'studio',
    draft: { mode: 'text', prompt: '一只猫', styleId: '', vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '1:1', imageResolution: '1K', imageQuality: 'auto', refs: [], count: 1 },
  },
  assets: [],
  embeddedRows: [],
  embeddedStyles: [],
  embeddedTemplates: [],
  engine: { nodeTypes: [], minApp: '0.1.3' },
  flags: { confirmAutoPass: false, maxDelaySec: 0, networkNodes: 1 },
}

// In the page: the surface's opacity and blur, and each piece of its text (not of a disabled
// control) whose contrast against the colour behind it is below 4.5:1. The colour behind a text is
// the nearest background at or above it within the surface, laid over the surface's own.
const READ_SURFACE = `
const surface = document.querySelector(arguments[0])
if (!surface) return null
const rgba = (css) => { const v = (css.match(/[\\d.]+/g) || []).map(Number); return [v[0] || 0, v[1] || 0, v[2] || 0, v.length > 3 ? v[3] : 1] }
const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1)
const lum = (c) => { const [r, g, b] = c.slice(0, 3).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4 }); return 0.2126 * r + 0.7152 * g + 0.0722 * b }
const ratio = (a, b) => { const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x); return (hi + 0.05) / (lo + 0.05) }
const style = getComputedStyle(surface)
const own = rgba(style.backgroundColor)
const low = []
for (const el of [surface, ...surface.querySelectorAll('*')]) {
  const text = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join('').trim()
  if (!text || el.closest(':disabled, [aria-disabled="true"]')) continue
  const s = getComputedStyle(el)
  const box = el.getBoundingClientRect()
  if (s.visibility !== 'visible' || box.width < 1 || box.height < 1) continue
  let behind = own
  for (let e = el; e && e !== surface.parentElement; e = e.parentElement) {
    const bg = rgba(getComputedStyle(e).backgroundColor)
    if (bg[3] > 0) { behind = e === surface ? own : over(bg, own); break }
  }
  const color = over(rgba(s.color), behind)
  const r = ratio(color, behind)
  if (r < 4.5) low.push(text.slice(0, 20) + ' ' + r.toFixed(2))
}
return { alpha: own[3], blur: style.backdropFilter || style.webkitBackdropFilter || 'none', low }`

interface Seen {
  alpha: number
  blur: string
  low: string[]
}

/**
 * The surface's reading in the light and then the dark theme, once its colours have settled; with a
 * name, a screenshot of each. (WebDriver's screenshot never answers while the canvas's node search is
 * open, so that one goes without.)
 */
async function readInThemes(d: WebDriver, css: string, name: string | null): Promise<(Seen & { theme: string })[]> {
  const out: (Seen & { theme: string })[] = []
  for (const theme of ['light', 'dark']) {
    await d.executeScript('const r = document.documentElement; r.classList.remove("light", "dark"); r.classList.add(arguments[0])', theme)
    let last = ''
    const seen = await waitFor(`settled colours of ${css}`, 10_000, async () => {
      const now = await d.executeScript<Seen | null>(READ_SURFACE, css)
      const same = JSON.stringify(now) === last
      last = JSON.stringify(now)
      await sleep(150)
      return same && now ? now : null
    })
    out.push({ theme, ...seen })
    if (name) await screenshot(d, `${name}-${theme}.png`)
  }
  await d.executeScript('const r = document.documentElement; r.classList.remove("dark"); r.classList.add("light")')
  return out
}

const READABLE = [
  { theme: 'light', alpha: 1, blur: 'none', low: [] },
  { theme: 'dark', alpha: 1, blur: 'none', low: [] },
]

test('floating menus and panels are opaque and their text readable in both themes', async () => {
  program = await startProgram()
  const p = program
  const docs: Record<string, unknown> = {
    'agreement.json': ACCEPTED,
    'appearance.json': { canvasPanels: { library: true, inspector: true, minimap: true, sideTab: 'nodes', inspectorMode: 'float' } },
    'graphs.json': GRAPHS,
    'templates.json': { version: 1, items: [PACK] },
  }
  await writeDocs(p, docs)
  const d = p.driver
  await d.navigate().refresh()
  await waitForFrame(d)

  // The canvas: its menu, then the inspector floating beside the chosen node. The canvas page lies
  // under both, its nodes and dotted background included.
  await openGenerate(d, 'canvas')
  await d.wait(until.elementLocated(By.css('.canvas-workbench .graph-node[data-node-type="input.text"]')), 20_000)
  await d.findElement(By.css('.graph-stage-menu summary')).click()
  await d.wait(until.elementIsVisible(await d.findElement(By.css('.graph-stage-menu .graph-menu'))), 5_000)
  expect(await readInThemes(d, '.graph-stage-menu .graph-menu', 'canvas-menu')).toEqual(READABLE)
  await d.findElement(By.css('.graph-stage-menu summary')).click()
  await d.executeScript('arguments[0].click()', await d.findElement(By.css('.graph-node[data-node-type="input.text"] .graph-node-title')))
  await d.wait(until.elementLocated(By.css('.graph-float [data-graph-inspector] textarea')), 10_000)
  expect(await readInThemes(d, '.graph-float', 'canvas-float-inspector')).toEqual(READABLE)

  // A template's menu over the list of templates.
  await d.findElement(By.css('nav.sidebar button[aria-label="模板"]')).click()
  const more = await d.wait(until.elementLocated(By.css('[data-pack="浮层模板"] button[aria-label="模板菜单"]')), 20_000)
  await more.click()
  await d.wait(until.elementLocated(By.css('.tpl-menu')), 5_000)
  expect(await readInThemes(d, '.tpl-menu', 'template-menu')).toEqual(READABLE)

  // The shelf, woken by the pointer at the window's right edge, over the templates page.
  const zone = await d.findElement(By.css('.shelf-zone'))
  await d.actions({ async: true }).move({ origin: zone }).perform()
  await d.wait(until.elementLocated(By.css('.shelf-panel.is-open')), 10_000)
  expect(await readInThemes(d, '.shelf-panel', 'shelf-panel')).toEqual(READABLE)
})

// Two nodes, the second laid over the first: its head, ports and the first node's line lie under it.
const OVERLAP = graphsDocument(
  'graph-overlap',
  '叠放',
  [
    graphNode('under', 'input.text', 0, { value: '下面的节点', multiline: false }),
    graphNode('over', 'input.text', 60, { value: '上面的节点', multiline: false }),
    graphNode('p', 'output.preview', 320),
  ],
  [graphEdge('e1', 'under', 'text', 'p', 'value')],
).document

// In the page: where the node search lies against the window, and whether its list scrolls inside it.
const PALETTE_BOX = `
const palette = document.querySelector('.graph-palette')
const list = palette && palette.querySelector('.graph-palette-list')
if (!palette || !list) return null
const p = palette.getBoundingClientRect()
const l = list.getBoundingClientRect()
return { inWindow: p.top >= 0 && p.bottom <= innerHeight, listInside: l.bottom <= p.bottom + 0.5, scrolls: list.scrollHeight > list.clientHeight }`

test('canvas nodes and the node search are opaque, their text readable in both themes, the search inside the window', async () => {
  program = await startProgram()
  const p = program
  const docs: Record<string, unknown> = {
    'agreement.json': ACCEPTED,
    'appearance.json': { canvasPanels: { library: true, inspector: false, minimap: true, sideTab: 'nodes', inspectorMode: 'dock' } },
    'graphs.json': OVERLAP,
  }
  await writeDocs(p, docs)
  const d = p.driver
  await d.navigate().refresh()
  await waitForFrame(d)
  await openGenerate(d, 'canvas')
  await d.wait(until.elementLocated(By.css('.vue-flow__node[data-id="over"] .graph-node')), 20_000)
  expect(await readInThemes(d, '.vue-flow__node[data-id="over"] .graph-node', 'canvas-node-over')).toEqual(READABLE)

  // A double click low on the empty pane opens the node search there, held inside the stage.
  const stage = await d.findElement(By.css('.canvas-workbench .canvas-stage'))
  const rect = await stage.getRect()
  await d
    .actions({ async: true })
    .move({ origin: stage, x: Math.round(rect.width * 0.35 - rect.width / 2), y: Math.round(rect.height / 2 - 100) })
    .doubleClick()
    .perform()
  await d.wait(until.elementLocated(By.css('.graph-palette .graph-palette-item')), 10_000)
  expect(await d.executeScript(PALETTE_BOX)).toEqual({ inWindow: true, listInside: true, scrolls: true })
  expect(await readInThemes(d, '.graph-palette', null)).toEqual(READABLE)
})
