import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import type { ModelEntry } from '../catalog/types'
import { CommandError } from '../test-support/fakeShell'
import CatalogPrefsSettings from './CatalogPrefsSettings.vue'
import TextAssistSettings from './TextAssistSettings.vue'
import { deepseekFlash, makeFixture, textModel, type Fixture } from './testFixture'

let f: Fixture
let wrapper: VueWrapper | null = null
beforeEach(() => {
  f = makeFixture()
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  f.dispose()
  document.body.innerHTML = ''
})

const assistDoc = () => (f.docs.get('appearance.json') as { textAssist?: unknown } | undefined)?.textAssist
const byText = (selector: string, text: string) =>
  [...document.querySelectorAll<HTMLElement>(selector)].find((el) => el.textContent?.trim() === text)
const byLabel = (label: string) => document.querySelector<HTMLElement>(`[aria-label="${label}"]`)

// Commands answer through a few promise hops; let them all land.
async function settle() {
  for (let i = 0; i < 5; i++) {
    await flushPromises()
    await new Promise((resolve) => setTimeout(resolve, 0))
  }
}

async function click(el: Element | null | undefined) {
  if (!el) throw new Error('nothing to click')
  ;(el as HTMLElement).click()
  await settle()
}

describe('TextAssistSettings', () => {
  async function mountSettings() {
    wrapper = mount(TextAssistSettings, { attachTo: document.body })
    await settle()
    return wrapper
  }
  const tab = (text: string) => byText('[role="tab"]', text)!

  it('lists the default, a stored model that is gone, then every chat model', async () => {
    f.setModels([textModel('gpt-4o', { alias: 'GPT 4o' }), textModel('img', { mode: 'image', providerKind: 'openai-image' })])
    f.docs.set('appearance.json', { textAssist: { modelId: 'gone-model', channel: 'relay' } })
    await mountSettings()
    expect(document.querySelector('.assist-model-button')!.textContent).toContain('gone-model（未加入）')
    await click(document.querySelector('.assist-model-button'))
    const options = [...document.querySelectorAll('[role="option"]')].map((o) => o.textContent!.trim())
    expect(options).toEqual(['默认 · DeepSeek Flash（未加入）', 'gone-model（未加入）', 'GPT 4o · gpt-4o'])
  })

  it('names the default model when the user has it, and allows the official channel only for DeepSeek', async () => {
    f.setModels([deepseekFlash, textModel('gpt-4o')])
    await mountSettings()
    expect(document.querySelector('.assist-model-button')!.textContent).toContain('默认 · DeepSeek V4.1 Flash')
    expect(tab('官方').hasAttribute('disabled')).toBe(false)
    await click(document.querySelector('.assist-model-button'))
    await click(document.querySelector('[role="option"][data-value="gpt-4o"]'))
    expect(tab('官方').hasAttribute('disabled')).toBe(true)
    expect(tab('官方').parentElement!.textContent!.trim()).toBe('官方')
  })

  it('choosing a GPT model while on the official channel goes back to the relay and saves both', async () => {
    f.setModels([deepseekFlash, textModel('gpt-4o')])
    f.docs.set('appearance.json', { theme: 'dark', textAssist: { modelId: '', channel: 'deepseek' } })
    await mountSettings()
    expect(tab('官方').getAttribute('aria-selected')).toBe('true')
    await click(document.querySelector('.assist-model-button'))
    await click(document.querySelector('[role="option"][data-value="gpt-4o"]'))
    expect(assistDoc()).toEqual({ modelId: 'gpt-4o', channel: 'relay' })
    expect(f.docs.get('appearance.json')).toMatchObject({ theme: 'dark' })
    expect(tab('中转').getAttribute('aria-selected')).toBe('true')
  })

  it('corrects a stored official channel that the model cannot use, at once', async () => {
    f.setModels([textModel('gpt-4o')])
    f.docs.set('appearance.json', { textAssist: { modelId: 'gpt-4o', channel: 'deepseek' } })
    await mountSettings()
    expect(assistDoc()).toEqual({ modelId: 'gpt-4o', channel: 'relay' })
  })

  it('switches to the official channel and shows a failed write as an error toast', async () => {
    f.setModels([deepseekFlash])
    await mountSettings()
    await click(tab('官方'))
    expect(assistDoc()).toEqual({ modelId: '', channel: 'deepseek' })
    f.shell.on('write_data_json', () => {
      throw new CommandError('写入失败: 磁盘已满')
    })
    await click(tab('中转'))
    expect(f.toasts()).toEqual([['error', '写入失败: 磁盘已满']])
  })
})

