// Templates in the real program against the fake vendor: a studio picture is saved as a pack
// whose prompt the user fills in, the pack runs twice from the templates page (two result cards,
// two history entries with source "template", files under outputs), a grid row saved as a pack
// runs too, and deleting a pack removes its files. A screenshot of the detail with results goes
// to build/e2e-artifacts/.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { By, until, type WebDriver } from 'selenium-webdriver'
import { afterEach, expect, test } from 'vitest'
import { REPO, clickFree, openGenerate, startProgram, waitFor, waitForFrame, type Program, screenshot } from './harness'
import { clickWhenEnabled, generate, gridCell, openStudio, statuses, type StudioRun } from './studio/setup'

const ARTIFACTS = join(REPO, 'build', 'e2e-artifacts')
const PNG_B64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=='

const cell = gridCell

const TASKS = {
  version: 3,
  groups: [{ id: 'group-1', name: '电商', shared: false, collapsed: false }],
  rows: [
    {
      id: 'row-1', name: '鞋图', groupId: 'group-1', shared: false, imageHistory: [],
      cells: [
        cell(1, 'text-input-single', { moduleType: 'input', moduleName: '单条文本' }),
        cell(2, 'ai-image-generation', { moduleType: 'ai', moduleName: '生成图片', vendor: 'gpt', model: 'gpt-image-2', inputSources: [1] }),
        cell(3, 'output-image', { moduleType: 'output', moduleName: '输出图片' }),
      ],
    },
  ],
}

let run: StudioRun | null = null
let plain: Program | null = null
const cleanups: (() => void)[] = []
afterEach(async () => {
  await run?.stop()
  run = null
  await plain?.stop()
  plain = null
  for (const c of cleanups.splice(0)) c()
})

interface Pack {
  id: string
  name: string
  assets: { path: string }[]
  cover?: string
}

function packs(p: Program): Pack[] {
  const file = join(p.dataDir, 'templates.json')
  return existsSync(file) ? (JSON.parse(readFileSync(file, 'utf8')) as { items: Pack[] }).items : []
}

function history(p: Program): { id: string; source?: string; resultPath?: string }[] {
  const file = join(p.dataDir, 'history.json')
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : []
}

async function type(d: WebDriver, css: string, text: string): Promise<void> {
  const el = await d.wait(until.elementLocated(By.css(css)), 20_000)
  await el.clear()
  await el.sendKeys(text)
}

/** Fills name and summary of the open save dialog and confirms it. */
async function saveDialog(d: WebDriver, name: string, confirm: string): Promise<void> {
  const dialog = '[data-testid="save-template"]'
  await type(d, `${dialog} input[aria-label="名称"]`, name)
  await type(d, `${dialog} textarea[aria-label="说明"]`, `${name}，填一项就出图`)
  await clickWhenEnabled(d, confirm, "//*[@data-testid='save-template']")
  await d.wait(async () => (await d.findElements(By.css(dialog))).length === 0, 20_000)
}

async function openTemplates(d: WebDriver, name: string): Promise<void> {
  await clickFree(d, () => d.findElement(By.css('nav.sidebar button[aria-label="模板"]')))
  await clickFree(d, () => d.findElement(By.css(`[data-pack="${name}"]`)))
  await d.wait(until.elementLocated(By.css('[data-testid="template-detail"]')), 20_000)
}

/** Clicks a button of the template detail once it is enabled, scrolled into the middle of its pane. */
async function detailButton(d: WebDriver, text: string): Promise<void> {
  const b = await d.wait(until.elementLocated(By.xpath(`//*[@data-testid='template-detail']//button[normalize-space()='${text}']`)), 20_000)
  await d.wait(until.elementIsEnabled(b), 20_000)
  await d.executeScript('arguments[0].scrollIntoView({ block: "center" })', b)
  await b.click()
}

function results(d: WebDriver): Promise<string[]> {
  return d.executeScript<string[]>(
    'return [...document.querySelectorAll("[data-testid=template-result]")].map((c) => c.getAttribute("data-status"))',
  )
}

