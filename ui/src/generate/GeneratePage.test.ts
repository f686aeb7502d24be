import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { defineComponent, h, KeepAlive, markRaw, ref, type Component, type Ref } from 'vue'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { FakeShell } from '../test-support/fakeShell'
import { notifyAccountChanged } from '../account'
import { useShown } from '../widgets/shown'
import GeneratePage from './GeneratePage.vue'
import { generateWorkbenches, setGenerateWorkbench } from './workbenches'

// A workbench with state of its own, to see whether it survives mode switches, and whether it is
// told that it is on screen.
const created: string[] = []
const shownOf: Record<string, Readonly<Ref<boolean>>> = {}
function stub(name: string): Component {
  return markRaw(
    defineComponent({
      emits: ['switchMode', 'open'],
      setup(_, { emit }) {
        created.push(name)
        const text = ref('')
        shownOf[name] = useShown()
        return () =>
          h('div', { class: `stub-${name}` }, [
            h('input', { value: text.value, onInput: (e: Event) => (text.value = (e.target as HTMLInputElement).value) }),
            h('button', { class: 'to-canvas', onClick: () => emit('switchMode', 'canvas') }),
            h('button', { class: 'to-chat', onClick: () => emit('open', 'chat') }),
          ])
      },
    }),
  )
}

describe('GeneratePage', () => {
  let shell: FakeShell
  let appearance: Record<string, unknown>
  let email: string | Error
  let wrapper: VueWrapper | null = null
  const saved = { ...generateWorkbenches }

  beforeEach(() => {
    created.length = 0
    appearance = { theme: 'light', generateMode: 'studio' }
    email = 'a@b.cn'
    shell = new FakeShell()
    shell.on('read_data_json', () => structuredClone(appearance))
    shell.on('write_data_json', (args) => {
      appearance = args.value as Record<string, unknown>
      return null
    })
    shell.on('account_get', () => {
      if (email instanceof Error) throw email
      return { nickname: '', email, mode: 'local' }
    })
    setGenerateWorkbench('studio', stub('studio'))
    setGenerateWorkbench('grid', stub('grid'))
    setGenerateWorkbench('canvas', null)
  })

  afterEach(() => {
    wrapper?.unmount()
    wrapper = null
    shell.dispose()
    for (const mode of ['studio', 'grid', 'canvas'] as const) setGenerateWorkbench(mode, saved[mode] ?? null)
  })

  /** The page inside a KeepAlive, as the frame holds it; `shown` hides and shows it again. */
  function mountPage(startMode: string | null = null) {
    const shown = ref(true)
    const start = ref<string | null>(startMode)
    const Host = defineComponent({
      setup() {
        return () => h(KeepAlive, null, shown.value ? [h(GeneratePage, { startMode: start.value as never, key: 'generate' })] : [])
      },
    })
    wrapper = mount(Host, { attachTo: document.body })
    return { shown, start, page: () => wrapper!.findComponent(GeneratePage) }
  }

  const tabs = (w: VueWrapper) => w.findAll('[role="tab"]')
  const selected = (w: VueWrapper) => w.find('[role="tab"][aria-selected="true"]').text()

  it('shows nothing until the settings are read, then the stored mode', async () => {
    appearance.generateMode = 'grid'
    mountPage()
    expect(wrapper!.find('.stub-studio').exists()).toBe(false)
    expect(wrapper!.find('.stub-grid').exists()).toBe(false)
    await flushPromises()
    expect(wrapper!.find('[role="tablist"]').attributes('aria-label')).toBe('生成模式')
    expect(tabs(wrapper!).map((t) => t.text())).toEqual(['常规', '多维表', '画布流'])
    expect(selected(wrapper!)).toBe('多维表')
    expect(created).toEqual(['grid'])
  })

  it('opens the canvas for startMode "canvas", remembers it, and opens it again on a plain visit', async () => {
    mountPage('canvas')
    await flushPromises()
    expect(selected(wrapper!)).toBe('画布流')
    expect(wrapper!.find('[data-slot="canvas"]').text()).toContain('「画布流」还没有接入')
    expect(appearance.generateMode).toBe('canvas')
    expect(appearance.theme).toBe('light')
    wrapper!.unmount()
    mountPage()
    await flushPromises()
    expect(selected(wrapper!)).toBe('画布流')
  })

  it('keeps the studio, with its state, while the grid is shown', async () => {
    mountPage()
    await flushPromises()
    await wrapper!.find('.stub-studio input').setValue('一只猫')
    await tabs(wrapper!)[1]!.trigger('click')
    await flushPromises()
    expect(appearance.generateMode).toBe('grid')
    expect((wrapper!.find('[data-slot="studio"]').element as HTMLElement).style.display).toBe('none')
    await tabs(wrapper!)[0]!.trigger('click')
    expect((wrapper!.find('.stub-studio input').element as HTMLInputElement).value).toBe('一只猫')
    expect(created).toEqual(['studio', 'grid'])
  })

  it('follows a new start mode and passes the workbenches\' requests on', async () => {
    const { start, shown } = mountPage()
    await flushPromises()
    start.value = 'grid'
    await flushPromises()
    expect(selected(wrapper!)).toBe('多维表')
    await wrapper!.find('.stub-grid .to-canvas').trigger('click')
    expect(selected(wrapper!)).toBe('画布流')
    await tabs(wrapper!)[0]!.trigger('click')
    await wrapper!.find('.stub-studio .to-chat').trigger('click')
    expect(wrapper!.findComponent(GeneratePage).emitted('open')).toEqual([['chat']])

    // Hidden by the frame and shown again with the same start mode: that mode again.
    shown.value = false
    await flushPromises()
    shown.value = true
    await flushPromises()
    expect(selected(wrapper!)).toBe('多维表')
  })

  it('tells a workbench it is on screen only while the page is shown and its tab is chosen', async () => {
    const { shown } = mountPage()
    await flushPromises()
    await tabs(wrapper!)[1]!.trigger('click')
    await flushPromises()
    const states = () => ({ studio: shownOf.studio?.value, grid: shownOf.grid?.value })
    expect(states()).toEqual({ studio: false, grid: true })
    shown.value = false
    await flushPromises()
    expect(states()).toEqual({ studio: false, grid: false })
    shown.value = true
    await flushPromises()
    expect(states()).toEqual({ studio: false, grid: true })
    await tabs(wrapper!)[0]!.trigger('click')
    expect(states()).toEqual({ studio: true, grid: false })
  })

  it('asks for a verified e-mail until the account says there is one', async () => {
    email = '  '
    mountPage()
    await flushPromises()
    const button = () => wrapper!.find('.generate-email')
    expect(button().text()).toBe('请先验证邮箱 · 去账号')
    await button().trigger('click')
    expect(wrapper!.findComponent(GeneratePage).emitted('open')).toEqual([['account']])
    email = 'me@example.cn'
    notifyAccountChanged()
    await flushPromises()
    expect(button().exists()).toBe(false)
    email = new Error('读取失败')
    notifyAccountChanged()
    await flushPromises()
    expect(button().exists()).toBe(true)
  })
})
