// Group robots in the real program: robots saved through the commands post to the fake robot
// platform (HTTPS with a CA made by the test), their secrets kept by a gnome-keyring on the
// program's own session bus.
import { createHash, randomBytes } from 'node:crypto'
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { By, until } from 'selenium-webdriver'
import { afterEach, expect, test } from 'vitest'
import { REPO, startProgram, type Program, settled } from './harness'
import { startKeyringOnBus } from './ai/keyring'
import { aiBundle } from './ai/bundle'
import { clickWhenEnabled, openAccountPage } from './service/accountSteps'
import { startFakeRobots, type FakeRobots } from './robots/fakeRobots'
import { pngSize, writePng } from './robots/png'

const ARTIFACTS = join(REPO, 'build', 'e2e-artifacts')

// A 2 x 2 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==',
  'base64',
)
const WECOM = 'https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=e2e-key-1'

let program: Program | null = null
let robots: FakeRobots | null = null
afterEach(async () => {
  await program?.stop()
  program = null
  await robots?.stop()
  robots = null
})

test('a WeCom robot saved from the page posts a text and an image to the platform', async () => {
  robots = await startFakeRobots()
  // The keyring is on the bus before the program's first store lookup, so no lookup races its start.
  program = await startProgram({ env: robots.env, beforeLaunch: (env, _dataDir, launch) => startKeyringOnBus(env, launch.root) })
  const p = program

  const saved = await p.ipc('save_webhook', { input: { name: '设计群', platform: 'wecom', url: WECOM, keyword: '' } })
  expect(saved.status, saved.body).toBe(200)
  const view = JSON.parse(saved.body)
  expect(view).toMatchObject({ name: '设计群', platform: 'wecom', hasUrl: true, canSendImages: true })
  expect(readFileSync(join(p.dataDir, 'webhooks.json'), 'utf8')).not.toContain('e2e-key-1')

  mkdirSync(join(p.dataDir, 'outputs'), { recursive: true })
  const image = join(p.dataDir, 'outputs', 'result.png')
  writeFileSync(image, PNG)
  const sent = await p.ipc('send_webhook', { input: { id: view.id, text: '今天的图', images: [{ path: image, mimeType: 'image/png' }] } })
  expect(sent.status, sent.body).toBe(200)
  expect(JSON.parse(sent.body)).toEqual({ receipt: '已发送 · 企微 · 文字 1 条 · 图片 1 张', sentImages: 1, skipped: [] })

  const seen = await robots.requests()
  expect(seen.map((r) => `${r.host}${r.path}?${r.query}`)).toEqual([
    `qyapi.weixin.qq.com/cgi-bin/webhook/send?key=e2e-key-1`,
    `qyapi.weixin.qq.com/cgi-bin/webhook/send?key=e2e-key-1`,
  ])
  const [textPost, imagePost] = seen
  expect(textPost!.json).toEqual({ msgtype: 'text', text: { content: '今天的图' } })
  expect(imagePost!.json.msgtype).toBe('image')
  expect(Buffer.from(imagePost!.json.image.base64, 'base64').equals(PNG)).toBe(true)
  expect(imagePost!.json.image.md5).toBe(createHash('md5').update(PNG).digest('hex'))
})

const tempFiles = (p: Program) => {
  const dir = join(p.dataDir, 'webhook-tmp')
  return existsSync(dir) ? readdirSync(dir) : []
}

