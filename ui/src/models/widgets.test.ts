import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ApiKeyField from './ApiKeyField.vue'
import ChannelKeyActions from './ChannelKeyActions.vue'
import ImageModelPicker from './ImageModelPicker.vue'
import VendorLogo from './VendorLogo.vue'
import { maskKey } from './keyField'
import type { PickerGroup } from './picker'
import { makeFixture, type Fixture } from './testFixture'

let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
  document.body.innerHTML = ''
})

type LogoProps = { icon?: string; vendor?: string; label?: string }

describe('VendorLogo', () => {
  const logoOf = (w: VueWrapper) => w.find('.vendor-logo').attributes('data-logo')

  it.each([
    [{ icon: 'wan' }, 'qwen'],
    [{ icon: 'WAN' }, 'qwen'],
    [{ vendor: 'google' }, 'google'],
    [{ icon: 'gpt', vendor: 'relay' }, 'gpt'],
    [{ icon: 'javascript:alert(1)', vendor: 'deepseek' }, 'deepseek'],
    [{ vendor: 'custom', label: '自定义' }, 'letter'],
  ])('%j draws %s', (props, logo) => {
    wrapper = mount(VendorLogo, { props: props as LogoProps })
    expect(logoOf(wrapper)).toBe(logo)
  })

  it('draws monochrome pictures in the text colour and coloured ones as pictures', () => {
    wrapper = mount(VendorLogo, { props: { icon: 'kling' } })
    expect(wrapper.find('.vendor-logo-mask').exists()).toBe(true)
    wrapper.unmount()
    wrapper = mount(VendorLogo, { props: { icon: 'qwen' } })
    expect(wrapper.find('img').exists()).toBe(true)
  })

  it('shows the letter after an address fails, until the icon changes', async () => {
    wrapper = mount(VendorLogo, { props: { icon: 'https://cdn.example/m.png', label: 'mistral', vendor: 'x' } })
    expect(wrapper.find('img').attributes('src')).toBe('https://cdn.example/m.png')
    await wrapper.find('img').trigger('error')
    expect(wrapper.find('.vendor-logo-letter').text()).toBe('M')
    await wrapper.setProps({ icon: 'https://cdn.example/n.png' })
    expect(wrapper.find('img').attributes('src')).toBe('https://cdn.example/n.png')
  })

  it.each([
    [{ label: '  ', vendor: 'acme' }, 'A'],
    [{}, '?'],
    [{ label: '智谱清言' }, '智'],
  ])('letter of %j is %s', (props, letter) => {
    wrapper = mount(VendorLogo, { props: props as LogoProps })
    expect(wrapper.find('.vendor-logo-letter').text()).toBe(letter)
  })
})

