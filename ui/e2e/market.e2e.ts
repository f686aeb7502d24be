// The template market in the real program against the fake product service, with a bound e-mail:
// the 市场 wall, a search by id, the preview, "添加到本机" (the pack lands on 本机 with its cover in
// template-files and the inbox is emptied), a like, "发布" of an own pack (a valid pack.zip at the
// service) and "投稿状态" with "撤回". A screenshot of the wall is kept in build/e2e-artifacts/.
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { By, until, type WebDriver } from 'selenium-webdriver'
import { afterEach, expect, test } from 'vitest'
import { REPO, screenshot, startProgram, surfaceInThemes, waitFor, type Program } from './harness'
import { startKeyring } from './ai/keyring'
import { startFakeService, type FakeServiceProcess } from './service/fakeService'
import { bind, openAccountPage } from './service/accountSteps'
import { squarePng } from './service/png'

const ARTIFACTS = join(REPO, 'build', 'e2e-artifacts')
const MARKET_ID = '0f8fad5b-d9cb-469f-a165-70867728950e'

let program: Program | null = null
let service: FakeServiceProcess | null = null
afterEach(async (ctx) => {
  if (ctx.task.result?.state === 'fail' && program) {
    mkdirSync(ARTIFACTS, { recursive: true })
    await screenshot(program.driver, 'market-failure.png')
  }
  await program?.stop()
  program = null
  await service?.stop()
  service = null
})

function studioPack(id: string, name: string, assets: { id: string; path: string }[], cover?: string): Record<string, unknown> {
  return {
    version: 1,
    id,
    name,
    summary: `${name}，填一项就出图`,
    kind: 'studio',
    createdAt: 1,
    updatedAt: 1,
    origin: { kind: 'studio', sourceId: 'studio', sourceName: '常规' },
    inputs: [{ id: 'in-1', label: '提示词', type: 'text', list: false, required: true, bind: { target: 'studio', field: 'prompt' } }],
    workflow: { kind: 'studio', draft: { mode: 'text', prompt: '一只猫', styleId: '', vendor: 'v', model: 'm', aspectRatio: '1:1', imageResolution: '1K', imageQuality: 'auto', refs: [], count: 1 } },
    assets: assets.map((a) => ({ id: a.id, name: 'cover.png', mimeType: 'image/png', path: a.path })),
    ...(cover ? { cover } : {}),
    embeddedRows: [],
    embeddedStyles: [],
    embeddedTemplates: [],
    engine: { nodeTypes: [], minApp: '0.1.3' },
    flags: { confirmAutoPass: false, maxDelaySec: 0, networkNodes: 1 },
  }
}

/** A pack.zip as the service serves it, written by Python's zipfile. */
function marketArchive(dir: string, pack: unknown, png: Buffer): Buffer {
  writeFileSync(join(dir, 'pack.json'), JSON.stringify(pack))
  writeFileSync(join(dir, 'cover.png'), png)
  const out = join(dir, 'pack.zip')
  execFileSync('python3', ['-c', `import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED)
z.write(sys.argv[2], "pack.json")
z.write(sys.argv[3], "assets/asset-1.png")
z.close()`, out, join(dir, 'pack.json'), join(dir, 'cover.png')])
  return readFileSync(out)
}

function packs(p: Program): { id: string; name: string; cover?: string; origin?: { source?: string; sourceId?: string }; submission?: { status: string } }[] {
  const file = join(p.dataDir, 'templates.json')
  return existsSync(file) ? (JSON.parse(readFileSync(file, 'utf8')) as { items: [] }).items : []
}

async function button(d: WebDriver, text: string, scope = ''): Promise<void> {
  const b = await d.wait(until.elementLocated(By.xpath(`${scope}//button[normalize-space()='${text}']`)), 20_000)
  await d.wait(until.elementIsEnabled(b), 20_000)
  await d.executeScript('arguments[0].scrollIntoView({ block: "center" })', b)
  await b.click()
}