test('the account page adds a WeCom robot, tests it with the test picture and saves the result', async () => {
  robots = await startFakeRobots()
  // The keyring is on the bus before the program's first store lookup, so no lookup races its start.
  program = await startProgram({ env: robots.env, beforeLaunch: (env, _dataDir, launch) => startKeyringOnBus(env, launch.root) })
  const p = program
  const d = p.driver
  await openAccountPage(d)
  await clickWhenEnabled(d, '配置机器人')
  await clickWhenEnabled(d, '企业微信')
  await (await d.wait(until.elementLocated(By.css('[data-testid="robot-name"]')), 20_000)).sendKeys('设计群')
  await d.findElement(By.css('[data-testid="robot-url"]')).sendKeys(WECOM)
  await clickWhenEnabled(d, '发送测试图片')
  const steps = await d.wait(until.elementLocated(By.css('[data-testid="test-steps"]')), 30_000)
  // The text once it shows (the sheet may still be fading in).
  await d.wait(until.elementTextMatches(steps, /发到群里/), 20_000)
  expect(await steps.getText()).toBe('✓ 发到群里')
  mkdirSync(ARTIFACTS, { recursive: true })
  const sheet = await d.findElement(By.css('.robot-dialog-root .overlay-sheet'))
  await settled(d)
  writeFileSync(join(ARTIFACTS, 'robot-dialog.png'), await sheet.takeScreenshot(), 'base64')

  const seen = await robots.requests()
  expect(seen).toHaveLength(1)
  expect(seen[0]!.json.msgtype).toBe('image')
  const picture = Buffer.from(seen[0]!.json.image.base64, 'base64')
  expect(pngSize(picture)).toEqual({ width: 640, height: 360 })
  expect(seen[0]!.json.image.md5).toBe(createHash('md5').update(picture).digest('hex'))

  await clickWhenEnabled(d, '保存')
  const status = await d.wait(until.elementLocated(By.css('[data-testid="robot-status"]')), 20_000)
  await d.wait(until.elementTextMatches(status, /测试/), 20_000)
  expect(await status.getText()).toMatch(/^测试成功 · \d\d-\d\d \d\d:\d\d$/)
  const stored = readFileSync(join(p.dataDir, 'webhooks.json'), 'utf8')
  expect(JSON.parse(stored).items[0]).toMatchObject({ name: '设计群', platform: 'wecom', lastTest: { ok: true, message: '已发到群里' } })
  expect(stored).not.toContain('qyapi')
  expect(tempFiles(p)).toEqual([])
})

test("the robot-output node's run fits a 3 MB PNG to WeCom and cleans up after itself", async () => {
  robots = await startFakeRobots()
  // The keyring is on the bus before the program's first store lookup, so no lookup races its start.
  program = await startProgram({ env: robots.env, beforeLaunch: (env, _dataDir, launch) => startKeyringOnBus(env, launch.root) })
  const p = program
  // Noise does not compress: a 1024 x 1024 picture makes a PNG of about 3 MB.
  const bytes = randomBytes(1024 * 1024 * 3)
  const png = writePng(1024, 1024, (x, y) => {
    const i = (y * 1024 + x) * 3
    return [bytes[i]!, bytes[i + 1]!, bytes[i + 2]!]
  })
  expect(png.length).toBeGreaterThan(3_000_000)
  mkdirSync(join(p.dataDir, 'outputs'), { recursive: true })
  const path = join(p.dataDir, 'outputs', 'noise.png')
  writeFileSync(path, png)

  await p.driver.executeScript(await aiBundle())
  const out = await p.inPage<{ receipt?: unknown; error?: string }>(
    `const [url, path, done] = arguments;
     __ai.ready
       .then(() => __ai.invoke('save_webhook', { input: { name: 'n', platform: 'wecom', url, keyword: '', app: null } }))
       .then((robot) => __ai.robots.runWebhookNode({
         config: { webhookId: robot.id },
         inputs: { images: { kind: 'image', path, mimeType: 'image/png' } },
         ctx: { catalog: { version: 1, models: [], styles: [] }, styles: [], templates: [], rows: [], webhooks: [] },
       }))
       .then((r) => done(r), (e) => done({ error: String(e) }))`,
    WECOM,
    path,
  )
  expect(out.error).toBeUndefined()
  expect(out.receipt).toEqual({ kind: 'text', value: '已发送 · 企微 · 图片 1 张（1 张已压缩）' })
  const seen = await robots.requests()
  expect(seen).toHaveLength(1)
  const jpeg = Buffer.from(seen[0]!.json.image.base64, 'base64')
  expect(jpeg.length).toBeLessThanOrEqual(2_097_152)
  expect([...jpeg.subarray(0, 3)]).toEqual([0xff, 0xd8, 0xff])
  expect(tempFiles(p)).toEqual([])
})
