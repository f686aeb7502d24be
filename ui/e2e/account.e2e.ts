// The account page in the real program: binding an address in local mode with the fixed code, and
// against a fake product service on 127.0.0.1 with a code that service accepts.
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { By, Key, until, type WebDriver } from 'selenium-webdriver'
import { afterEach, expect, test } from 'vitest'
import { startProgram, surfaceInThemes, type Program } from './harness'
import { startKeyring, startKeyringOnBus } from './ai/keyring'
import { startFakeService, type FakeServiceProcess } from './service/fakeService'
import { bind, clickWhenEnabled, openAccountPage } from './service/accountSteps'

// The fake's Date. The trusted clock may have read it at start-up (the feedback poll asks for the
// session); its reading then runs on by the time since, so the stamp lies shortly after.
const FAKE_DATE_MS = 784111777000
const FAKE_TIME = expect.toSatisfy((t: number) => t >= FAKE_DATE_MS && t < FAKE_DATE_MS + 120_000)

let service: FakeServiceProcess | null = null
let program: Program | null = null
afterEach(async () => {
  await program?.stop()
  program = null
  await service?.stop()
  service = null
  delete process.env.QUILLOMER_TEST_SERVICE_BASE_URL
  delete process.env.QUILLOMER_TEST_CLOCK_SITES
})

/** The fake product service, accepting one code and granting the test's session. */
async function startService(acceptedCode: string): Promise<FakeServiceProcess> {
  service = await startFakeService({ code: acceptedCode || '000000', token: 'e2e-session-token', args: ['--nickname', '测试员'] })
  return service
}

async function shownEmail(driver: WebDriver): Promise<string> {
  const email = await driver.wait(until.elementLocated(By.css('[data-testid="account-email"]')), 30_000)
  return email.getText()
}

test('local mode: the fixed code binds the address, the profile shows it, unbinding clears it', async () => {
  const clock = await startService('')
  process.env.QUILLOMER_TEST_CLOCK_SITES = clock.baseUrl
  // Once the agreement is accepted the frame starts the LAN service, whose identity key lives in
  // the keyring.
  program = await startProgram({ beforeLaunch: (env, _dataDir, launch) => startKeyringOnBus(env, launch.root) })
  const driver = program.driver
  await openAccountPage(driver)

  const page = await driver.findElement(By.css('[data-page="account"]'))
  expect(await page.getText()).toContain('本地模式：验证码固定为 482913')

  // A typed name part offers the ten suggestions; every one of them shows above what lies below.
  const field = await driver.findElement(By.css('[data-page="account"] input[type="email"]'))
  await field.sendKeys('me')
  await driver.wait(until.elementLocated(By.css('.account-suggestions li:nth-child(10)')), 10_000)
  const hidden = await driver.executeScript<string[]>(
    `return [...document.querySelectorAll('.account-suggestions li')].filter((li) => {
       const r = li.getBoundingClientRect()
       return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) !== li
     }).map((li) => li.textContent.trim())`,
  )
  expect(hidden).toEqual([])
  // Emptied by keys, as a user does: the field shows the page's state, and a WebDriver clear that
  // the state did not take (seen once under load) came back with the next render, so the address
  // was typed after "me".
  await field.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE)
  await driver.wait(
    async () =>
      (await field.getAttribute('value')) === '' && (await driver.findElements(By.css('.account-suggestions li'))).length === 0,
    20_000,
    'the address field to be empty and its suggestions gone',
  )

  await bind(driver, ' Me@Example.CN ', '482913')
  expect(await shownEmail(driver)).toBe('me@example.cn')
  const banner = await driver.findElement(By.css('[data-testid="account-banner"]'))
  expect(await banner.getText()).toBe('邮箱已绑定')
  // The page is taller than the window: the banner shows at the bottom edge of the view without
  // scrolling it, below the scrolling column, so it covers none of the page's controls; its text
  // reads at 4.5:1 or more in both themes.
  expect(
    await driver.executeScript<unknown[]>(
      `const b = arguments[0], page = document.querySelector('[data-page="account"]'), r = b.getBoundingClientRect()
       const scroll = page.querySelector('.account-scroll'), s = scroll.getBoundingClientRect()
       return [scroll.scrollHeight > scroll.clientHeight, scroll.scrollTop, r.bottom <= page.getBoundingClientRect().bottom,
         r.top >= s.bottom, b.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)), page.lastElementChild === b]`,
      banner,
    ),
  ).toEqual([true, 0, true, true, true, true])
  for (const { theme, alpha, contrast } of await surfaceInThemes(driver, '[data-testid="account-banner"]', 'account-banner')) {
    expect([theme, alpha, contrast >= 4.5]).toEqual([theme, 1, true])
  }
  const stored = JSON.parse(readFileSync(join(program.dataDir, 'account.json'), 'utf8'))
  expect(stored).toEqual({ version: 1, nickname: '', email: 'me@example.cn', emailVerifiedAt: FAKE_TIME })

  await clickWhenEnabled(driver, '解绑')
  await driver.wait(until.elementLocated(By.css('[data-page="account"] input[type="email"]')), 20_000)
  // The toast is written in the page's own font, which has the Chinese glyphs.
  const toast = await driver.wait(until.elementLocated(By.css('[data-sonner-toast] .glass-notice-text')), 10_000)
  const [text, toastFont, pageFont] = await driver.executeScript<string[]>(
    'return [arguments[0].textContent, getComputedStyle(arguments[0]).fontFamily, getComputedStyle(document.body).fontFamily]',
    toast,
  )
  expect(text).toBe('已解绑邮箱')
  expect(toastFont).toBe(pageFont)
  expect(JSON.parse(readFileSync(join(program.dataDir, 'account.json'), 'utf8')).email).toBe('')
  // Only the clock's probes reached the fake: no e-mail was requested.
  expect(await clock.requests()).toEqual([])
})

test('with the service: a code the service accepts binds the address and the page shows it', async () => {
  const fake = await startService('246810')
  process.env.QUILLOMER_TEST_SERVICE_BASE_URL = fake.baseUrl
  process.env.QUILLOMER_TEST_CLOCK_SITES = fake.baseUrl
  program = await startProgram()
  await startKeyring(program)
  const driver = program.driver
  await openAccountPage(driver)

  await bind(driver, 'tester@example.cn', '246810')
  expect(await shownEmail(driver)).toBe('tester@example.cn')
  const page = await driver.findElement(By.css('[data-page="account"]'))
  expect(await page.getText()).toContain('验证码 10 分钟内有效。')

  const verify = (await fake.requests()).find((r) => r.path === '/auth/email/verify')!
  const sent = JSON.parse(verify.body)
  expect(sent).toMatchObject({ email: 'tester@example.cn', code: '246810' })
  expect(sent.deviceHash).toMatch(/^[0-9a-f]{64}$/)
  // The session token went to the keyring, not into account.json.
  const file = readFileSync(join(program.dataDir, 'account.json'), 'utf8')
  expect(file).not.toContain('e2e-session-token')
  expect(JSON.parse(file)).toEqual({
    version: 1,
    nickname: '测试员',
    email: 'tester@example.cn',
    emailVerifiedAt: FAKE_TIME,
    sessionExpiresAt: 4102444800000,
  })
})
