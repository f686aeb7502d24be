import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { CommandError, FakeShell } from '../test-support/fakeShell'
import { defaultContext, type NodeContext } from '../canvas/registry'
import { imageItem, textItem } from '../canvas/values'
import { emitWebhooksChanged, robotDialogOpen, robotDialogRequest, type WebhookView } from './client'
import type { RobotCanvas } from './images'
import { runWebhookNode, webhookSummary } from './node'
import WebhookInspector from './WebhookInspector.vue'

const view = (patch: Partial<WebhookView>): WebhookView => ({
  id: 'wh_w', name: '设计群', platform: 'wecom', keyword: '', hasUrl: true, hasSecret: false, hasAppSecret: false, canSendImages: true, ...patch,
})

let shell: FakeShell
let robots: WebhookView[]
let deleted: string[]
let sizes: Map<string, number>
beforeEach(() => {
  shell = new FakeShell()
  robots = [view({}), view({ id: 'wh_f', name: '飞书群', platform: 'feishu', canSendImages: false })]
  deleted = []
  sizes = new Map()
  shell.on('list_webhooks', () => ({ items: robots }))
  shell.on('read_app_data_file', (args) => {
    const n = sizes.get(String(args.path))
    if (n === undefined) throw new CommandError('文件不存在')
    return 'A'.repeat(Math.ceil((n * 4) / 3))
  })
  let saved = 0
  shell.on('save_local_file', (args) => `/data/webhook-tmp/${String(args.suggestedName)}-${++saved}`)
  shell.on('delete_app_data_file', (args) => {
    deleted.push(String(args.path))
    return null
  })
  shell.on('send_webhook', () => ({ receipt: '已发送 · 企微 · 图片 1 张（1 张已压缩）', sentImages: 1, skipped: [] }))
})
afterEach(() => shell.dispose())

const canvas: RobotCanvas = {
  load: async () => ({ width: 1000, height: 1000, source: {} as CanvasImageSource }),
  jpeg: async (_s, w) => new Blob([new Uint8Array(w < 600 ? 1000 : 3_000_000)]),
}
const ctx = (webhooks?: WebhookView[]): NodeContext => ({ ...defaultContext(), webhooks: webhooks as NodeContext['webhooks'] })
const run = (config: Record<string, unknown>, inputs: Record<string, unknown>, context = ctx()) =>
  runWebhookNode({ config, inputs: inputs as never, ctx: context }, canvas)

