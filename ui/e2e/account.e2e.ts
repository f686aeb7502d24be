// The account page in the real program: binding an address in local mode with the fixed code, and
// against a fake product service on 127.0.0.1 with a code that service accepts.
import { readFileSync } from 'node:fs'
import { createServer, type IncomingMessage, type Server } from 'node:http'
import { join } from 'node:path'
import { By, until, type WebDriver } from 'selenium-webdriver'
import { afterEach, expect, test } from 'vitest'
import { startProgram, type Program } from './harness'
import { startKeyring } from './ai/keyring'

const DATE = 'Sun, 06 Nov 1994 08:49:37 GMT'

let program: Program | null = null
let server: Server | null = null
afterEach(async () => {
  await program?.stop()
  program = null
  await new Promise((r) => (server ? server.close(r) : r(null)))
  server = null
  delete process.env.QUILLOMER_TEST_SERVICE_BASE_URL
  delete process.env.QUILLOMER_TEST_CLOCK_SITES
})

interface Seen {
  method: string
  url: string
  body: string
}

function readBody(req: IncomingMessage): Promise<string> {
  return new Promise((resolve) => {
    let text = ''
    req.on('data', (c: Buffer) => (text += c.toString()))
    req.on('end', () => resolve(text))
  })
}

/** A fake product service: the account routes, and a Date on every HEAD for the trusted clock. */
async function startService(acceptedCode: string): Promise<{ baseUrl: string; seen: Seen[] }> {
  const seen: Seen[] = []
  server = createServer(async (req, res) => {
    const body = await readBody(req)
    seen.push({ method: req.method ?? '', url: req.url ?? '', body })
    const json = (status: number, value: unknown) =>
      res.writeHead(status, { 'Content-Type': 'application/json', Date: DATE }).end(JSON.stringify(value))
    if (req.method === 'HEAD') return res.writeHead(200, { Date: DATE }).end()
    if (req.method === 'POST' && req.url === '/auth/email/code') return json(200, {})
    if (req.method === 'POST' && req.url === '/auth/email/verify') {
      const sent = JSON.parse(body) as { code?: string }
      if (sent.code !== acceptedCode) return json(400, { error: '验证码错误' })
      return json(200, { sessionToken: 'e2e-session-token', sessionExpiresAt: 4102444800000, nickname: '测试员' })
    }
    return json(404, { error: 'not found' })
  })
  await new Promise<void>((r) => server!.listen(0, '127.0.0.1', r))
  const address = server.address()
  const port = typeof address === 'object' && address ? address.port : 0
  return { baseUrl: `http://127.0.0.1:${port}`, seen }
}

function button(driver: WebDriver, text: string) {
  return driver.wait(until.elementLocated(By.xpath(`//button[normalize-space()='${text}']`)), 20_000)
}

async function clickWhenEnabled(driver: WebDriver, text: string): Promise<void> {
  const b = await button(driver, text)
  await driver.wait(until.elementIsEnabled(b), 20_000)
  await b.click()
}

/** Accepts the agreement and opens the account page. */
async function openAccountPage(driver: WebDriver): Promise<void> {
  const agree = await driver.wait(until.elementLocated(By.css('.agreement-check input')), 30_000)
  await driver.wait(until.elementIsVisible(agree), 20_000)
  await agree.click()
  await clickWhenEnabled(driver, '同意并继续')
  const sidebar = await driver.wait(until.elementLocated(By.css('button[aria-label="账号"]')), 20_000)
  await driver.wait(until.elementIsEnabled(sidebar), 20_000)
  await driver.wait(async () => {
    try {
      await sidebar.click()
      return true
    } catch {
      return false // the consent dialog is still leaving
    }
  }, 20_000)
  await driver.wait(until.elementLocated(By.css('[data-page="account"] input[type="email"]')), 20_000)
}

async function bind(driver: WebDriver, address: string, code: string): Promise<void> {
  const field = await driver.findElement(By.css('[data-page="account"] input[type="email"]'))
  await field.sendKeys(address)
  await clickWhenEnabled(driver, '发送验证码')
  const banner = await driver.wait(until.elementLocated(By.css('[data-testid="account-banner"]')), 20_000)
  await driver.wait(until.elementTextIs(banner, '验证码已发送'), 20_000)
  const codeField = await driver.findElement(By.css('input[placeholder="6 位数字"]'))
  await codeField.sendKeys(code)
  await clickWhenEnabled(driver, '验证并绑定')
}

async function shownEmail(driver: WebDriver): Promise<string> {
  const email = await driver.wait(until.elementLocated(By.css('[data-testid="account-email"]')), 30_000)
  return email.getText()
}

test('local mode: the fixed code binds the address, the profile shows it, unbinding clears it', async () => {
  const clock = await startService('')
  process.env.QUILLOMER_TEST_CLOCK_SITES = clock.baseUrl
  program = await startProgram()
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
  await field.clear()

  await bind(driver, ' Me@Example.CN ', '482913')
  expect(await shownEmail(driver)).toBe('me@example.cn')
  const banner = await driver.findElement(By.css('[data-testid="account-banner"]'))
  expect(await banner.getText()).toBe('邮箱已绑定')
  const stored = JSON.parse(readFileSync(join(program.dataDir, 'account.json'), 'utf8'))
  expect(stored).toEqual({ version: 1, nickname: '', email: 'me@example.cn', emailVerifiedAt: 784111777000 })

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
  expect(clock.seen.filter((r) => r.method !== 'HEAD')).toEqual([])
})

test('with the service: a code the service accepts binds the address and the page shows it', async () => {
  const service = await startService('246810')
  process.env.QUILLOMER_TEST_SERVICE_BASE_URL = service.baseUrl
  process.env.QUILLOMER_TEST_CLOCK_SITES = service.baseUrl
  program = await startProgram()
  await startKeyring(program)
  const driver = program.driver
  await openAccountPage(driver)

  await bind(driver, 'tester@example.cn', '246810')
  expect(await shownEmail(driver)).toBe('tester@example.cn')
  const page = await driver.findElement(By.css('[data-page="account"]'))
  expect(await page.getText()).toContain('验证码 10 分钟内有效。')

  const verify = service.seen.find((r) => r.url === '/auth/email/verify')!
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
    emailVerifiedAt: 784111777000,
    sessionExpiresAt: 4102444800000,
  })
})
