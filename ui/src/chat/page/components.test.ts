import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { FakeShell, withDocuments } from '../../test-support/fakeShell'
import * as toast from '../../widgets/toast'
import type { ModelEntry } from '../../catalog'
import { clearShelfMoveId, onShelfMoveConfirmed, startMediaDrag, type MediaDragPayload } from '../../widgets/mediaDrag'
import type { InvokeSource } from '../tools'
import type { ChatDoc, ChatMsg } from '../types'
import ChatComposer from './ChatComposer.vue'
import ChatMessage from './ChatMessage.vue'
import ChatThread from './ChatThread.vue'
import { BEAT_MS, startDrift } from '../../frame/pulse'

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

  it.each([
    ['the model menu', '.model-picker .chat-chip', '.model-menu'],
    ['the tools menu', '.chat-tools .chat-chip', '.chat-tools-menu'],
  ])('%s closes on a press elsewhere, on Escape and when an answer starts', async (_name, chip, menu) => {
    const models = [{ ...CHAT_MODEL }]
    const w = composer({ models, modelId: CHAT_MODEL.id })
    const open = async () => {
      await w.find(chip).trigger('click')
      expect(w.find(menu).exists()).toBe(true)
    }
    await open()
    w.find(menu).element.dispatchEvent(new Event('pointerdown', { bubbles: true }))
    await flushPromises()
    expect(w.find(menu).exists()).toBe(true) // a press inside keeps it
    w.find('textarea').element.dispatchEvent(new Event('pointerdown', { bubbles: true }))
    await flushPromises()
    expect(w.find(menu).exists()).toBe(false)
    await open()
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await flushPromises()
    expect(w.find(menu).exists()).toBe(false)
    await open()
    await w.setProps({ streaming: true })
    expect(w.find(menu).exists()).toBe(false)
  })

  it.each([
    ['a picture the chat copied', { kind: 'image', name: 'a.png', path: '/d/shelf/a.png' }, true, true],
    ['a text', { kind: 'text', name: '文本', text: '橘猫' }, true, true],
    ['a picture the copy refuses', { kind: 'image', name: 'a.png', path: '/d/shelf/a.png' }, false, false],
    ['a video', { kind: 'video', name: 'a.mp4', path: '/d/shelf/a.mp4' }, true, false],
  ])('a card Shift-moved off the shelf goes once the composer holds %s', async (_name, item, copies, goes) => {
    shell.on('copy_into_app_data', () => {
      if (!copies) throw new Error('文件超过 20MB')
      return { path: '/d/chat-files/a.png', size: 1, name: 'a.png' }
    })
    const payload = { source: 'shelf', itemId: 'card-1', ...item } as MediaDragPayload
    const gone: string[] = []
    const stop = onShelfMoveConfirmed((id) => gone.push(id))
    try {
      const w = composer()
      startMediaDrag({ shiftKey: true, dataTransfer: null } as unknown as DragEvent, payload)
      const drop = new Event('drop', { bubbles: true, cancelable: true })
      Object.defineProperty(drop, 'dataTransfer', { value: { getData: () => JSON.stringify(payload), files: [] } })
      w.find('.chat-composer').element.dispatchEvent(drop)
      await vi.waitFor(() => expect(gone.length > 0 || errors.length > 0 || w.find('textarea').element.value !== '').toBe(true))
      await flushPromises()
      expect(gone).toEqual(goes ? ['card-1'] : [])
    } finally {
      stop()
      clearShelfMoveId()
    }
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

const CHAT_MODEL = { id: 'gpt-5.5', name: 'GPT', vendor: 'gpt', vendorLabel: 'GPT', mode: 'text', chat: true, vision: true } as unknown as ModelEntry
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

  it('follows the end through late layout; only the user scrolling up leaves it', async () => {
    // A scroll box with a content height the test sets, and animation frames the test runs.
    const observers: (() => void)[] = []
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(private cb: () => void) {
          observers.push(() => this.cb())
        }
        observe(): void {}
        disconnect(): void {}
      },
    )
    let frames: FrameRequestCallback[] = []
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb))
    vi.stubGlobal('cancelAnimationFrame', (id: number) => void (frames[id - 1] = () => {}))
    const runFrames = async () => {
      for (let n = 0; n < 200 && frames.some(Boolean); n++) {
        const now = frames
        frames = []
        for (const cb of now) cb(0)
        await flushPromises()
      }
    }
    let height = 1000
    let top = 0
    const box = { clientHeight: 500 }
    const end = () => height - box.clientHeight
    Object.defineProperties(HTMLElement.prototype, {
      scrollHeight: { configurable: true, get: () => height },
      clientHeight: { configurable: true, get: () => box.clientHeight },
      scrollTop: { configurable: true, get: () => top, set: (v: number) => void (top = Math.max(0, Math.min(v, end()))) },
    })
    const grow = (to: number) => {
      height = to
      for (const o of observers) o()
    }
    const latest = () => wrapper!.find('.chat-latest').exists()
    try {
      const first = [msg('u1', 'user', [{ type: 'text', text: 'q' }]), msg('a1', 'assistant', [{ type: 'text', text: 'a' }])]
      const chat: ChatDoc = { version: 1, id: 'c', contextBreaks: [], messages: first }
      wrapper = mount(ChatThread, { props: threadProps(chat), attachTo: document.body })
      await flushPromises()
      await runFrames()
      const el = wrapper.find('.chat-thread').element as HTMLElement
      const scroll = async (y: number) => {
        top = y
        el.dispatchEvent(new Event('scroll'))
        await flushPromises()
      }
      expect(top).toBe(end())

      // A message with a picture: the smooth scroll starts, the picture takes its size on the way,
      // and the scroll ends at the end as it stands then.
      height = 1200
      await wrapper.setProps({ chat: { ...chat, messages: [...first, msg('u2', 'user', [{ type: 'image', path: '/d/a.png', name: 'a.png', mimeType: 'image/png' }])] } })
      await flushPromises()
      frames.shift()!(0)
      expect(top).toBeGreaterThan(500)
      expect(top).toBeLessThan(700)
      grow(1600)
      await runFrames()
      expect(top).toBe(1100)
      expect(latest()).toBe(false)

      // The composer shrinks and the view grows (the position is cut back to the end), then the
      // answer grows before the scroll is told: the view is put back at the end.
      box.clientHeight = 600
      top = end()
      height = 1900
      await scroll(top)
      expect(top).toBe(end())
      grow(2000)
      expect(top).toBe(end())
      expect(latest()).toBe(false)

      // The user scrolls up: the view stays where the user put it while the answer grows ...
      el.dispatchEvent(new WheelEvent('wheel', { deltaY: -100 }))
      await scroll(top - 100)
      grow(2300)
      expect(top).toBe(1300)
      expect(latest()).toBe(true)
      // ... until the user comes back down near the end.
      await scroll(end() - 30)
      grow(2400)
      expect(top).toBe(end())
      expect(latest()).toBe(false)

      // A key that scrolls the thread, wherever the focus is (a click on a message's text leaves it
      // on the page): the view stays where the key puts it, over every frame of the key's scroll.
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'PageUp', bubbles: true }))
      await scroll(end() - 20)
      await scroll(end() - 220)
      grow(2500)
      expect(top).toBe(1580)
      expect(latest()).toBe(true)
      await scroll(end())
      expect(latest()).toBe(false)

      // A key taken by a text field scrolls nothing: a move of the layout is put back to the end.
      const field = document.body.appendChild(document.createElement('textarea'))
      field.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowUp', bubbles: true }))
      await scroll(end() - 100)
      expect(top).toBe(end())
      field.remove()

      // A selection dragged up past the thread's edge scrolls it: the view stays there too.
      wrapper.find('.chat-msg').element.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, button: 0 }))
      await scroll(end() - 30)
      await scroll(end() - 300)
      window.dispatchEvent(new MouseEvent('pointerup'))
      grow(2600)
      expect(top).toBe(1600)
      expect(latest()).toBe(true)
    } finally {
      for (const key of ['scrollHeight', 'clientHeight', 'scrollTop']) delete (HTMLElement.prototype as unknown as Record<string, unknown>)[key]
      vi.unstubAllGlobals()
    }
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

  it('without a GPU the background orbs rest while an answer streams and move again when it ends', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    document.documentElement.dataset.render = 'software'
    let now = 0
    const orb = document.createElement('div')
    const stopDrift = startDrift([{ el: orb, path: { dx: 8, dy: 6, periodMs: 40_000 } }], () => now)
    try {
      const props = { last: true, model: null, fieldsOf: noop, hardReasonOf: () => '', sourceGone: () => false, chatImages: [] }
      const streamingMsg = msg('a', 'assistant', [{ type: 'text', text: '正在' }], { status: 'streaming' })
      wrapper = mount(ChatMessage, { props: { ...props, message: streamingMsg } })
      now = 10_000
      vi.advanceTimersByTime(BEAT_MS)
      expect(orb.style.translate).toBe('0.000vmax 0.000vmax')
      await wrapper.setProps({ message: { ...streamingMsg, status: 'done' } })
      vi.advanceTimersByTime(BEAT_MS)
      expect(orb.style.translate).toBe('2.000vmax 1.500vmax')
    } finally {
      stopDrift()
      delete document.documentElement.dataset.render
      vi.useRealTimers()
    }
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