describe('ApiKeyField', () => {
  let f: Fixture
  beforeEach(() => {
    f = makeFixture()
  })
  afterEach(() => f.dispose())

  it.each([
    ['', ''],
    ['abcde', '•••••'],
    ['abcdef', '••••••'],
    ['sk-1234567', 'sk••••4567'],
    ['sk-一二三四五六', 'sk•••三四五六'],
  ])('maskKey(%j) = %j', (key, mask) => {
    expect(maskKey(key)).toBe(mask)
  })

  function mountField(props: Record<string, unknown> = {}) {
    const w = mount(ApiKeyField, {
      props: {
        modelValue: '',
        'onUpdate:modelValue': (value: string) => void w.setProps({ modelValue: value }),
        ...props,
      },
      attachTo: document.body,
    })
    return w
  }

  const keyValue = () => (wrapper!.props() as { modelValue: string }).modelValue
  const input = (w: VueWrapper) => w.find('input').element as HTMLInputElement
  const eye = (w: VueWrapper) => w.find('.api-key-eye')
  const copyButton = (w: VueWrapper) => w.findAll('button').find((b) => b.attributes('aria-label') === '复制')!

  async function type(w: VueWrapper, inputType: string, data: string | null = null) {
    const event = new InputEvent('beforeinput', { inputType, data, cancelable: true, bubbles: true })
    input(w).dispatchEvent(event)
    await flushPromises()
    return event
  }

  it('edits the real value behind the mask', async () => {
    wrapper = mountField({ savedMask: 'sk••••••wxyz' })
    expect(input(wrapper).value).toBe('sk••••••wxyz')
    const event = await type(wrapper, 'insertText', 's')
    expect(event.defaultPrevented).toBe(true)
    expect(keyValue()).toBe('s')
    for (const ch of 'k-12345 67') await type(wrapper, 'insertText', ch)
    expect(keyValue()).toBe('sk-1234567')
    expect(input(wrapper).value).toBe('sk••••4567')
    await type(wrapper, 'deleteContentBackward')
    expect(keyValue()).toBe('sk-123456')
    expect(wrapper.emitted('update:modelValue')!.flat()).not.toContain(expect.stringMatching(/•/))
  })

  it('changes a focused mask through the editor, only from where it differs', async () => {
    // The editor as a browser has it: it replaces the selection with the text, as typing does.
    const edits: [number, number, string][] = []
    const execCommand = vi.fn((command: string, _ui?: boolean, text?: string) => {
      const el = document.activeElement as HTMLInputElement
      const [start, end] = [el.selectionStart!, el.selectionEnd!]
      const inserted = command === 'insertText' ? (text ?? '') : ''
      edits.push([start, end, inserted])
      el.setRangeText(inserted, start, end, 'end')
      el.dispatchEvent(new InputEvent('beforeinput', { inputType: 'insertText', data: inserted, cancelable: true, bubbles: true }))
      el.dispatchEvent(new InputEvent('input', { inputType: 'insertText', data: inserted, bubbles: true }))
      return true
    })
    vi.stubGlobal('document', Object.assign(document, { execCommand }))
    try {
      wrapper = mountField()
      input(wrapper).focus()
      for (const ch of 'sk-1234567') await type(wrapper, 'insertText', ch)
      expect(keyValue()).toBe('sk-1234567')
      expect(input(wrapper).value).toBe('sk••••4567')
      expect(input(wrapper).selectionStart).toBe(10)
      // Six bullets, one added at a time; the seventh character shows the key's ends, and from
      // then on only a bullet and the last four change.
      expect(edits).toEqual([
        ...[0, 1, 2, 3, 4, 5].map((i) => [i, i, '•']),
        [0, 6, 'sk•1234'],
        [3, 7, '•2345'],
        [4, 8, '•3456'],
        [5, 9, '•4567'],
      ])
      await type(wrapper, 'deleteContentBackward')
      expect(input(wrapper).value).toBe('sk•••3456')
      expect(edits.at(-1)).toEqual([5, 10, '3456'])
      expect(wrapper.emitted('update:modelValue')!.flat()).not.toContain(expect.stringMatching(/•/))
    } finally {
      delete (document as { execCommand?: unknown }).execCommand
    }
  })

  it('replaces the whole value when the whole mask is selected', async () => {
    wrapper = mountField({ modelValue: 'sk-abcdefgh' })
    input(wrapper).setSelectionRange(0, input(wrapper).value.length)
    await type(wrapper, 'insertText', 'x')
    expect(keyValue()).toBe('x')
    input(wrapper).setSelectionRange(0, 1)
    await type(wrapper, 'deleteContentBackward')
    expect(keyValue()).toBe('')
    expect(input(wrapper).value).toBe('')
  })

  it('blocks pasting as input, copy and cut, and takes a paste event whole without blanks', async () => {
    wrapper = mountField({ modelValue: 'old' })
    expect((await type(wrapper, 'insertFromPaste', 'zzz')).defaultPrevented).toBe(true)
    expect(keyValue()).toBe('old')
    const paste = new Event('paste', { cancelable: true, bubbles: true }) as ClipboardEvent
    Object.defineProperty(paste, 'clipboardData', { value: { getData: () => ' sk-new key\n' } })
    input(wrapper).dispatchEvent(paste)
    await flushPromises()
    expect(paste.defaultPrevented).toBe(true)
    expect(keyValue()).toBe('sk-newkey')
    for (const name of ['copy', 'cut']) {
      const event = new Event(name, { cancelable: true, bubbles: true })
      input(wrapper).dispatchEvent(event)
      expect(event.defaultPrevented).toBe(true)
    }
  })

  it('reveals the stored key for five seconds, copies it only while shown, and hides by itself', async () => {
    vi.useFakeTimers()
    const writeText = vi.fn(() => Promise.resolve())
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    wrapper = mountField({ savedMask: 'sk••••••wxyz', loadSaved: () => Promise.resolve(' sk-stored-wxyz ') })
    expect(copyButton(wrapper).attributes('disabled')).toBeDefined()
    await eye(wrapper).trigger('click')
    await flushPromises()
    expect(input(wrapper).value).toBe('sk-stored-wxyz')
    expect(eye(wrapper).attributes('aria-label')).toBe('隐藏')
    await copyButton(wrapper).trigger('click')
    await flushPromises()
    expect(writeText).toHaveBeenCalledWith('sk-stored-wxyz')
    expect(f.toasts()).toEqual([['success', '已复制']])

    await vi.advanceTimersByTimeAsync(4999)
    expect(input(wrapper).value).toBe('sk-stored-wxyz')
    await vi.advanceTimersByTimeAsync(1)
    expect(input(wrapper).value).toBe('sk••••••wxyz')
    expect(copyButton(wrapper).attributes('disabled')).toBeDefined()
  })

  it('shows a typed value without asking, and hides at once on a second press', async () => {
    const loadSaved = vi.fn(() => Promise.resolve('stored'))
    wrapper = mountField({ modelValue: 'sk-typed-1', loadSaved })
    await eye(wrapper).trigger('click')
    expect(input(wrapper).value).toBe('sk-typed-1')
    expect(loadSaved).not.toHaveBeenCalled()
    await eye(wrapper).trigger('click')
    expect(input(wrapper).value).toBe('sk••••ed-1')
  })

  it('says when no key is stored, and ignores an answer that arrives after hiding', async () => {
    wrapper = mountField({ savedMask: '••••', loadSaved: () => Promise.resolve('  ') })
    await eye(wrapper).trigger('click')
    await flushPromises()
    expect(f.toasts()).toEqual([['error', '尚未保存 API Key']])
    wrapper.unmount()

    let answer: (key: string) => void = () => {}
    wrapper = mountField({ savedMask: '••••', loadSaved: () => new Promise<string>((r) => (answer = r)) })
    await eye(wrapper).trigger('click')
    await wrapper.setProps({ savedMask: '•••••' })
    answer('sk-late-answer')
    await flushPromises()
    expect(input(wrapper).value).toBe('•••••')
  })

  it('disables the eye without a value or a stored key, and commits on Enter and on leaving', async () => {
    wrapper = mountField()
    expect(eye(wrapper).attributes('disabled')).toBeDefined()
    await wrapper.find('input').trigger('keydown', { key: 'Enter' })
    await wrapper.find('input').trigger('keydown', { key: 'Enter', isComposing: true })
    await wrapper.find('input').trigger('blur')
    expect(wrapper.emitted('commit')).toHaveLength(2)
  })
})

