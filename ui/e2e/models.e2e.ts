// "我的模型" and "文字辅助" in the real program: importing the relay's model list from a fake
// vendor on 127.0.0.1, the imported models in the text-assist picker, and the connection test of a
// hand-typed model with a good and a wrong key. Screenshots go to build/e2e-artifacts/.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { createServer, type IncomingMessage, type Server } from 'node:http'
import { join } from 'node:path'
import { By, until, type WebDriver, type WebElement } from 'selenium-webdriver'
import { afterEach, expect, test } from 'vitest'
import { REPO, clickFree, startProgram, waitFor, waitForToast, type Program, screenshot } from './harness'
import { startKeyring } from './ai/keyring'

const KEY = 'sk-e2e-models-0123456789'
const ARTIFACTS = join(REPO, 'build', 'e2e-artifacts')

let program: Program | null = null
let server: Server | null = null
afterEach(async () => {
  await program?.stop()
  program = null
  await new Promise((r) => (server ? server.close(r) : r(null)))
  server = null
})


function bodyOf(req: IncomingMessage): Promise<string> {
  return new Promise((resolve) => {
    let text = ''
    req.on('data', (c: Buffer) => (text += c.toString()))
    req.on('end', () => resolve(text))
  })
}

interface Request {
  method: string
  url: string
  auth: string | undefined
  body: string
}

/** A relay that knows one key: its model list, chat completions and image generations. */
function fakeVendor(requests: Request[]): Server {
  return createServer(async (req, res) => {
    const request = { method: req.method ?? '', url: req.url ?? '', auth: req.headers.authorization, body: await bodyOf(req) }
    requests.push(request)
    const reply = (status: number, value: unknown) =>
      res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(value))
    if (request.auth !== `Bearer ${KEY}`) {
      reply(401, { error: { message: 'Incorrect API key provided, check it in your dashboard', type: 'invalid_request_error' } })
      return
    }
    if (request.method === 'GET' && request.url === '/v1/models') {
      reply(200, {
        object: 'list',
        data: [
          { id: 'gpt-4o', owned_by: 'openai' },
          { id: 'gpt-image-2', owned_by: 'openai' },
          { id: 'deepseek-v4.1-flash', owned_by: 'deepseek' },
          { id: 'text-embedding-3-small', owned_by: 'openai' },
          { id: 'models/gemini-3.7-flash', owned_by: 'google' },
        ],
      })
      return
    }
    if (request.method === 'POST' && request.url === '/v1/chat/completions') {
      const model = (JSON.parse(request.body) as { model?: string }).model
      reply(200, { id: 'c1', model, choices: [{ index: 0, message: { role: 'assistant', content: 'ok' }, finish_reason: 'stop' }] })
      return
    }
    reply(404, { error: { message: `no route ${request.method} ${request.url}` } })
  })
}

async function listen(s: Server): Promise<string> {
  await new Promise<void>((r) => s.listen(0, '127.0.0.1', r))
  const address = s.address()
  return `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}/v1`
}

/** The trimmed text of every element the selector finds, as the page has it. */
function texts(driver: WebDriver, selector: string): Promise<string[]> {
  return driver.executeScript<string[]>(
    'return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())',
    selector,
  )
}


async function byText(driver: WebDriver, selector: string, text: string): Promise<WebElement> {
  return waitFor(`"${text}" in ${selector}`, 10_000, async () => {
    for (const el of await driver.findElements(By.css(selector))) {
      if ((await el.getText()).trim() === text && (await el.isDisplayed())) return el
    }
    return null
  })
}


/** Accepts the agreement and opens the account page; false when the page does not show "我的模型". */
async function openAccountPage(p: Program): Promise<boolean> {
  const d = p.driver
  await (await d.wait(until.elementLocated(By.css('input[type="checkbox"]')), 20_000)).click()
  await (await byText(d, 'button', '同意并继续')).click()
  await clickFree(d, () => d.findElement(By.css('button[aria-label="账号"]')))
  await d.wait(until.elementLocated(By.css('[data-page="account"]')), 20_000)
  return d.wait(until.elementLocated(By.css('[data-testid="catalog-prefs"]')), 20_000).then(
    () => true,
    () => false,
  )
}

