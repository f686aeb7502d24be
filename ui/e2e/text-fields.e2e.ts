// Every text field of the pages and of the dialogs and in-place renames they open is wide and high
// enough to show what is typed, in the real program: none narrower than 6 em of its own font, none
// whose text box is lower than its font. Number fields keep the width their page gives them and are
// not counted. The canvas's 重命名 dialog opens with the old name selected, so typing replaces it.
import { By, Key, until, type WebDriver } from 'selenium-webdriver'
import { afterEach, expect, test } from 'vitest'
import { clickFree, graphNode, graphsDocument, openGenerate, screenshot, startProgram, waitFor, waitForFrame, writeDocs, type Program } from './harness'

const ACCEPTED = { version: 1, accepted: { version: 1, acceptedAt: 1_700_000_000_000, source: 'bundled' } }

let program: Program | null = null
afterEach(async () => {
  await program?.stop()
  program = null
})

const GRAPHS = graphsDocument('graph-fields', '字段画布', [graphNode('t', 'input.text', 0, { value: '海边', multiline: false })], []).document

const TASKS = {
  version: 3,
  groups: [{ id: 'g1', name: '分组一', shared: false, collapsed: false }],
  rows: [{ id: 'r1', name: '第一行', groupId: 'g1', shared: false, imageHistory: [], cells: [] }],
}

interface FieldSeen {
  name: string
  widthEm: number
  textHeight: number
  fontSize: number
}

// In the page: each text field on screen (not hidden, not of a closed tab), its width in ems of its
// own font and the height of its text box (inside padding and border) against its font size.
const READ_FIELDS = `
const typed = ['', 'text', 'search', 'url', 'email', 'password', 'tel']
const out = []
for (const el of document.querySelectorAll('input, textarea')) {
  if (el.tagName === 'INPUT' && !typed.includes((el.getAttribute('type') || '').toLowerCase())) continue
  const r = el.getBoundingClientRect()
  if (r.width === 0 && r.height === 0) continue
  const s = getComputedStyle(el)
  if (s.visibility !== 'visible') continue
  const px = (v) => parseFloat(v) || 0
  const font = px(s.fontSize)
  const textHeight = r.height - px(s.paddingTop) - px(s.paddingBottom) - px(s.borderTopWidth) - px(s.borderBottomWidth)
  const name = el.getAttribute('aria-label') || el.getAttribute('placeholder') || el.className || el.tagName.toLowerCase()
  out.push({ name, widthEm: Math.round((r.width / font) * 10) / 10, textHeight: Math.round(textHeight * 10) / 10, fontSize: font })
}
return out`

/** The fields of what is on screen now that are too narrow or too low, each named with `where`. */
async function tooSmall(d: WebDriver, where: string, seenNames: string[]): Promise<string[]> {
  const fields = await d.executeScript<FieldSeen[]>(READ_FIELDS)
  seenNames.push(...fields.map((f) => `${where}: ${f.name}`))
  return fields
    .filter((f) => f.widthEm < 6 || f.textHeight < f.fontSize)
    .map((f) => `${where}: ${f.name} (${f.widthEm} em wide, text box ${f.textHeight} px high at ${f.fontSize} px)`)
}

async function openPage(d: WebDriver, label: string): Promise<void> {
  await clickFree(d, () => d.findElement(By.css(`nav.sidebar button[aria-label="${label}"]`)))
}

