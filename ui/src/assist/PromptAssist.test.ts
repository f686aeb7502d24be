import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { chatAnswer, deepseekFlash, makeFixture, type Fixture } from '../models/testFixture'
import PromptAssist from './PromptAssist.vue'

let f: Fixture
let wrapper: VueWrapper | null = null
beforeEach(() => {
  f = makeFixture()
  f.setModels([deepseekFlash])
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  f.dispose()
  document.body.innerHTML = ''
})

async function settle() {
  for (let i = 0; i < 5; i++) {
    await flushPromises()
    await new Promise((resolve) => setTimeout(resolve, 0))
  }
}

function mountAssist(props: { text: string; lines?: boolean; disabled?: boolean }) {
  wrapper = mount(PromptAssist, {
    props,
    slots: { default: '<textarea class="caller-field"></textarea>' },
    attachTo: document.body,
  })
  return wrapper
}

const button = (w: VueWrapper) => w.find('.prompt-assist-button')
const actions = (w: VueWrapper) => w.findAll('.prompt-assist-panel button').map((b) => b.text() || b.attributes('aria-label'))
const find = (w: VueWrapper, text: string) => w.findAll('button').find((b) => b.text() === text)!

describe('PromptAssist', () => {
  it('wraps the caller\'s field, and is disabled while the text is empty or the caller says so', async () => {
    const w = mountAssist({ text: '   ' })
    expect(w.find('.caller-field').exists()).toBe(true)
    expect(button(w).attributes('disabled')).toBeDefined()
    await w.setProps({ text: '一只猫' })
    expect(button(w).attributes('disabled')).toBeUndefined()
    await w.setProps({ disabled: true })
    expect(button(w).attributes('disabled')).toBeDefined()
  })

  it.each([
    ['', '先写几句想要的画面'],
    ['一只猫', 'AI 帮写'],
  ])('with the text %j the tooltip reads %s, also while the button is disabled', async (text, tip) => {
    const w = mountAssist({ text })
    await w.find('.prompt-assist-anchor').trigger('pointerenter')
    await new Promise((resolve) => setTimeout(resolve, 250))
    expect(document.querySelector('.app-tooltip.is-open')?.textContent).toBe(tip)
  })

  it('runs, shows the result with its actions, and applies it', async () => {
    f.relay.fetchReply = () => chatAnswer('「一只橘猫趴在窗台上」')
    const w = mountAssist({ text: '一只猫' })
    await button(w).trigger('click')
    expect(w.find('.prompt-assist-status').text()).toBe('正在帮写…')
    expect(button(w).attributes('disabled')).toBeDefined()
    await settle()
    expect(w.find('.prompt-assist-result').text()).toBe('一只橘猫趴在窗台上')
    expect(actions(w)).toEqual(['查看', '重新生成', '应用', '关闭'])
    await find(w, '应用').trigger('click')
    expect(w.emitted('apply')).toEqual([['一只橘猫趴在窗台上']])
    expect(w.find('.prompt-assist-panel').exists()).toBe(false)
  })

  it('lets the result be read and edited in a dialog before applying', async () => {
    f.relay.fetchReply = () => chatAnswer('一只猫')
    const w = mountAssist({ text: '猫' })
    await button(w).trigger('click')
    await settle()
    await find(w, '查看').trigger('click')
    const area = document.querySelector<HTMLTextAreaElement>('textarea[aria-label="帮写结果"]')!
    expect(area.rows).toBe(12)
    expect(area.value).toBe('一只猫')
    area.value = '一只黑猫'
    area.dispatchEvent(new Event('input'))
    await settle()
    expect(w.find('.prompt-assist-result').text()).toBe('一只黑猫')
    await find(w, '应用').trigger('click')
    expect(w.emitted('apply')).toEqual([['一只黑猫']])
  })

  it('shows the count hint in multi-line mode when the number of lines changed', async () => {
    f.relay.fetchReply = () => chatAnswer('一只猫在窗台\n一只狗在草地')
    const w = mountAssist({ text: '猫\n\n狗\n鸟', lines: true })
    await button(w).trigger('click')
    await settle()
    expect(w.find('.prompt-assist-hint').text()).toBe('原来 3 条，帮写后 2 条')
  })

  it('ignores an answer that arrives after cancelling', async () => {
    let answer: (value: unknown) => void = () => {}
    f.shell.on('relay_fetch', () => new Promise((resolve) => (answer = resolve)))
    const w = mountAssist({ text: '一只猫' })
    await button(w).trigger('click')
    await settle()
    await find(w, '取消').trigger('click')
    expect(w.find('.prompt-assist-panel').exists()).toBe(false)
    answer({ status: 200, bodyText: JSON.stringify(chatAnswer('迟到').json) })
    await settle()
    expect(w.find('.prompt-assist-panel').exists()).toBe(false)
    expect(w.emitted('apply')).toBeUndefined()
  })

  it('shows a failure with retry and close, and writes nothing', async () => {
    f.setModels([])
    const w = mountAssist({ text: '一只猫' })
    await button(w).trigger('click')
    await settle()
    expect(w.find('.prompt-assist-error').text()).toContain('文字辅助模型「DeepSeek Flash」不在「我的模型」里')
    expect(actions(w)).toEqual(['重试', '关闭'])
    expect(f.shell.argsOf('write_data_json')).toEqual([])

    f.setModels([deepseekFlash])
    f.relay.fetchReply = () => chatAnswer('一只猫坐着')
    await find(w, '重试').trigger('click')
    await settle()
    expect(w.find('.prompt-assist-result').text()).toBe('一只猫坐着')
  })
})
