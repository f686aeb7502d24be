// The studio's end-to-end set-up: the real program in local mode with an address bound by the
// fixed code, one image model in "我的模型", the relay channel pointing at the fake vendor (typed
// into the account page's "中转站" group as a user does), and the studio open on the generate page.
import { mkdirSync, writeFileSync } from 'node:fs'
import { createServer, type Server } from 'node:http'
import { dirname, join } from 'node:path'
import { By, Key, until, type WebDriver, type WebElement } from 'selenium-webdriver'
import { clickFree, startProgram, waitFor, type Program } from '../harness'
import { startFakeVendor, VENDOR_KEY, type FakeVendorProcess } from '../ai/fakeVendor'
import { startKeyring } from '../ai/keyring'

const DATE = 'Sun, 06 Nov 1994 08:49:37 GMT'

export interface StudioRun {
  program: Program
  vendor: FakeVendorProcess
  stop(): Promise<void>
}

/** A site on 127.0.0.1 whose Date header the trusted clock reads, so nothing leaves the machine. */
async function startClock(): Promise<{ origin: string; server: Server }> {
  const server = createServer((_req, res) => res.writeHead(200, { Date: DATE }).end())
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  const address = server.address()
  return { origin: `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`, server }
}

function button(driver: WebDriver, text: string, within = ''): Promise<WebElement> {
  return driver.wait(until.elementLocated(By.xpath(`${within}//button[normalize-space()='${text}']`)), 20_000)
}

export async function clickWhenEnabled(driver: WebDriver, text: string, within = ''): Promise<void> {
  const b = await button(driver, text, within)
  await driver.wait(until.elementIsEnabled(b), 20_000)
  await b.click()
}

async function bindAddress(driver: WebDriver): Promise<void> {
  const agree = await driver.wait(until.elementLocated(By.css('.agreement-check input')), 30_000)
  await driver.wait(until.elementIsVisible(agree), 20_000)
  await agree.click()
  await clickWhenEnabled(driver, '同意并继续')
  await clickFree(driver, () => driver.findElement(By.css('button[aria-label="账号"]')))
  const field = await driver.wait(until.elementLocated(By.css('[data-page="account"] input[type="email"]')), 20_000)
  await field.sendKeys('studio@example.cn')
  await clickWhenEnabled(driver, '发送验证码')
  const code = await driver.wait(until.elementLocated(By.css('input[placeholder="6 位数字"]')), 20_000)
  await code.sendKeys('482913')
  await clickWhenEnabled(driver, '验证并绑定')
  await driver.wait(until.elementLocated(By.css('[data-testid="account-email"]')), 30_000)
}

/** The key as the key field shows a stored one: its first 2 and last 4 characters around bullets. */
function keyHint(key: string): string {
  return `${key.slice(0, 2)}${'•'.repeat(key.length - 6)}${key.slice(-4)}`
}

/**
 * Types the relay's address and key into "中转站" on the account page (open already); Enter in
 * the key field saves, and the field then shows the stored key's hint.
 */
async function enterRelayChannel(driver: WebDriver, baseUrl: string, key: string): Promise<void> {
  const group = '[data-testid="relay-channel-settings"]'
  const base = await driver.wait(until.elementLocated(By.css(`${group} input[aria-label="Base URL"]`)), 20_000)
  await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', base)
  await base.clear()
  await base.sendKeys(baseUrl)
  const keyField = await driver.findElement(By.css(`${group} [data-testid="api-key-input"]`))
  await keyField.click()
  await keyField.sendKeys(key, Key.ENTER)
  await waitFor('the stored key\'s hint in the key field', 20_000, async () =>
    (await keyField.getAttribute('value')) === keyHint(key) ? true : null,
  )
  await waitFor('the stored address', 10_000, async () =>
    (await base.getAttribute('value')) === baseUrl ? true : null,
  )
}