test('every text field of the pages and their dialogs is wide and high enough to read', async () => {
  program = await startProgram()
  const p = program
  const docs: Record<string, unknown> = {
    'agreement.json': ACCEPTED,
    'appearance.json': { canvasPanels: { library: true, inspector: true, minimap: true, sideTab: 'graphs', inspectorMode: 'float' } },
    'graphs.json': GRAPHS,
    'tasks.json': TASKS,
  }
  await writeDocs(p, docs)
  const d = p.driver
  await d.navigate().refresh()
  await waitForFrame(d)
  const small: string[] = []
  const seen: string[] = []

  // The generate page's three tabs.
  await openGenerate(d, 'grid')
  await d.wait(until.elementLocated(By.css('.grid-workbench [data-row-id="r1"]')), 20_000)
  small.push(...(await tooSmall(d, '多维表', seen)))
  await clickFree(d, () => d.findElement(By.css('[role="tab"][data-mode="studio"]')))
  small.push(...(await tooSmall(d, '常规', seen)))

  // The canvas, its graph list's group renamed in place, then its 重命名 dialog.
  await openGenerate(d, 'canvas')
  await d.wait(until.elementLocated(By.css('.canvas-workbench .graph-node[data-node-type="input.text"]')), 20_000)
  small.push(...(await tooSmall(d, '画布流', seen)))
  await d.actions({ async: true }).doubleClick(await d.findElement(By.css('.graph-group[data-group-id="group-1"] .graph-group-name'))).perform()
  await d.wait(until.elementLocated(By.css('.graph-group .graph-rename-field')), 10_000)
  small.push(...(await tooSmall(d, '画布流 分组改名', seen)))
  await d.actions({ async: true }).sendKeys(Key.ESCAPE).perform()
  await d.wait(async () => (await d.findElements(By.css('.graph-group .graph-rename-field'))).length === 0, 10_000)

  await d.findElement(By.css('.graph-stage-menu summary')).click()
  await clickFree(d, () => d.findElement(By.xpath("//*[contains(@class,'graph-stage-menu')]//button[normalize-space()='重命名']")))
  const rename = await d.wait(until.elementLocated(By.css('[data-graph-rename]')), 10_000)
  await screenshot(d, 'canvas-rename-dialog.png')
  small.push(...(await tooSmall(d, '重命名画布', seen)))
  // The old name is selected in the focused field: what is typed replaces it.
  await waitFor('the old name selected in the focused field', 10_000, async () => {
    const state = await d.executeScript<string>(
      'const f = arguments[0]; return [document.activeElement === f, f.selectionStart, f.selectionEnd, f.value.length].join(",")',
      rename,
    )
    return state === `true,0,${'字段画布'.length},${'字段画布'.length}` ? true : null
  })
  await d.actions({ async: true }).sendKeys('Harbour').perform()
  expect(await rename.getAttribute('value')).toBe('Harbour')
  await d.actions({ async: true }).sendKeys(Key.ESCAPE).perform()
  await d.wait(async () => (await d.findElements(By.css('[data-graph-rename]'))).length === 0, 10_000)

  // The chat: a new chat, its title field, and its name renamed in the list.
  await openPage(d, '对话')
  await clickFree(d, () => d.findElement(By.css('[data-page="chat"] button[aria-label="新对话"]')))
  const item = await d.wait(until.elementLocated(By.css('.chat-list .chat-item')), 20_000)
  small.push(...(await tooSmall(d, '对话', seen)))
  await clickFree(d, () => d.findElement(By.css('[data-page="chat"] .chat-title')))
  await d.wait(until.elementLocated(By.css('.chat-title-field')), 10_000)
  small.push(...(await tooSmall(d, '对话 标题', seen)))
  await d.actions({ async: true }).sendKeys(Key.ESCAPE).perform()
  await d.wait(async () => (await d.findElements(By.css('.chat-title-field'))).length === 0, 10_000)
  await item.findElement(By.css('.chat-item-menu')).click()
  await clickFree(d, () => d.findElement(By.xpath("//*[contains(@class,'chat-menu')]//button[normalize-space()='重命名']")))
  await d.wait(until.elementLocated(By.css('.chat-rename')), 10_000)
  small.push(...(await tooSmall(d, '对话 列表改名', seen)))
  await d.actions({ async: true }).sendKeys(Key.ESCAPE).perform()
  await d.wait(async () => (await d.findElements(By.css('.chat-rename'))).length === 0, 10_000)

  // The library with its name search open.
  await openPage(d, '素材')
  await clickFree(d, () => d.findElement(By.xpath("//button[normalize-space()='默认位置']")))
  await clickFree(d, () => d.findElement(By.css('.library-tools button[title^="搜索文件名"]')))
  await d.wait(until.elementLocated(By.css('.library-search input')), 10_000)
  small.push(...(await tooSmall(d, '素材 搜索', seen)))

  for (const label of ['模板', '历史', '邻座', '账号']) {
    await openPage(d, label)
    await d.wait(async () => (await d.findElements(By.css(`nav.sidebar button[aria-label="${label}"][aria-current="page"]`))).length > 0, 10_000)
    small.push(...(await tooSmall(d, label, seen)))
  }

  // Each step above met the field it opened.
  for (const where of ['多维表', '画布流 分组改名', '重命名画布', '对话 标题', '对话 列表改名', '素材 搜索']) {
    expect(seen.some((s) => s.startsWith(`${where}: `)), `${where} in ${seen.join(' | ')}`).toBe(true)
  }
  expect(small).toEqual([])
})