describe('CatalogPrefsSettings', () => {
  const many = (n: number) => Array.from({ length: n }, (_, i) => textModel(`m-${i}`, { vendor: 'relay', vendorLabel: '其他' }))
  const prefs = () => (f.docs.get('models.prefs.json') as { models: ModelEntry[] }).models

  async function mountPrefs() {
    wrapper = mount(CatalogPrefsSettings, { attachTo: document.body })
    await settle()
    return wrapper
  }

  it('starts empty, imports recommended models and opens the first one\'s vendor', async () => {
    f.relay.fetchReply = () => ({ json: { data: [{ id: 'gpt-4o' }, { id: 'gpt-image-2' }, { id: 'kling-v3-omni' }, { id: 'tts-1' }] } })
    await mountPrefs()
    expect(document.body.textContent).toContain('还没有型号。对话、生成里用到的都由你从中转站导入，或自己添加。')
    await click(byText('button', '从中转站导入'))
    const dialog = document.querySelector('[data-testid="model-import"]')!
    // Once the list is read, the keyboard is in the search field.
    expect(document.activeElement).toBe(dialog.querySelector('input[type="search"]'))
    expect([...dialog.querySelectorAll('.model-import-id')].map((e) => e.textContent)).toEqual([
      'gpt-4o',
      'gpt-image-2',
      'kling-omni-image',
    ])
    await click(byText('button', '一键勾选常用模型推荐'))
    expect(prefs().map((m) => m.id)).toEqual(['gpt-image-2', 'kling-omni-image'])
    expect(f.toasts()).toEqual([['success', '已加入 2 个常用型号']])
    expect(document.querySelector('[data-testid="model-import"]')).toBeNull()
    expect(document.querySelector('.my-models-fold')!.getAttribute('data-vendor')).toBe('gpt')
    expect([...document.querySelectorAll('.my-models-bubble[data-vendor]')].map((b) => b.textContent!.trim())).toEqual([
      'GPT1',
      '可灵1',
    ])
  })

  it('with 195 models, ten selected do not fit: the note says 5 and the button stays disabled', async () => {
    f.setModels(many(195))
    const ids = Array.from({ length: 10 }, (_, i) => `gpt-x${i}`)
    f.relay.fetchReply = () => ({ json: { data: [...ids, 'gpt-image-2', 'gpt-5.5', 'gpt-5.6-terra', 'gpt-4o-mini', 'gemini-3.7-flash', 'deepseek-v4-pro'] } })
    await mountPrefs()
    await click(byLabel('从中转站导入'))
    for (const id of ids) await click(document.querySelector(`[data-id="${id}"]`))
    expect(document.querySelector('.model-import-note')!.textContent).toBe('型号最多 200 个，这次最多还能加 5 个。')
    const add = byText('button', '加入 10 个')!
    expect(add.hasAttribute('disabled')).toBe(true)

    await click(byText('button', '一键勾选常用模型推荐'))
    expect(prefs()).toHaveLength(200)
    expect(prefs().slice(195).map((m) => m.id)).toEqual(['gpt-image-2', 'gpt-5.5', 'gpt-5.6-terra', 'gpt-4o-mini', 'gemini-3.7-flash'])
  })

  it('selects a group, adds the selection, and marks what the user has', async () => {
    f.setModels([textModel('gpt-4o')])
    f.relay.fetchReply = () => ({ json: ['gpt-4o', 'gpt-4.1', 'flux-pro', 'qwen-image-edit'] })
    await mountPrefs()
    await click(byLabel('从中转站导入'))
    const taken = document.querySelector('[data-id="gpt-4o"]')!
    expect(taken.hasAttribute('disabled')).toBe(true)
    expect(taken.textContent).toContain('已添加')
    expect(document.querySelector('[data-id="flux-pro"]')!.textContent).toContain('生图')

    const gpt = document.querySelector('.model-import-group[data-vendor="gpt"]')!
    await click(byText('[data-vendor="gpt"] button', '选本组'))
    expect(byText('[data-vendor="gpt"] button', '取消本组')).toBeTruthy()
    expect(gpt.querySelector('[data-id="gpt-4.1"]')!.getAttribute('aria-checked')).toBe('true')
    await click(document.querySelector('[data-id="flux-pro"]'))
    await click(byText('button', '加入 2 个'))
    expect(prefs().map((m) => m.id)).toEqual(['gpt-4o', 'gpt-4.1', 'flux-pro'])
    expect(f.toasts()).toEqual([['success', '已加入 2 个型号']])
  })

  it('filters by the search text and says when nothing matches', async () => {
    f.relay.fetchReply = () => ({ json: ['gpt-4o', 'qwen-max'] })
    await mountPrefs()
    await click(byText('button', '从中转站导入'))
    const search = document.querySelector<HTMLInputElement>('input[placeholder="搜索调用名称"]')!
    search.value = 'QWEN'
    search.dispatchEvent(new Event('input'))
    await flushPromises()
    expect([...document.querySelectorAll('.model-import-id')].map((e) => e.textContent)).toEqual(['qwen-max'])
    search.value = 'nothing'
    search.dispatchEvent(new Event('input'))
    await flushPromises()
    expect(document.body.textContent).toContain('没有匹配的型号')
  })

  it.each([
    ['a relay error', () => ({ status: 401, json: { error: { message: 'invalid key' } } }), 'invalid key'],
    ['an empty list', () => ({ json: { data: [{ id: 'whisper-1' }] } }), '中转站没有返回可用的对话或生图型号'],
  ])('shows %s with a retry', async (_name, reply, message) => {
    f.relay.fetchReply = reply
    await mountPrefs()
    await click(byText('button', '从中转站导入'))
    expect(document.querySelector('.model-import-state')!.textContent).toContain(message)
    f.relay.fetchReply = () => ({ json: ['gpt-4o'] })
    await click(byText('button', '重试'))
    expect(document.querySelector('.model-import-id')!.textContent).toBe('gpt-4o')
  })

  it('adds a model by hand and opens the custom fold', async () => {
    await mountPrefs()
    await click(byText('button', '自己添加'))
    const name = document.querySelector<HTMLInputElement>('input[aria-label="调用名称"]')!
    name.value = 'my-gpt'
    name.dispatchEvent(new Event('input'))
    await click(byText('button', '200K'))
    expect(byText('button', '200K')!.getAttribute('aria-pressed')).toBe('true')
    await click(byText('button', '添加'))
    expect(prefs()).toEqual([
      { id: 'my-gpt', label: 'my-gpt', vendor: 'custom', vendorLabel: '自定义', mode: 'text', providerKind: 'openai-chat', chat: true, vision: true, contextWindow: 200_000 },
    ])
    expect(document.querySelector('[data-testid="model-add"]')).toBeNull()
    expect(document.querySelector('.my-models-fold')!.getAttribute('data-vendor')).toBe('custom')
    expect(document.querySelector('.my-models-row')!.textContent).toContain('my-gpt')
  })

  it.each([
    ['an invalid context size', 'ok-name', '6', 'M', '请填写有效的上下文大小，最大 5M'],
    ['a context size of zero', 'ok-name', '0', 'K', '请填写有效的上下文大小，最大 5M'],
    ['a name with a blank', 'my gpt', '128', 'K', '调用名称只能用字母、数字和 . _ : / -'],
    ['a name the user has', 'gpt-4o', '1.5', 'M', '已经加过这个调用名称'],
  ])('refuses %s', async (_name, id, amount, unit, message) => {
    f.setModels([textModel('gpt-4o')])
    await mountPrefs()
    await click(byLabel('自己添加型号'))
    const name = document.querySelector<HTMLInputElement>('input[aria-label="调用名称"]')!
    name.value = id
    name.dispatchEvent(new Event('input'))
    const size = document.querySelector<HTMLInputElement>('input[aria-label="上下文大小数值"]')!
    size.value = amount
    size.dispatchEvent(new Event('input'))
    await click(byText('[role="radio"]', unit))
    await click(byText('button', '添加'))
    expect(f.toasts()).toEqual([['error', message]])
    expect(prefs().map((m) => m.id)).toEqual(['gpt-4o'])
  })

  it('tests a hand-typed model through the relay', async () => {
    f.relay.fetchReply = (call) => (call.path === '/chat/completions' ? { json: { choices: [] } } : { status: 404 })
    await mountPrefs()
    await click(byText('button', '自己添加'))
    const probe = byLabel('测试自定义模型连通')!
    expect(probe.hasAttribute('disabled')).toBe(true)
    const name = document.querySelector<HTMLInputElement>('input[aria-label="调用名称"]')!
    name.value = ' my-gpt '
    name.dispatchEvent(new Event('input'))
    await settle()
    await click(probe)
    expect(f.toasts()).toEqual([['success', '连通正常（my-gpt）']])
    f.relay.fetchReply = () => ({ status: 400, json: { error: { message: 'unknown model my-gpt' } } })
    await click(probe)
    expect(f.toasts()[1]).toEqual(['error', 'unknown model my-gpt'])
  })

  it('removes a model, closes the fold with the vendor\'s last model, and refuses to add to a full list', async () => {
    f.setModels([textModel('gpt-4o', { vendorLabel: 'GPT' }), deepseekFlash])
    await mountPrefs()
    await click(document.querySelector('.my-models-bubble[data-vendor="gpt"]'))
    await click(byLabel('删除 gpt-4o'))
    expect(prefs().map((m) => m.id)).toEqual(['deepseek-v4.1-flash'])
    expect(document.querySelector('.my-models-fold')).toBeNull()
    await click(document.querySelector('.my-models-bubble[data-vendor="deepseek"]'))
    expect(byLabel('删除 DeepSeek V4.1 Flash · deepseek-v4.1-flash')).toBeTruthy()
    wrapper!.unmount()
    wrapper = null

    f.setModels(many(200))
    await mountPrefs()
    await click(byLabel('自己添加型号'))
    await click(byLabel('从中转站导入'))
    expect(f.toasts()).toEqual([
      ['error', '型号最多 200 个'],
      ['error', '型号最多 200 个'],
    ])
    expect(document.querySelector('[data-testid="model-add"]')).toBeNull()
  })
})