export interface StudioOptions {
  /** Models of "我的模型" besides the image model. */
  extraModels?: Record<string, unknown>[]
  /** Data documents written before the program starts (file name to JSON value), such as tasks.json. */
  dataFiles?: Record<string, unknown>
  /** Extra environment of the program (a test build's dialog answer, say). */
  env?: Record<string, string>
}

/** The program with the studio open and everything a first generation needs. */
export async function openStudio(options: StudioOptions = {}): Promise<StudioRun> {
  const clock = await startClock()
  let vendor: FakeVendorProcess | null = null
  let program: Program | null = null
  const stop = async () => {
    await program?.stop()
    await vendor?.stop()
    await new Promise((r) => clock.server.close(r))
    delete process.env.QUILLOMER_TEST_CLOCK_SITES
  }
  try {
    process.env.QUILLOMER_TEST_CLOCK_SITES = clock.origin
    vendor = await startFakeVendor()
    program = await startProgram({
      env: options.env,
      beforeLaunch: async (_env, dataDir) => {
        mkdirSync(dataDir, { recursive: true })
        // One image model (and the extra ones) in "我的模型", as an import from the relay leaves them.
        writeFileSync(
          join(dataDir, 'models.prefs.json'),
          JSON.stringify({
            version: 2,
            models: [{ id: 'gpt-image-2', vendor: 'gpt', mode: 'image', providerKind: 'openai-image' }, ...(options.extraModels ?? [])],
          }),
        )
        for (const [name, value] of Object.entries(options.dataFiles ?? {})) {
          mkdirSync(dirname(join(dataDir, name)), { recursive: true })
          writeFileSync(join(dataDir, name), JSON.stringify(value))
        }
      },
    })
    const d = program.driver
    await startKeyring(program)
    await bindAddress(d)
    await enterRelayChannel(d, vendor.baseUrl, VENDOR_KEY)
    await clickFree(d, () => d.findElement(By.css('button[aria-label="生图"]')))
    await d.wait(until.elementLocated(By.css('[data-workbench="studio"] textarea[aria-label="提示词"]')), 20_000)
    await waitFor('the studio to load', 20_000, async () =>
      (await d.findElements(By.xpath("//*[normalize-space()='还没有出图']"))).length > 0 ? true : null,
    )
    return { program, vendor, stop }
  } catch (error) {
    await stop()
    throw error
  }
}

/** Writes the prompt and the count; the generate button is then ready to be clicked. */
export async function compose(driver: WebDriver, prompt: string, count: number): Promise<void> {
  const field = await driver.findElement(By.css('textarea[aria-label="提示词"]'))
  await field.clear()
  await field.sendKeys(prompt)
  const countField = await driver.findElement(By.css('input[aria-label="张数"]'))
  // WebKit's driver types nothing into number fields: the value is set as a change of the field.
  await driver.executeScript(
    'arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event("change", { bubbles: true }))',
    countField,
    String(count),
  )
}

export async function generate(driver: WebDriver, prompt: string, count: number): Promise<void> {
  await compose(driver, prompt, count)
  await clickWhenEnabled(driver, count > 1 ? `生成 ${count} 张` : '生成')
}

/** The trimmed text of the first element the selector finds, as the page has it. */
export function textOf(driver: WebDriver, selector: string): Promise<string> {
  return driver.executeScript<string>('return document.querySelector(arguments[0])?.textContent.trim() ?? ""', selector)
}

/** Statuses of the wall's cards, newest first. */
export function statuses(driver: WebDriver): Promise<string[]> {
  return driver.executeScript<string[]>(
    'return [...document.querySelectorAll(".studio-card")].map((c) => c.getAttribute("data-status"))',
  )
}

/** One cell of a stored grid row (tasks.json), as the grid writes it. */
export function gridCell(i: number, key: string, extra: Record<string, unknown> = {}) {
  return {
    id: `cell-${i}`, cellIndex: i, moduleKey: key, moduleName: '', moduleType: '', vendor: '', model: '', aspectRatio: '',
    imageResolution: '', imageQuality: '', inputSources: [], outputMode: 'multiple', inputData: [''], mediaFiles: [], styleId: '', ...extra,
  }
}
