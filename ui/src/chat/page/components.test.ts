import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { FakeShell, withDocuments } from '../../test-support/fakeShell'
import * as toast from '../../widgets/toast'
import type { InvokeSource } from '../tools'
import type { ChatDoc, ChatMsg } from '../types'
import ChatComposer from './ChatComposer.vue'
import ChatMessage from './ChatMessage.vue'
import ChatThread from './ChatThread.vue'

let shell: FakeShell
let docs: Map<string, unknown>
let wrapper: VueWrapper | null = null
let errors: string[]

beforeEach(() => {
  shell = new FakeShell()
  docs = withDocuments(shell)
  shell.on('save_local_file', (a) => `/d/${String(a.subdirectory)}/${String(a.suggestedName)}`)
  shell.on('append_log', () => null)
  errors = []
  vi.spyOn(toast, 'showError').mockImplementation((m) => void errors.push(m))
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  shell.dispose()
})

const source: InvokeSource = {
  kind: 'task-row',
  id: 'row-1',
  name: '猫图',
  groupName: '电商',
  missing: false,
  score: 0,
  fields: [{ key: 'cell-1', label: '单条文本', kind: 'text', text: '橘猫', images: [], maxImages: 0, required: true }],
}

function composer(props: Record<string, unknown> = {}) {
  wrapper = mount(ChatComposer, {
    props: {
      disabled: false,
      streaming: false,
      vision: true,
      models: [],
      thinking: true,
      showThinking: false,
      rows: [source, { ...source, id: 'row-2', name: '狗图' }],
      graphs: [],
      chatImages: [],
      tools: 'confirm',
      channel: 'relay',
      callableCount: 2,
      ...props,
    },
    attachTo: document.body,
  })
  return wrapper
}

function file(name: string, type: string, size = 4): File {
  const f = new File(['abcd'], name, { type })
  if (size !== 4) Object.defineProperty(f, 'size', { value: size })
  return f
}

async function paste(w: VueWrapper, files: File[]): Promise<void> {
  const event = new Event('paste', { bubbles: true, cancelable: true }) as ClipboardEvent
  Object.defineProperty(event, 'clipboardData', { value: { files } })
  w.find('textarea').element.dispatchEvent(event)
  // File readers answer on later turns of the event loop.
  for (let i = 0; i < 5; i++) {
    await flushPromises()
    await new Promise((r) => setTimeout(r, 10))
  }
}

describe('composer', () => {
  it('"/" opens the picker filtered by the word; Esc keeps it closed until the text no longer begins with "/"', async () => {
    const w = composer()
    const field = w.find('textarea')
    await field.setValue('/狗')
    expect(w.findAll('.picker-item').map((b) => b.find('.picker-name').text())).toEqual(['狗图'])
    await field.trigger('keydown', { key: 'Escape' })
    expect(w.find('.invoke-picker').exists()).toBe(false)
    await field.setValue('/狗图')
    expect(w.find('.invoke-picker').exists()).toBe(false)
    await field.setValue('x')
    await field.setValue('/')
    expect(w.findAll('.picker-item')).toHaveLength(2)
    await field.setValue('/a\nb')
    expect(w.find('.invoke-picker').exists()).toBe(false)
    expect(w.emitted('stop')).toBeUndefined()
    // Picking by Enter prepares a call card and clears the slash text.
    await field.setValue('/猫')
    await field.trigger('keydown', { key: 'Enter' })
    expect((field.element as HTMLTextAreaElement).value).toBe('')
    expect(w.find('.invoke-card .invoke-name').text()).toBe('猫图')
    await w.findAll('.invoke-card button').find((b) => b.text() === '运行')!.trigger('click')
    expect(w.emitted('runInvoke')![0]).toEqual([{ kind: 'task-row', sourceId: 'row-1', sourceName: '猫图', inputs: [{ key: 'cell-1', label: '单条文本', text: '橘猫' }] }])
  })

  it('Enter sends the trimmed text, but not during an input method composition; Esc stops an answer', async () => {
    const w = composer()
    const field = w.find('textarea')
    await field.setValue('  你好  ')
    await field.trigger('compositionstart')
    await field.trigger('keydown', { key: 'Enter' })
    expect(w.emitted('send')).toBeUndefined()
    await field.trigger('keydown', { key: 'Enter', isComposing: true })
    expect(w.emitted('send')).toBeUndefined()
    await field.trigger('compositionend')
    await field.trigger('keydown', { key: 'Enter' })
    expect(w.emitted('send')![0]).toEqual([[{ type: 'text', text: '你好' }]])
    await field.trigger('keydown', { key: 'Escape' })
    expect(w.emitted('stop')).toHaveLength(1)
  })

  it.each([
    ['five images attach four', Array.from({ length: 5 }, (_, i) => file(`p${i}.png`, 'image/png')), 4, 0, ['一次最多 4 张图']],
    ['a video is refused', [file('clip.mp4', 'video/mp4')], 0, 0, ['对话不接收视频']],
    ['a file over 20 MB is refused', [file('big.png', 'image/png', 21 * 1024 * 1024)], 0, 0, ['「big.png」超过 20MB']],
    ['a text file is read', [file('notes.md', '')], 0, 1, []],
    ['a text over 50,000 characters is refused', [new File(['字'.repeat(51_000)], 'long.txt', { type: 'text/plain' })], 0, 0, ['文本超过 50k 字']],
  ])('%s', async (_, files, images, texts, refused) => {
    const w = composer()
    await paste(w, files)
    expect(w.findAll('.chat-attach-thumb')).toHaveLength(images)
    expect(w.findAll('.chat-attach-file')).toHaveLength(texts)
    expect(errors).toEqual(refused)
  })

  it('two pasted "image.png" are stored under different names and keep their name', async () => {
    const w = composer()
    await paste(w, [file('image.png', 'image/png'), file('image.png', 'image/png')])
    const names = shell.argsOf('save_local_file').map((a) => a.suggestedName as string)
    expect(names).toHaveLength(2)
    expect(new Set(names).size).toBe(2)
    expect(names.every((n) => n.endsWith('-image.png'))).toBe(true)
    await w.find('textarea').trigger('keydown', { key: 'Enter' })
    const parts = w.emitted('send')![0]![0] as { type: string; name: string; path: string }[]
    expect(parts.map((p) => [p.type, p.name])).toEqual([
      ['image', 'image.png'],
      ['image', 'image.png'],
    ])
    expect(parts[0]!.path).not.toBe(parts[1]!.path)
  })

  it('images and a model that cannot see them: a warning and nothing sent', async () => {
    const w = composer({ vision: false })
    await paste(w, [file('a.png', 'image/png')])
    expect(w.find('.chat-blind').text()).toBe('当前模型不支持看图，换一个模型或删掉图片')
    await w.find('textarea').trigger('keydown', { key: 'Enter' })
    expect(w.emitted('send')).toBeUndefined()
    expect(errors).toEqual(['当前模型不支持看图，换一个模型或删掉图片'])
  })
})