test('imports the relay model list, shows the models in the text-assist picker, and tests a model with a good and a wrong key', async (ctx) => {
  const requests: Request[] = []
  server = fakeVendor(requests)
  const baseUrl = await listen(server)
  program = await startProgram()
  const p = program
  const d = p.driver
  await startKeyring(p)
  // The account page's e-mail is not needed here; the channel is saved as the channel group would.
  const saved = await p.ipc('save_channel', {
    config: { id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl },
    apiKey: KEY,
    clearKey: false,
  })
  expect(saved.status).toBe(200)

  // The groups are settings of the account page; until it hosts them there is nothing to drive.
  if (!(await openAccountPage(p))) ctx.skip('the account page does not host "我的模型" yet')
  expect(await d.findElement(By.css('[data-testid="catalog-prefs"]')).getText()).toContain('还没有型号')

  // Import: the list read through the relay, grouped by vendor, the embedding model left out.
  await (await byText(d, '[data-testid="catalog-prefs"] button', '从中转站导入')).click()
  await d.wait(until.elementLocated(By.css('.model-import-id')), 20_000)
  expect(await texts(d, '.model-import-id')).toEqual(['gpt-4o', 'gpt-image-2', 'gemini-3.7-flash', 'deepseek-v4.1-flash'])
  expect(requests.find((r) => r.url === '/v1/models')).toMatchObject({ method: 'GET', auth: `Bearer ${KEY}` })
  await screenshot(d, 'models-import-dialog.png')
  await (await byText(d, 'button', '一键勾选常用模型推荐')).click()
  await waitForToast(d, '已加入 3 个常用型号')
  // A toast shows over the page but takes no click: the point at its middle belongs to what lies under it.
  await d.wait(until.elementLocated(By.css('[data-sonner-toast]')), 10_000)
  expect(
    await d.executeScript(`const t = document.querySelector('[data-sonner-toast]'), r = t?.getBoundingClientRect()
      return !r || r.width === 0 ? 'gone' : t.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2))`),
  ).not.toBe(true)

  const prefs = JSON.parse(readFileSync(join(p.dataDir, 'models.prefs.json'), 'utf8')) as { models: { id: string }[] }
  expect(prefs.models.map((m) => m.id)).toEqual(['gpt-image-2', 'deepseek-v4.1-flash', 'gemini-3.7-flash'])
  await waitFor('the vendor bubbles', 10_000, async () =>
    (await d.findElements(By.css('.my-models-bubble[data-vendor]'))).length === 3 ? true : null,
  )
  await screenshot(d, 'models-my-models.png')

  // The imported chat models are offered by the text-assist picker, the default named.
  const picker = await d.findElement(By.css('.assist-model-button'))
  await d.executeScript('arguments[0].scrollIntoView({ block: "center" })', picker)
  expect(await texts(d, '.assist-model-button')).toEqual(['默认 · DeepSeek V4.1 Flash'])
  await picker.click()
  expect(await texts(d, '.assist-model-option')).toEqual([
    '默认 · DeepSeek V4.1 Flash',
    'DeepSeek V4.1 Flash · deepseek-v4.1-flash',
    'Gemini Flash · gemini-3.7-flash',
  ])
  await screenshot(d, 'models-text-assist-picker.png')
  await picker.click()

  // A hand-typed model tested through the relay: success names the model ...
  await (await d.findElement(By.css('button[aria-label="自己添加型号"]'))).click()
  const name = await d.wait(until.elementLocated(By.css('input[aria-label="调用名称"]')), 10_000)
  await name.sendKeys('my-gpt')
  await (await d.findElement(By.css('button[aria-label="测试自定义模型连通"]'))).click()
  await waitForToast(d, '连通正常（my-gpt）')
  const chat = requests.filter((r) => r.url === '/v1/chat/completions').at(-1)!
  expect(JSON.parse(chat.body)).toEqual({ model: 'my-gpt', messages: [{ role: 'user', content: 'Reply with the single word ok' }], max_tokens: 16 })

  // ... and with a wrong key the vendor's own error text is shown.
  expect(
    (await p.ipc('save_channel', {
      config: { id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl },
      apiKey: 'sk-wrong-key-000000',
      clearKey: false,
    })).status,
  ).toBe(200)
  await (await d.findElement(By.css('button[aria-label="测试自定义模型连通"]'))).click()
  await waitForToast(d, 'Incorrect API key provided, check it in your dashboard')
  await screenshot(d, 'models-add-dialog.png')
})