test('browse, search, install, like, submit and withdraw', async () => {
  const scratch = mkdtempSync(join(tmpdir(), 'quillomer-market-'))
  service = await startFakeService({ code: '246810' })
  const fake = service
  const png = squarePng(64, [200, 90, 40])
  const archive = marketArchive(scratch, studioPack('tpk-remote', '海边日落', [{ id: 'asset-1', path: 'assets/asset-1.png' }], 'assets/asset-1.png'), png)
  await fake.publishMarketPack({ id: MARKET_ID, name: '海边日落', summary: '一句话出海景', tags: ['风景', '日落'], packBase64: archive.toString('base64'), coverBase64: png.toString('base64'), likeCount: 12 })
  await fake.publishMarketPack({ id: 'other-pack', name: '城市夜景', tags: ['城市'], packBase64: archive.toString('base64'), coverBase64: png.toString('base64') })

  const env = { QUILLOMER_TEST_SERVICE_BASE_URL: fake.baseUrl, QUILLOMER_TEST_CLOCK_SITES: fake.baseUrl }
  program = await startProgram({ env })
  await startKeyring(program)
  const d = program.driver
  await openAccountPage(d)
  await bind(d, 'tester@example.cn', '246810')
  await d.wait(until.elementLocated(By.css('[data-testid="account-email"]')), 30_000)

  // An own pack with a file, for "发布".
  const ownFile = join(program.dataDir, 'template-files', 'own.png')
  mkdirSync(join(program.dataDir, 'template-files'), { recursive: true })
  writeFileSync(ownFile, png)
  writeFileSync(join(program.dataDir, 'templates.json'), JSON.stringify({ version: 1, items: [studioPack('tpk-own', '我的模板', [{ id: 'asset-own', path: ownFile }], ownFile)] }))

  // The wall.
  await d.findElement(By.css('nav.sidebar button[aria-label="模板"]')).click()
  await (await d.wait(until.elementLocated(By.xpath("//button[@role='radio' and normalize-space()='市场']")), 20_000)).click()
  await d.wait(async () => (await d.findElements(By.css('.mk-card'))).length === 2, 20_000)
  await waitFor('the covers from the service', 10_000, async () =>
    (await d.executeScript<boolean>('return [...document.querySelectorAll(".mk-card img")].every((i) => i.naturalWidth === 64)')) || null,
  )
  mkdirSync(ARTIFACTS, { recursive: true })
  await screenshot(d, 'market-wall.png')
  expect((await fake.requests()).filter((r) => r.path === '/templates/market').every((r) => !r.authorization)).toBe(true)

  // Search by id, preview, add.
  const search = await d.findElement(By.css('.mk-search input'))
  await search.sendKeys(` ${MARKET_ID} `)
  await button(d, '搜索')
  await d.wait(async () => (await d.findElements(By.css('.mk-card'))).length === 1, 20_000)
  await d.findElement(By.css('.mk-card')).click()
  await d.wait(until.elementLocated(By.css('.mk-overlay.ready')), 20_000)
  // Every field speaks the bundled font (the search field among them); floating sheets are opaque
  // and their text readable in both themes, whatever lies behind them.
  expect(
    await d.executeScript<string[]>(
      'const body = getComputedStyle(document.body).fontFamily; return [...document.querySelectorAll("input, select, textarea")].map((e) => getComputedStyle(e).fontFamily).filter((f) => f !== body)',
    ),
  ).toEqual([])
  const readable = (css: string, name: string) =>
    surfaceInThemes(d, css, name).then((seen) =>
      expect(seen.map((s) => [s.theme, s.alpha, s.contrast >= 4.5])).toEqual([
        ['light', 1, true],
        ['dark', 1, true],
      ]),
    )
  await readable('.mk-panel', 'market-preview')
  await button(d, '添加到本机', "//*[contains(@class,'mk-overlay')]")
  await waitFor('the installed pack', 20_000, async () => packs(program!).find((p) => p.origin?.source === 'market') ?? null)
  const installed = packs(program).find((p) => p.origin?.source === 'market')!
  expect(installed).toMatchObject({ name: '海边日落', origin: { sourceId: MARKET_ID, source: 'market' } })
  expect(installed.cover!.startsWith(join(program.dataDir, 'template-files'))).toBe(true)
  expect(readFileSync(installed.cover!)).toEqual(png)
  const inbox = join(program.dataDir, 'template-inbox', MARKET_ID)
  await waitFor('the emptied inbox', 10_000, async () => (readdirSync(inbox).length === 0 ? true : null))
  expect((await fake.requests()).some((r) => r.method === 'POST' && r.path === `/templates/market/${MARKET_ID}/install`)).toBe(true)

  // The detail of the installed pack shows the market's likes; a like reaches the service.
  await d.wait(until.elementLocated(By.css('[data-testid="template-detail"] .mk-like-block')), 20_000)
  await button(d, '点赞', "//*[@data-testid='template-detail']")
  await button(d, '取消点赞', "//*[@data-testid='template-detail']")
  const like = (await fake.requests()).find((r) => r.method === 'POST' && r.path === `/templates/market/${MARKET_ID}/like`)!
  expect(like.authorization).toBe('Bearer fake-session-token')
  await waitFor('the market tags stored', 10_000, async () => {
    const p = packs(program!).find((x) => x.id === installed.id) as { tags?: string[] } | undefined
    return p?.tags?.join(',') === '风景,日落' ? true : null
  })

  // "发布" of the own pack.
  await d.findElement(By.css('[data-pack="我的模板"]')).click()
  await button(d, '发布', "//*[@data-testid='template-detail']")
  await d.wait(until.elementLocated(By.css('[aria-label="发布"] .mk-sheet')), 20_000)
  await readable('[aria-label="发布"] .mk-sheet', 'market-submit')
  await button(d, '确认', "//*[@aria-label='发布']")
  await waitFor('the submission at the service', 20_000, async () => ((await fake.submissions()).length === 1 ? true : null))
  const [sent] = await fake.submissions()
  expect(sent).toMatchObject({ name: '我的模板', status: 'pending' })
  const zipFile = join(scratch, 'sent.zip')
  writeFileSync(zipFile, Buffer.from(sent!.packBase64, 'base64'))
  const listing = JSON.parse(execFileSync('python3', ['-c', `import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
print(json.dumps({"names": z.namelist(), "pack": json.loads(z.read("pack.json"))}))`, zipFile], { encoding: 'utf8' })) as { names: string[]; pack: { cover: string; assets: { path: string }[] } }
  expect(listing.names).toEqual(['pack.json', 'assets/asset-own.png'])
  expect(listing.pack.cover).toBe('assets/asset-own.png')
  await waitFor('the stored submission', 10_000, async () => (packs(program!).find((p) => p.id === 'tpk-own')?.submission?.status === 'pending' ? true : null))

  // "投稿状态": the submission is listed and withdrawn.
  await button(d, '查看审核', "//*[@data-testid='template-detail']")
  await d.wait(until.elementLocated(By.xpath("//*[@aria-label='投稿状态']//*[normalize-space()='审核中']")), 20_000)
  await readable('[aria-label="投稿状态"] .mk-sheet', 'market-submissions')
  await button(d, '撤回', "//*[@aria-label='投稿状态']")
  await waitFor('the withdrawal', 20_000, async () => ((await fake.submissions())[0]?.status === 'withdrawn' ? true : null))
  await d.wait(until.elementLocated(By.xpath("//*[@aria-label='投稿状态']//*[normalize-space()='已撤回']")), 20_000)
})
