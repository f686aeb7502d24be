// Feedback in the real program against the fake product service: a bound address opens 反馈, a
// 问题 with a PNG is sent and its thread shows the message and the picture loaded from the service;
// the staff's reply brings the dot back, a reply reaches the service as a multipart form, and a
// thread the service closed refuses replies. Without a bound address, the gate's button leaves for the
// account page and takes the panel away. A screenshot of the thread is kept in build/e2e-artifacts/.
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { By, until, type WebDriver } from 'selenium-webdriver'
import { afterEach, expect, test } from 'vitest'
import { REPO, startProgram, waitClickable, waitFor, waitForFrame, writeAcceptedAgreement, type Program, screenshot } from './harness'
import { startKeyring, startKeyringOnBus } from './ai/keyring'
import { centreOf, click, programWindow } from './realInput'
import { startFakeService, type FakeServiceProcess } from './service/fakeService'
import { bind, clickWhenEnabled, openAccountPage } from './service/accountSteps'
import { DROP_FILES_SCRIPT, squarePng } from './service/png'

const ARTIFACTS = join(REPO, 'build', 'e2e-artifacts')

let program: Program | null = null
let service: FakeServiceProcess | null = null
afterEach(async () => {
  await program?.stop()
  program = null
  await service?.stop()
  service = null
})

async function openPanel(driver: WebDriver, label = '反馈'): Promise<void> {
  const entry = await driver.wait(until.elementLocated(By.css(`.sidebar-foot button[aria-label="${label}"]`)), 20_000)
  await entry.click()
  await driver.wait(until.elementLocated(By.css('.feedback-panel')), 10_000)
}

async function closePanel(driver: WebDriver): Promise<void> {
  await driver.executeScript('document.querySelector(".feedback-root .notice-backdrop").click()')
  await driver.wait(async () => (await driver.findElements(By.css('.feedback-panel'))).length === 0, 10_000)
}

async function shownText(driver: WebDriver): Promise<string> {
  return driver.executeScript<string>('return document.querySelector(".feedback-panel")?.textContent ?? ""')
}