describe('ChannelKeyActions', () => {
  it.each([
    [{ canClear: true, canProbe: true }, [false, false]],
    [{ canClear: false, canProbe: true }, [true, false]],
    [{ canClear: true, canProbe: true, probing: true }, [true, true]],
  ])('%j', async (props, disabled) => {
    wrapper = mount(ChannelKeyActions, { props })
    const buttons = wrapper.findAll('button')
    expect(buttons.map((b) => b.attributes('aria-label'))).toEqual(['清除 Key', '测试连通'])
    expect(buttons.map((b) => b.attributes('disabled') !== undefined)).toEqual(disabled)
    await buttons[0]!.trigger('click')
    await buttons[1]!.trigger('click')
    expect(wrapper.emitted('clear')?.length ?? 0).toBe(disabled[0] ? 0 : 1)
    expect(wrapper.emitted('probe')?.length ?? 0).toBe(disabled[1] ? 0 : 1)
  })
})

describe('ImageModelPicker', () => {
  const groups: PickerGroup[] = [
    {
      vendor: { id: 'gpt', label: 'GPT', alias: 'OpenAI' },
      models: [
        { entry: { id: 'gpt-image-2', alias: 'GPT Image', vendor: 'gpt', mode: 'image', providerKind: 'openai-image', intro: '十一档比例' }, reason: '' },
        { entry: { id: 'dall-e-3', vendor: 'gpt', mode: 'image', providerKind: 'openai-image' }, reason: '不支持参考图' },
      ],
    },
    {
      vendor: { id: 'custom', label: '自定义' },
      models: [{ entry: { id: 'my-img', alias: 'my-img', vendor: 'custom', mode: 'image', providerKind: 'openai-image' }, reason: '' }],
    },
  ]

  it('lists groups and models, keeps rows with a reason out of reach, and emits the pick', async () => {
    wrapper = mount(ImageModelPicker, {
      props: { groups, vendor: 'gpt', model: 'gpt-image-2', label: 'GPT Image' },
      attachTo: document.body,
    })
    expect(wrapper.find('[role="listbox"]').exists()).toBe(false)
    await wrapper.find('[aria-label="选择模型"]').trigger('click')
    expect(wrapper.findAll('.image-model-group-label').map((h) => h.text())).toEqual(['GPT · OpenAI', '自定义'])
    const rows = wrapper.findAll('[role="option"]')
    expect(rows.map((r) => r.find('.image-model-name').text())).toEqual(['GPT Image gpt-image-2', 'dall-e-3', 'my-img'])
    expect(rows[0]!.attributes('aria-selected')).toBe('true')
    expect(rows[1]!.attributes('disabled')).toBeDefined()
    expect(rows[1]!.text()).toContain('不支持参考图')

    await rows[1]!.trigger('click')
    expect(wrapper.emitted('pick')).toBeUndefined()
    await rows[2]!.trigger('click')
    expect(wrapper.emitted('pick')).toEqual([['custom', 'my-img']])
    expect(wrapper.find('[role="listbox"]').exists()).toBe(false)
  })

  it('shows a model\'s introduction beside the panel and closes on Escape', async () => {
    wrapper = mount(ImageModelPicker, { props: { groups, label: '选择' }, attachTo: document.body })
    await wrapper.find('.image-model-chip').trigger('click')
    await wrapper.find('[data-model="gpt-image-2"]').trigger('pointerenter')
    expect(wrapper.find('.image-model-intro').text()).toBe('十一档比例')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(wrapper.find('[role="listbox"]').exists()).toBe(false)
  })
})