function msg(id: string, role: 'user' | 'assistant', parts: ChatMsg['parts'], extra: Partial<ChatMsg> = {}): ChatMsg {
  return { id, role, createdAt: 0, finishedAt: 500, status: 'done', parts, ...extra }
}

const noop = () => []
const threadProps = (chat: ChatDoc) => ({
  chat,
  scrollKey: 0,
  modelOf: () => null,
  fieldsOf: noop,
  hardReasonOf: () => '',
  sourceGone: () => false,
  chatImages: [],
})

describe('thread and messages', () => {
  it('marks cleared context before the next message and at the end', async () => {
    const chat: ChatDoc = {
      version: 1,
      id: 'chat-1',
      contextBreaks: ['a1', 'a2'],
      messages: [msg('u1', 'user', [{ type: 'text', text: 'q' }]), msg('a1', 'assistant', []), msg('u2', 'user', [{ type: 'text', text: 'q2' }]), msg('a2', 'assistant', [])],
    }
    wrapper = mount(ChatThread, { props: threadProps(chat), attachTo: document.body })
    await flushPromises()
    expect(wrapper.findAll('.chat-divider').map((d) => d.text())).toEqual(['上下文已清空', '上下文已清空，下一句起不再带上前文'])
  })

  it('an empty chat offers the suggestions; a click gives their text', async () => {
    wrapper = mount(ChatThread, { props: threadProps({ version: 1, id: 'c', contextBreaks: [], messages: [] }), attachTo: document.body })
    await wrapper.findAll('.chat-suggestion').find((b) => b.text() === '把提示词翻成英文')!.trigger('click')
    expect(wrapper.emitted('suggest')![0]).toEqual(['把下面这段生图提示词改成简洁具体的英文，保留画面要素：\n'])
  })

  it('loads no remote image in the answer nor in the reasoning', async () => {
    const message = msg('a', 'assistant', [
      { type: 'reasoning', text: '![r](https://evil.example/r.png)', durationMs: 400 },
      { type: 'text', text: '![t](https://evil.example/t.png) done' },
    ])
    wrapper = mount(ChatMessage, {
      props: { message, last: true, model: null, fieldsOf: noop, hardReasonOf: () => '', sourceGone: () => false, chatImages: [] },
      attachTo: document.body,
    })
    await wrapper.find('.chat-reasoning-head').trigger('click')
    await vi.waitFor(() => expect(wrapper!.find('.chat-reasoning-body a').exists()).toBe(true))
    await vi.waitFor(() => expect(wrapper!.find('.chat-answer a').exists()).toBe(true))
    expect(wrapper.find('img').exists()).toBe(false)
    expect(wrapper.find('.chat-reasoning-head').text()).toBe('已思考 1 秒')
    expect(wrapper.find('.chat-msg-tools').text()).toContain('重新生成')
    expect(wrapper.find('.chat-msg-tools').text()).toContain(' · 500ms')
  })

  it('a long error is cut to 120 characters until "展开"', async () => {
    const message = msg('a', 'assistant', [], { status: 'error', error: 'e'.repeat(300) })
    wrapper = mount(ChatMessage, {
      props: { message, last: true, model: null, fieldsOf: noop, hardReasonOf: () => '', sourceGone: () => false, chatImages: [] },
    })
    expect(wrapper.find('.chat-error').text()).toBe(`${'e'.repeat(120)}… 展开`)
    await wrapper.find('.chat-error button').trigger('click')
    expect(wrapper.find('.chat-error').text()).toBe(`${'e'.repeat(300)} 收起`)
    expect(wrapper.find('.chat-msg-tools').text()).toContain('重试')
  })
})

export { docs }
