import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { toast } from 'vue-sonner'
import { CommandError, FakeShell } from '../test-support/fakeShell'
import { onWebhooksChanged, openRobotDialog, robotDialogOpen, type WebhookTestResult, type WebhookView } from './client'
import WebhookHost from './WebhookHost.vue'
import WebhookSettings from './WebhookSettings.vue'

const view = (patch: Partial<WebhookView>): WebhookView => ({
  id: 'wh_w', name: '设计群', platform: 'wecom', keyword: '', hasUrl: true, hasSecret: false, hasAppSecret: false, canSendImages: true, ...patch,
})

let shell: FakeShell
let robots: WebhookView[]
let deleted: string[]
let changes: number
let stopListening: () => void
let wrapper: VueWrapper | null = null
let testAnswer: () => WebhookTestResult | Promise<WebhookTestResult>

beforeEach(() => {
  shell = new FakeShell()
  robots = [view({})]
  deleted = []
  changes = 0
  stopListening = onWebhooksChanged(() => changes++)
  testAnswer = () => ({ ok: true, steps: [{ label: '发到群里', ok: true }] })
  shell.on('list_webhooks', () => ({ items: robots }))
  shell.on('save_local_file', (args) => `/data/webhook-tmp/${String(args.suggestedName)}`)
  shell.on('delete_app_data_file', (args) => {
    deleted.push(String(args.path))
    return null
  })
  shell.on('test_webhook', () => testAnswer())
  shell.on('save_webhook', (args) => view({ id: 'wh_new', ...(args.input as object) }))
  shell.on('delete_webhook', () => null)
  // The test picture draws on a canvas, which jsdom lacks.
  const ctx = { fillRect() {}, fillText() {}, fillStyle: '', font: '', textAlign: '', textBaseline: '' }
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(ctx as never)
  vi.spyOn(HTMLCanvasElement.prototype, 'toBlob').mockImplementation((cb: BlobCallback) => cb(new Blob(['png'])))
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  robotDialogOpen.value = false
  stopListening()
  shell.dispose()
})

async function openDialog(request: Parameters<typeof openRobotDialog>[0] = { view: 'list' }): Promise<VueWrapper> {
  wrapper = mount(WebhookHost, { attachTo: document.body, global: { stubs: { teleport: true } } })
  openRobotDialog(request)
  await flushPromises()
  return wrapper
}
const button = (w: VueWrapper, text: string) => w.findAll('button').find((b) => b.text() === text)!
const title = (w: VueWrapper) => w.get('.overlay-title').text()
const toasts = (spy: ReturnType<typeof vi.spyOn>) => spy.mock.calls.map((c: unknown[]) => (c[1] as { componentProps: { message: string } }).componentProps.message)

