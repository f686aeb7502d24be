// Group robots in the real program: robots saved through the commands post to the fake robot
// platform (HTTPS with a CA made by the test), their secrets kept by a gnome-keyring on the
// program's own session bus.
import { createHash } from 'node:crypto'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, expect, test } from 'vitest'
import { startProgram, type Program } from './harness'
import { startKeyring } from './ai/keyring'
import { startFakeRobots, type FakeRobots } from './robots/fakeRobots'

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
  program = await startProgram({ env: robots.env })
  const p = program
  await startKeyring(p)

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
  expect(seen[0].json).toEqual({ msgtype: 'text', text: { content: '今天的图' } })
  expect(seen[1].json.msgtype).toBe('image')
  expect(Buffer.from(seen[1].json.image.base64, 'base64').equals(PNG)).toBe(true)
  expect(seen[1].json.image.md5).toBe(createHash('md5').update(PNG).digest('hex'))
})
