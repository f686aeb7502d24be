// The online catalog and notices in the real program against the fake product service: the
// catalog request carries the verified address and the device hash, two published notices light
// the bell, the panel lists them, a detail renders its Markdown, and "知道了" clears the dot for
// good. Screenshots of the panel and a detail are kept in build/e2e-artifacts/.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { By, until, type WebDriver } from 'selenium-webdriver'
import { afterEach, expect, test } from 'vitest'
import { REPO, startProgram, waitFor, type Program, screenshot } from './harness'
import { startFakeService, type FakeServiceProcess } from './service/fakeService'

const ARTIFACTS = join(REPO, 'build', 'e2e-artifacts')
const ACCEPTED = { version: 1, accepted: { version: 1, acceptedAt: 1_700_000_000_000, source: 'bundled' } }
const NOW = Date.now()
const NOTICES = {
  items: [
    { id: 'n-code', kind: 'notice', title: '导出说明', body: '新的导出方式：\n\n```bash\nquillomer --export\n```', createdAt: NOW - 1000 },
    { id: 'n-plain', kind: 'notice', title: '维护通知', body: '今晚 **22:00** 维护一小时。', createdAt: NOW - 5000 },
  ],
}

let program: Program | null = null
let service: FakeServiceProcess | null = null
afterEach(async () => {
  await program?.stop()
  program = null
  await service?.stop()
  service = null
})

function seed(files: Record<string, unknown>) {
  return async (_env: NodeJS.ProcessEnv, dataDir: string) => {
    mkdirSync(dataDir, { recursive: true })
    for (const [name, value] of Object.entries(files)) writeFileSync(join(dataDir, name), JSON.stringify(value))
  }
}

async function bell(driver: WebDriver, label: string) {
  return driver.wait(until.elementLocated(By.css(`.sidebar-foot button[aria-label="${label}"]`)), 30_000)
}

async function clickText(driver: WebDriver, text: string): Promise<void> {
  const b = await driver.wait(until.elementLocated(By.xpath(`//button[normalize-space()='${text}']`)), 10_000)
  await driver.wait(until.elementIsVisible(b), 10_000)
  await b.click()
}

async function acknowledge(driver: WebDriver, title: string): Promise<void> {
  const row = await driver.wait(
    until.elementLocated(By.xpath(`//button[contains(@class,'notice-row')][.//*[normalize-space()='${title}']]`)),
    10_000,
  )
  await row.click()
  await driver.wait(until.elementLocated(By.css('.notice-detail-meta')), 10_000)
  await clickText(driver, '知道了')
  await driver.wait(async () => (await driver.findElements(By.css('.notice-detail-meta'))).length === 0, 10_000)
}

test('the service catalog is cached, notices light the bell and stay read after a restart', async () => {
  service = await startFakeService()
  await service.route({ path: '/notices', body: JSON.stringify(NOTICES) })
  const env = { QUILLOMER_TEST_SERVICE_BASE_URL: service.baseUrl, QUILLOMER_TEST_CLOCK_SITES: service.baseUrl }
  const account = { version: 1, nickname: '', email: ' Tester@Example.CN ', emailVerifiedAt: 784111777000 }
  program = await startProgram({ env, beforeLaunch: seed({ 'agreement.json': ACCEPTED, 'account.json': account }) })
  const driver = program.driver
  const p = program

  // The catalog: this user and device, cached as the store accepted it.
  const cache = await waitFor('models.cache.json', 30_000, async () => {
    try {
      return JSON.parse(readFileSync(join(p.dataDir, 'models.cache.json'), 'utf8')) as { models: { id: string }[] }
    } catch {
      return null
    }
  })
  expect(cache.models.map((m) => m.id)).toEqual(['svc-image-1'])
  const catalog = (await service.requests()).filter((r) => r.path === '/catalog/models.json')
  expect(catalog[0]!.query).toMatch(/^email=tester%40example\.cn&deviceHash=[0-9a-f]{64}$/)

  // Two unread notices: the dot, the list, a detail with a copyable code block.
  await (await bell(driver, '通知，有未读')).click()
  await driver.wait(async () => (await driver.findElements(By.css('.notice-row'))).length === 2, 10_000)
  await driver.wait(until.elementLocated(By.css('.notice-row-unread.is-on')), 5_000)
  mkdirSync(ARTIFACTS, { recursive: true })
  await driver.wait(
    async () => driver.executeScript<boolean>('return !document.querySelector(".notice-root").className.includes("enter")'),
    10_000,
  )
  await screenshot(driver, 'notices-panel.png')

  const first = await driver.findElement(By.xpath("//button[contains(@class,'notice-row')][.//*[normalize-space()='导出说明']]"))
  await first.click()
  const copy = await driver.wait(until.elementLocated(By.css('.notice-md .chat-code-copy')), 10_000)
  expect(await copy.getAttribute('textContent')).toBe('复制')
  await screenshot(driver, 'notices-detail.png')
  await clickText(driver, '返回')
  await driver.wait(async () => (await driver.findElements(By.css('.notice-detail-meta'))).length === 0, 10_000)

  await acknowledge(driver, '导出说明')
  await acknowledge(driver, '维护通知')
  await bell(driver, '通知')
  const state = JSON.parse(readFileSync(join(p.dataDir, 'notices-state.json'), 'utf8'))
  expect([...state.readIds].sort()).toEqual(['n-code', 'n-plain'])

  // The same data after a restart: the marks hold against a fresh fetch of the same list.
  await program.stop()
  const before = (await service.requests()).filter((r) => r.path === '/notices').length
  program = await startProgram({
    env,
    beforeLaunch: seed({ 'agreement.json': ACCEPTED, 'account.json': account, 'notices-state.json': state }),
  })
  const again = program.driver
  await waitFor('a fresh notices fetch', 30_000, async () =>
    (await service!.requests()).filter((r) => r.path === '/notices').length > before ? true : null,
  )
  // The panel lists the fetched notices once the page has taken the answer; both stay read.
  await (await bell(again, '通知')).click()
  await again.wait(async () => (await again.findElements(By.css('.notice-row'))).length === 2, 10_000)
  expect(await again.findElements(By.css('.notice-row-unread.is-on'))).toHaveLength(0)
  expect(await again.findElements(By.css('.sidebar-foot button[aria-label="通知，有未读"]'))).toHaveLength(0)
})