test('a studio shot and a grid row saved as templates run from the templates page; deleting a pack removes its files', async () => {
  const scratch = mkdtempSync(join(tmpdir(), 'quillomer-templates-'))
  cleanups.push(() => rmSync(scratch, { recursive: true, force: true }))
  const coverFile = join(scratch, 'cover.png')
  writeFileSync(coverFile, Buffer.from(PNG_B64, 'base64'))
  run = await openStudio({ dataFiles: { 'tasks.json': TASKS }, env: { QUILLOMER_TEST_DIALOG_ANSWER: JSON.stringify(coverFile) } })
  const p = run.program
  const d = p.driver

  // A studio shot, saved with its prompt for the user to fill in.
  await generate(d, '一只橘猫', 1)
  await waitFor('the picture', 60_000, async () => ((await statuses(d))[0] === 'succeeded' ? true : null))
  await clickWhenEnabled(d, '存为模板', "//article[contains(@class,'studio-card')][1]")
  await waitFor('an empty name', 10_000, async () =>
    (await d.findElement(By.css('[data-testid="save-template"] input[aria-label="名称"]')).getAttribute('value')) === '' ? true : null,
  )
  await saveDialog(d, '猫图模板', '确认')
  const [studioPack] = packs(p)
  expect(studioPack).toMatchObject({ name: '猫图模板', inputs: [{ label: '提示词', type: 'text', bind: { target: 'studio', field: 'prompt' } }] })
  expect(studioPack!.cover).toContain('/template-files/')

  // Two copies from the templates page.
  await openTemplates(d, '猫图模板')
  await type(d, '[data-testid="template-detail"] input[aria-label="提示词"]', '一只黑猫')
  const copies = await d.findElement(By.css('[data-testid="template-detail"] input[aria-label="份数"]'))
  await d.executeScript('arguments[0].value = "2"; arguments[0].dispatchEvent(new Event("change", { bubbles: true }))', copies)
  await detailButton(d, '生成 2 份')
  await waitFor('two result cards', 60_000, async () => {
    const s = await results(d)
    return s.length === 2 && s.every((x) => x === 'succeeded') ? true : null
  })
  await waitFor('two template history entries', 20_000, async () =>
    history(p).filter((e) => e.source === 'template').length === 2 ? true : null,
  )
  for (const entry of history(p).filter((e) => e.source === 'template')) {
    expect(entry.id).toMatch(/^tpl-/)
    expect(entry.resultPath).toContain(`${join(p.dataDir, 'outputs')}/`)
    expect(existsSync(entry.resultPath!)).toBe(true)
  }
  const prompts = (await run.vendor.requests()).filter((r) => r.target === '/v1/images/generations').map((r) => JSON.parse(r.body).prompt)
  expect(prompts.slice(-2)).toEqual(['一只黑猫', '一只黑猫'])
  await waitFor('the result pictures to be shown', 20_000, async () =>
    (await d.executeScript<boolean>(
      'const imgs = [...document.querySelectorAll("[data-testid=template-result] img")]; return imgs.length === 2 && imgs.every((i) => i.complete && i.naturalWidth > 0)',
    ))
      ? true
      : null,
  )
  mkdirSync(ARTIFACTS, { recursive: true })
  await d.executeScript('document.querySelector("[data-testid=template-result]").scrollIntoView({ block: "center" })')
  await screenshot(d, 'template-detail.png')

  // A grid row saved as a template runs too.
  await openGenerate(d, 'grid')
  const menu = await d.wait(until.elementLocated(By.css('[data-row-id="row-1"] button[aria-label="任务菜单"]')), 20_000)
  await menu.click()
  await clickWhenEnabled(d, '存为模板', "//*[@data-row-id='row-1']")
  await clickWhenEnabled(d, '选文件', "//*[@data-testid='save-template']")
  await waitFor('the picked cover', 20_000, async () =>
    (await d.findElements(By.xpath("//*[@data-testid='save-template']//*[normalize-space()='已选封面。再选会替换。']"))).length > 0 ? true : null,
  )
  await saveDialog(d, '鞋图模板', '保存')
  await openTemplates(d, '鞋图模板')
  await type(d, '[data-testid="template-detail"] .tpl-input input[type="text"]', '红色跑鞋')
  await detailButton(d, '生成')
  await waitFor('the grid result', 60_000, async () => {
    const s = await results(d)
    return s.length === 1 && s[0] === 'succeeded' ? true : null
  })
  const last = (await run.vendor.requests()).filter((r) => r.target === '/v1/images/generations').pop()
  expect(JSON.parse(last!.body).prompt).toContain('红色跑鞋')
  await waitFor('three template history entries', 20_000, async () =>
    history(p).filter((e) => e.source === 'template').length === 3 ? true : null,
  )

  // Deleting the studio pack removes its files.
  const files = [...studioPack!.assets.map((a) => a.path)]
  expect(files.length).toBeGreaterThan(0)
  expect(files.every((f) => existsSync(f))).toBe(true)
  await d.findElement(By.css('[data-pack="猫图模板"] button[aria-label="模板菜单"]')).click()
  await clickWhenEnabled(d, '删除', "//*[@data-pack='猫图模板']")
  await clickWhenEnabled(d, '删除', "//*[contains(@class,'tpl-dialog-actions')]")
  await waitFor('the pack gone', 20_000, async () => (packs(p).some((x) => x.name === '猫图模板') ? null : true))
  await waitFor('its files gone', 20_000, async () => (files.every((f) => !existsSync(f)) ? true : null))
  expect(packs(p).map((x) => x.name)).toEqual(['鞋图模板'])
})