test('a report with a picture, the staff reply, an answer and a closed thread', async () => {
  service = await startFakeService({ code: '246810' })
  const env = { QUILLOMER_TEST_SERVICE_BASE_URL: service.baseUrl, QUILLOMER_TEST_CLOCK_SITES: service.baseUrl }
  program = await startProgram({ env })
  await startKeyring(program)
  const driver = program.driver
  const fake = service
  await openAccountPage(driver)
  await bind(driver, 'tester@example.cn', '246810')
  await driver.wait(until.elementLocated(By.css('[data-testid="account-email"]')), 30_000)

  // A 问题 with a PNG dropped on the form.
  await openPanel(driver)
  await clickWhenEnabled(driver, '写一条')
  await (await driver.findElement(By.xpath("//div[@aria-label='种类']/button[normalize-space()='问题']"))).click()
  await (await driver.findElement(By.css('.feedback-form textarea'))).sendKeys('导出的图片是黑的')
  const png = squarePng(96, [40, 120, 220])
  await driver.executeScript(DROP_FILES_SCRIPT, '.feedback-body', [{ name: '截图.png', type: 'image/png', base64: png.toString('base64') }])
  await driver.wait(until.elementLocated(By.css('.feedback-form .feedback-thumb img')), 10_000)
  await clickWhenEnabled(driver, '发送')

  // The thread opens with the message and the picture the service keeps.
  const picture = await driver.wait(until.elementLocated(By.css('.feedback-message-image')), 20_000)
  await waitFor('the picture from the service', 10_000, async () =>
    (await driver.executeScript<number>('return arguments[0].naturalWidth', picture)) === 96 ? true : null,
  )
  expect(await shownText(driver)).toContain('导出的图片是黑的')
  const created = (await fake.requests()).find((r) => r.method === 'POST' && r.path === '/feedback')!
  expect(created.parts.map((p) => p.name)).toEqual(['kind', 'title', 'body', 'appVersion', 'os', 'images'])
  expect(created.parts.map((p) => p.value ?? p.fileName)).toEqual(['bug', '', '导出的图片是黑的', '0.1.3', 'linux', 'image.png'])
  expect(created.authorization).toBe('Bearer fake-session-token')
  mkdirSync(ARTIFACTS, { recursive: true })
  await screenshot(driver, 'feedback-thread.png')
  const threadId = created && (await fake.requests()).find((r) => r.method === 'GET' && r.path.startsWith('/feedback/'))!.path.split('/')[2]!

  // The staff answers: reopening shows the dot, and the thread shows the staff's name.
  await closePanel(driver)
  await fake.staffReply(threadId, '收到，下个版本修复')
  await openPanel(driver)
  await driver.wait(until.elementLocated(By.css('.notice-row-unread.is-on')), 20_000)
  await driver.wait(until.elementLocated(By.css('.sidebar-foot button[aria-label="反馈，有未读"]')), 10_000)
  await (await driver.findElement(By.css('.notice-row'))).click()
  await driver.wait(async () => (await shownText(driver)).includes('收到，下个版本修复'), 10_000)
  expect(await shownText(driver)).toContain('Quillomer')

  // An answer reaches the service as a multipart form.
  await (await driver.findElement(By.css('.feedback-form textarea'))).sendKeys('谢谢')
  await clickWhenEnabled(driver, '发送')
  await waitFor('the reply at the service', 10_000, async () =>
    (await fake.requests()).find((r) => r.path === `/feedback/${threadId}/messages`) ?? null,
  ).then((reply) => {
    expect(reply.contentType).toMatch(/^multipart\/form-data; boundary=/)
    expect(reply.parts).toEqual([{ name: 'body', size: 6, value: '谢谢' }])
  })
  await driver.wait(async () => (await shownText(driver)).includes('谢谢'), 10_000)

  // The service closes the thread: a reply from the open view is refused, reopening shows the hint.
  await fake.closeThread(threadId)
  await (await driver.findElement(By.css('.feedback-form textarea'))).sendKeys('还有一个问题')
  await clickWhenEnabled(driver, '发送')
  const error = await driver.wait(until.elementLocated(By.css('.feedback-error')), 10_000)
  expect(await error.getText()).toBe('这条已经关闭，请新开一条')
  await closePanel(driver)
  await openPanel(driver)
  await (await driver.wait(until.elementLocated(By.css('.notice-row')), 10_000)).click()
  await driver.wait(until.elementLocated(By.css('.feedback-closed')), 10_000)
  expect(await driver.findElements(By.css('.feedback-form textarea'))).toHaveLength(0)

  // One click on another sidebar item, through the panel's backdrop, closes the panel and opens the page.
  const library = await driver.findElement(By.css('.sidebar button[aria-label="素材"]'))
  await driver.actions({ async: true }).move({ origin: library }).click().perform()
  await driver.wait(until.elementLocated(By.css('.library-page')), 10_000)
  expect(await driver.findElements(By.css('.sidebar-page.is-current'))).toHaveLength(1)
  await driver.wait(async () => (await driver.findElements(By.css('.feedback-panel'))).length === 0, 10_000)
})

test('without a bound address, 「去账号验证邮箱」 closes the panel on the account page, whose 邮箱 field takes the next click', async () => {
  service = await startFakeService({ code: '246810' })
  const env = { QUILLOMER_TEST_SERVICE_BASE_URL: service.baseUrl, QUILLOMER_TEST_CLOCK_SITES: service.baseUrl }
  // Clicked through the test's X server, as a user clicks; the keyring starts unlocked, since a
  // locked one's prompt would take the pointer.
  program = await startProgram({
    env,
    beforeLaunch: async (launchEnv, dataDir, launch) => {
      writeAcceptedAgreement(dataDir)
      await startKeyringOnBus(launchEnv, launch.root, launch.wrap)
    },
  })
  const driver = program.driver
  await waitForFrame(driver)
  const window = await waitFor('the program window on the display', 10_000, async () => programWindow(program!))
  await openPanel(driver)
  const go = await driver.wait(until.elementLocated(By.xpath("//button[normalize-space()='去账号验证邮箱']")), 20_000)
  await waitClickable(driver, go)
  click(centreOf(window, await go.getRect()))
  await driver.wait(until.elementLocated(By.css('[data-page="account"]')), 10_000)
  await driver.wait(async () => (await driver.findElements(By.css('.feedback-root'))).length === 0, 10_000)
  const field = await driver.findElement(By.css('.account-page input[aria-label="邮箱"]:not([disabled])'))
  await waitClickable(driver, field)
  click(centreOf(window, await field.getRect()))
  await waitFor('the 邮箱 field focused', 10_000, async () =>
    (await driver.executeScript<boolean>('return document.activeElement === arguments[0]', field)) ? true : null,
  )
})