describe('the robot dialog', () => {
  it('shows the list when asked to edit a robot that is gone', async () => {
    const w = await openDialog({ view: 'edit', id: 'wh_gone' })
    expect(title(w)).toBe('群机器人')
    expect(w.get('[data-testid="robot-count"]').text()).toBe('1 / 20')
  })

  it('allows twenty robots at most', async () => {
    robots = Array.from({ length: 20 }, (_, i) => view({ id: `wh_${i}`, name: `r${i}` }))
    const w = await openDialog()
    expect(w.findAll('[data-testid="robot-card"]')).toHaveLength(20)
    expect(w.get('[data-testid="robot-add"]').attributes('disabled')).toBeDefined()
    expect(w.get('[data-testid="robot-add"]').element.parentElement!.dataset.tip).toBe('最多 20 个')
    robots = robots.slice(1)
    robotDialogOpen.value = false
    await flushPromises()
    openRobotDialog({ view: 'list' })
    await flushPromises()
    await w.get('[data-testid="robot-add"]').trigger('click')
    expect(title(w)).toBe('添加机器人')
  })

  it('a card test is recorded by the program; an editor test only by "保存"', async () => {
    const w = await openDialog()
    await button(w, '发送测试').trigger('click')
    await flushPromises()
    expect(shell.argsOf('test_webhook')[0]).toEqual({
      input: { id: 'wh_w', name: '设计群', platform: 'wecom', keyword: '', kind: 'text', record: true, text: expect.stringMatching(/^Quillomer 测试消息 · \d\d-\d\d \d\d:\d\d$/) },
    })
    expect(shell.argsOf('list_webhooks')).toHaveLength(2)
    expect(changes).toBe(1)

    await button(w, '编辑').trigger('click')
    testAnswer = () => ({ ok: false, steps: [{ label: '发到群里', ok: false, message: 'Webhook 失效' }] })
    await w.get('[data-testid="test-text"]').trigger('click')
    await flushPromises()
    expect(shell.argsOf('test_webhook')[1]!.input).toMatchObject({ id: 'wh_w', kind: 'text', record: false, app: null })
    expect(w.get('[data-testid="test-steps"]').text()).toBe('✕ 发到群里 · Webhook 失效')
    expect(changes).toBe(1)
    await button(w, '取消').trigger('click')
    expect(shell.argsOf('save_webhook')).toEqual([])
    await button(w, '编辑').trigger('click')
    await w.get('[data-testid="test-text"]').trigger('click')
    await flushPromises()
    await w.get('[data-testid="robot-save"]').trigger('click')
    await flushPromises()
    expect(shell.argsOf('save_webhook')[0]!.input).toMatchObject({ id: 'wh_w', lastTest: { ok: false, message: 'Webhook 失效' } })
    expect(changes).toBe(2)
    expect(title(w)).toBe('群机器人')
  })

  it('deletes the test picture whether the test passed, failed at a step or failed as a command', async () => {
    const spy = vi.spyOn(toast, 'custom')
    const w = await openDialog()
    const answers: (() => WebhookTestResult)[] = [
      () => ({ ok: true, steps: [{ label: '发到群里', ok: true }] }),
      () => ({ ok: false, steps: [{ label: '发到群里', ok: false, message: '图片文件找不到了' }] }),
      () => {
        throw new CommandError('请先保存 Webhook')
      },
    ]
    for (const answer of answers) {
      testAnswer = answer
      await w.get('details.robot-menu button').trigger('click')
      for (let i = 0; i < 5; i++) await flushPromises()
    }
    expect(shell.argsOf('test_webhook').map((a) => (a.input as { imagePath: string }).imagePath)).toEqual(Array(3).fill('/data/webhook-tmp/webhook-test.png'))
    expect(deleted).toEqual(Array(3).fill('/data/webhook-tmp/webhook-test.png'))
    expect(toasts(spy)).toEqual(['请先保存 Webhook'])
  })

  it('「测试图片」 closes once its entry is chosen, on a press elsewhere and on Escape, which leaves the dialog open', async () => {
    const w = await openDialog()
    const menu = () => w.get('details.robot-menu').element as HTMLDetailsElement
    const open = () => {
      menu().open = true
      menu().dispatchEvent(new Event('toggle'))
    }
    open()
    await w.get('details.robot-menu button').trigger('click')
    for (let i = 0; i < 5; i++) await flushPromises()
    expect(shell.argsOf('test_webhook')).toHaveLength(1)
    expect(menu().open).toBe(false)

    open()
    button(w, '删除').element.dispatchEvent(new Event('pointerdown', { bubbles: true }))
    expect(menu().open).toBe(false)

    open()
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await flushPromises()
    expect(menu().open).toBe(false)
    expect(robotDialogOpen.value).toBe(true)
  })

  it('is busy while a test runs: every control is disabled', async () => {
    let finish!: (r: WebhookTestResult) => void
    testAnswer = () => new Promise((resolve) => (finish = resolve))
    const w = await openDialog()
    await button(w, '发送测试').trigger('click')
    await flushPromises()
    expect(w.findAll('.robot-dialog button').every((b) => b.attributes('disabled') !== undefined)).toBe(true)
    expect(w.find('.robot-spinner').exists()).toBe(true)
    finish({ ok: true, steps: [{ label: '发到群里', ok: true }] })
    await flushPromises()
    expect(button(w, '编辑').attributes('disabled')).toBeUndefined()
  })

  it('turning images off asks first when an app secret is saved; saving then sends app null', async () => {
    robots = [view({ id: 'wh_f', platform: 'feishu', hasAppSecret: true, canSendImages: true, app: { appId: 'cli' } })]
    const w = await openDialog({ view: 'edit', id: 'wh_f' })
    expect(title(w)).toBe('编辑：设计群')
    const sw = w.get('[data-testid="robot-image-switch"]')
    ;(sw.element as HTMLInputElement).checked = false
    await sw.trigger('change')
    expect(w.text()).toContain('关闭后会删除已保存的 App Secret')
    await w.get('[data-testid="cancel-image-off"]').trigger('click')
    expect(w.find('[data-testid="robot-app-id"]').exists()).toBe(true)
    ;(sw.element as HTMLInputElement).checked = false
    await sw.trigger('change')
    await w.get('[data-testid="confirm-image-off"]').trigger('click')
    expect(w.find('[data-testid="robot-app-id"]').exists()).toBe(false)
    await w.get('[data-testid="robot-save"]').trigger('click')
    await flushPromises()
    expect(shell.argsOf('save_webhook')[0]!.input).toMatchObject({ id: 'wh_f', platform: 'feishu', app: null })
  })

  it('deletes after confirmation; a failed delete keeps the confirmation open', async () => {
    const spy = vi.spyOn(toast, 'custom')
    const w = await openDialog()
    await button(w, '删除').trigger('click')
    expect(w.text()).toContain('删除「设计群」后，画布上还指向它的节点会发不出去。')
    shell.on('delete_webhook', () => {
      throw new CommandError('写入群机器人失败: 磁盘已满')
    })
    await w.get('[data-testid="confirm-delete"]').trigger('click')
    await flushPromises()
    expect(toasts(spy)).toEqual(['写入群机器人失败: 磁盘已满'])
    expect(w.find('[data-testid="confirm-delete"]').exists()).toBe(true)
    shell.on('delete_webhook', (args) => {
      robots = []
      return (args.id, null)
    })
    await w.get('[data-testid="confirm-delete"]').trigger('click')
    await flushPromises()
    expect(shell.argsOf('delete_webhook').at(-1)).toEqual({ id: 'wh_w' })
    expect(w.find('[data-testid="confirm-delete"]').exists()).toBe(false)
    expect(w.text()).toContain('还没有机器人')
    expect(changes).toBe(1)
  })

  it('a Feishu robot without App ID cannot test images; switching platform empties the address', async () => {
    robots = [view({ id: 'wh_f', platform: 'feishu', canSendImages: false })]
    const w = await openDialog({ view: 'edit', id: 'wh_f' })
    expect(w.get('[data-testid="test-image"]').attributes('disabled')).toBeDefined()
    expect(w.get('[data-testid="test-image"]').element.parentElement!.dataset.tip).toBe('填应用凭证后可发图')
    await w.findAll('.robot-platform-btn')[0]!.trigger('click')
    expect(w.get('[data-testid="platform-changed"]').text()).toBe('换了平台，请重新填写 Webhook')
    expect(w.get('[data-testid="robot-url"]').attributes('placeholder')).toBe('')
    expect(w.get('[data-testid="test-image"]').attributes('disabled')).toBeUndefined()
  })
})

describe('the robot settings group', () => {
  it('summarises the robots by platform and reloads on the notice', async () => {
    robots = [view({ platform: 'feishu' }), view({ platform: 'wecom' }), view({ platform: 'feishu' })]
    wrapper = mount(WebhookSettings)
    await flushPromises()
    expect(wrapper.get('[data-testid="robot-summary"]').text()).toBe('已配置 3 个机器人')
    expect(wrapper.get('[data-testid="robot-mix"]').text()).toBe('飞书 2 · 企微 1')
    robots = []
    const { emitWebhooksChanged } = await import('./client')
    emitWebhooksChanged()
    await flushPromises()
    expect(wrapper.get('[data-testid="robot-summary"]').text()).toBe('还没有机器人')
    expect(wrapper.find('[data-testid="robot-mix"]').exists()).toBe(false)
    await wrapper.get('button').trigger('click')
    expect(robotDialogOpen.value).toBe(true)
  })
})