// A stored pack the page cannot read (one changed by hand, or installed by an older build) is
// skipped and named; the user's other packs stay listed and open. A download's staging folder
// that a crash left behind is gone after the start.
test('a bad stored pack never blanks the templates page', async () => {
  const pack = (id: string, name: string, patch: Record<string, unknown> = {}) => ({
    version: 1, id, name, summary: '说明', kind: 'studio', createdAt: 1, updatedAt: 1,
    origin: { kind: 'studio', sourceId: 'studio', sourceName: '常规' },
    inputs: [{ id: 'in-1', label: '提示词', type: 'text', list: false, required: true, bind: { target: 'studio', field: 'prompt' } }],
    workflow: { kind: 'studio', draft: { mode: 'text', prompt: '一只猫', styleId: '', vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '1:1', imageResolution: '1K', imageQuality: 'auto', refs: [], count: 1 } },
    assets: [], embeddedRows: [], embeddedStyles: [], embeddedTemplates: [],
    engine: { nodeTypes: [], minApp: '0.1.3' }, flags: { confirmAutoPass: false, maxDelaySec: 0, networkNodes: 1 },
    ...patch,
  })
  const items = [
    pack('tpk-a', '猫图'),
    pack('tpk-bad', '坏模板', { inputs: 'x' }),
    pack('tpk-graph', '坏画布', { kind: 'canvas', workflow: { kind: 'canvas', doc: { nodes: { a: 1 }, edges: [] } } }),
    pack('tpk-b', '狗图'),
  ]
  const program = (plain = await startProgram({
    beforeLaunch: async (_env, dataDir) => {
      mkdirSync(join(dataDir, 'template-inbox', '.staging-left1'), { recursive: true })
      writeFileSync(join(dataDir, 'template-inbox', '.staging-left1', 'assets_a.png'), 'half')
      writeFileSync(join(dataDir, 'templates.json'), JSON.stringify({ version: 1, items }))
      writeFileSync(
        join(dataDir, 'agreement.json'),
        JSON.stringify({ version: 1, accepted: { version: 1, acceptedAt: 1_700_000_000_000, source: 'bundled' } }),
      )
    },
  }))
  const d = program.driver
  await waitForFrame(d)
  await openTemplates(d, '猫图')
  const listed = await Promise.all((await d.findElements(By.css('[data-pack]'))).map((e) => e.getAttribute('data-pack')))
  expect(listed.sort()).toEqual(['狗图', '猫图'])
  const notice = await d.findElement(By.css('[data-testid="templates-skipped"]')).getText()
  expect(notice).toContain('「坏模板」')
  expect(notice).toContain('「坏画布」')
  // The other pack opens too, and the stored document still holds every pack.
  await d.findElement(By.css('[data-pack="狗图"]')).click()
  await waitFor('the second pack open', 20_000, async () =>
    (await d.findElement(By.css('[data-testid="template-detail"]')).getText()).includes('狗图') ? true : null,
  )
  expect(packs(program).map((p) => p.id)).toEqual(items.map((p) => p.id))
  expect(existsSync(join(program.dataDir, 'template-inbox', '.staging-left1'))).toBe(false)
})