describe('the robot-output node', () => {
  it('summarises the chosen robot', () => {
    const list = [view({}), view({ id: 'wh_f', name: '飞书群', platform: 'feishu', canSendImages: false })]
    expect(webhookSummary({ webhookId: 'nope' }, ctx(list))).toBe('未选机器人')
    expect(webhookSummary({ webhookId: 'wh_w', attachOriginal: true }, ctx(list))).toBe('设计群 · 企微 · 附原图')
    expect(webhookSummary({ webhookId: 'wh_f', attachOriginal: true }, ctx(list))).toBe('飞书群 · 飞书 · 图片不会发出')
  })

  it('refuses without a robot or without content', async () => {
    await expect(run({ webhookId: ' ' }, { text: textItem('x') })).rejects.toThrow('请先在检查器选一个群机器人')
    await expect(run({ webhookId: 'wh_w' }, { text: textItem('  ') })).rejects.toThrow('正文或图片至少连一个')
    expect(shell.names()).toEqual([])
  })

  it('prepares images, attaches originals, reports local skips and deletes its temporary files', async () => {
    sizes.set('/d/big.png', 3_000_000).set('/d/small.png', 100).set('/d/tiny-noisy.png', 9_000_000)
    const images = [imageItem('/d/big.png'), imageItem('/d/missing.png'), imageItem('/d/small.png', 'image/png')]
    const out = await run({ webhookId: 'wh_w', attachOriginal: true, mentionAll: true }, { text: [textItem('第一条'), textItem('第二条')], images })
    expect(out.receipt).toEqual(textItem('已发送 · 企微 · 图片 1 张（1 张已压缩） · 跳过 1 张（图片文件找不到了）'))
    const [sent] = shell.argsOf('send_webhook')
    expect(sent).toEqual({
      input: {
        id: 'wh_w',
        text: '第一条',
        mentionAll: true,
        images: [
          { path: expect.stringMatching(/^\/data\/webhook-tmp\/webhook-.*\.jpg-1$/), mimeType: 'image/jpeg', compressed: true },
          { path: '/d/small.png', mimeType: 'image/png', compressed: false },
        ],
        files: images.map((i) => ({ path: (i as { path: string }).path, mimeType: 'image/png' })),
      },
    })
    expect(deleted).toEqual([(sent!.input as { images: { path: string }[] }).images[0]!.path])
  })

  it('deletes its temporary files when the send fails too', async () => {
    sizes.set('/d/big.png', 3_000_000)
    shell.on('send_webhook', () => {
      throw new CommandError('群机器人发太快了，等一分钟再跑')
    })
    await expect(run({ webhookId: 'wh_w' }, { images: imageItem('/d/big.png') })).rejects.toThrow('群机器人发太快了，等一分钟再跑')
    expect(deleted).toHaveLength(1)
  })

  it('sends the images unprepared to a robot without images, and falls back to the context list', async () => {
    shell.on('list_webhooks', () => {
      throw new CommandError('读取群机器人失败: x')
    })
    await run({ webhookId: 'wh_f', attachOriginal: true }, { text: textItem('t'), images: imageItem('/d/a.webp', 'image/webp') }, ctx([view({ id: 'wh_f', platform: 'feishu', canSendImages: false })]))
    expect(shell.argsOf('send_webhook')[0]!.input).toMatchObject({ images: [{ path: '/d/a.webp', mimeType: 'image/webp', compressed: false }], files: [] })
    expect(shell.names()).not.toContain('read_app_data_file')
  })
})

describe('WebhookInspector', () => {
  it('warns only when images are linked to a robot that cannot send them, and reloads on the notice', async () => {
    const wrapper = mount(WebhookInspector, {
      props: { modelValue: { webhookId: 'wh_f' }, webhooks: [], imageLinked: false, 'onUpdate:modelValue': () => {} },
    })
    await flushPromises()
    expect(wrapper.find('[data-testid="wi-warning"]').exists()).toBe(false)
    await wrapper.setProps({ imageLinked: true })
    expect(wrapper.get('[data-testid="wi-warning"]').text()).toContain('这个飞书机器人还没填应用凭证，图片不会发出。')
    await wrapper.get('[data-testid="wi-warning"] button').trigger('click')
    expect(robotDialogOpen.value).toBe(true)
    expect(robotDialogRequest.value).toEqual({ view: 'edit', id: 'wh_f' })

    robots = [view({ id: 'wh_f', name: '飞书群', platform: 'feishu', canSendImages: true })]
    emitWebhooksChanged()
    await flushPromises()
    expect(wrapper.find('[data-testid="wi-warning"]').exists()).toBe(false)
    expect(shell.argsOf('list_webhooks')).toHaveLength(2)
    wrapper.unmount()
    emitWebhooksChanged()
    expect(shell.argsOf('list_webhooks')).toHaveLength(2)
  })

  it('writes the chosen robot and switches into the config', async () => {
    const updates: unknown[] = []
    const wrapper = mount(WebhookInspector, {
      props: { modelValue: { webhookId: '' }, 'onUpdate:modelValue': (v: unknown) => updates.push(v) },
    })
    await flushPromises()
    await wrapper.get('[data-testid="wi-select"]').trigger('click')
    const options = wrapper.findAll('[role="option"]')
    expect(options.map((o) => o.text())).toEqual(['未选', '企设计群可发图', '飞飞书群仅文字'])
    await options[1]!.trigger('click')
    expect(updates.at(-1)).toEqual({ webhookId: 'wh_w', mentionAll: false, attachOriginal: false })
    wrapper.unmount()
  })
})
