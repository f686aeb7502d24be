import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { KeepAlive, defineComponent, h, onUnmounted, ref } from 'vue'
import { dismissOnOutside } from './dismiss'
import DetailsMenu from './DetailsMenu.vue'

// A page with two pop-ups (a menu and a popover holding a field) and its own Escape (it would cancel
// a run, say): what closes them, and what the page still hears.
const pageEscapes: string[] = []
const Page = defineComponent({
  setup() {
    const menu = ref(false)
    const popover = ref(false)
    const typed = ref('')
    const menuEl = ref<HTMLElement | null>(null)
    const popoverEl = ref<HTMLElement | null>(null)
    dismissOnOutside(menu, () => [menuEl.value], () => (menu.value = false))
    dismissOnOutside(popover, () => [popoverEl.value], () => (popover.value = false))
    const onKey = (event: KeyboardEvent) => event.key === 'Escape' && pageEscapes.push('page')
    window.addEventListener('keydown', onKey)
    onUnmounted(() => window.removeEventListener('keydown', onKey))
    return () =>
      h('div', { class: 'page' }, [
        h('span', { ref: menuEl, class: 'menu-wrap' }, [
          h('button', { class: 'menu-trigger', onClick: () => (menu.value = !menu.value) }),
          menu.value ? h('div', { class: 'menu' }, 'menu') : null,
        ]),
        h('span', { ref: popoverEl }, [
          h('button', { class: 'popover-trigger', onClick: () => (popover.value = !popover.value) }),
          popover.value
            ? h('input', { class: 'field', value: typed.value, onInput: (e: Event) => (typed.value = (e.target as HTMLInputElement).value) })
            : null,
        ]),
        h('button', { class: 'elsewhere' }),
      ])
  },
})

const Other = defineComponent({ render: () => h('div', 'other page') })

let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  pageEscapes.length = 0
  document.body.replaceChildren()
})

async function page() {
  const current = ref<'page' | 'other'>('page')
  wrapper = mount(defineComponent({ render: () => h(KeepAlive, null, [h(current.value === 'page' ? Page : Other, { key: current.value })]) }), {
    attachTo: document.body,
  })
  await flushPromises()
  const q = (selector: string) => document.querySelector<HTMLElement>(selector)
  return { current, q }
}

const escape = () => document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
const press = (el: Element) => el.dispatchEvent(new Event('pointerdown', { bubbles: true }))

describe('a pop-up closes by the shared rule', () => {
  it('Escape closes the pop-up opened last, and only it; the page hears Escape once none is open', async () => {
    const { q } = await page()
    q('.menu-trigger')!.click()
    q('.popover-trigger')!.click()
    await flushPromises()
    escape()
    await flushPromises()
    expect([!!q('.menu'), !!q('.field')]).toEqual([true, false])
    expect(pageEscapes).toEqual([])
    escape()
    await flushPromises()
    expect(q('.menu')).toBeNull()
    expect(pageEscapes).toEqual([])
    escape()
    expect(pageEscapes).toEqual(['page'])
  })

  it.each([
    ['a press elsewhere closes both', '.elsewhere', [false, false]],
    ['a press inside the menu closes only the popover', '.menu', [true, false]],
    ['a press inside the popover closes only the menu', '.field', [false, true]],
  ] as const)('%s', async (_name, where, open) => {
    const { q } = await page()
    q('.menu-trigger')!.click()
    q('.popover-trigger')!.click()
    await flushPromises()
    press(q(where)!)
    await flushPromises()
    expect([!!q('.menu'), !!q('.field')]).toEqual(open)
  })

  it('leaving the page closes its pop-ups; a popover keeps what was typed when a press outside closes it', async () => {
    const { current, q } = await page()
    q('.popover-trigger')!.click()
    await flushPromises()
    const field = q('.field') as HTMLInputElement
    field.value = '半句话'
    field.dispatchEvent(new Event('input'))
    press(q('.elsewhere')!)
    await flushPromises()
    expect(q('.field')).toBeNull()
    q('.popover-trigger')!.click()
    q('.menu-trigger')!.click()
    await flushPromises()
    expect((q('.field') as HTMLInputElement).value).toBe('半句话')

    current.value = 'other'
    await flushPromises()
    current.value = 'page'
    await flushPromises()
    expect([!!q('.menu'), !!q('.field')]).toEqual([false, false])
    // Nothing is left listening: Escape reaches the page again.
    escape()
    expect(pageEscapes).toEqual(['page'])
  })

  it('a <details> menu closes once an item is chosen, and by the shared rule', async () => {
    const chosen: string[] = []
    wrapper = mount(
      defineComponent({
        render: () =>
          h('div', [h(DetailsMenu, null, () => [h('summary', '测试图片'), h('button', { class: 'item', onClick: () => chosen.push('item') }, '测试图片')]), h('button', { class: 'elsewhere' })]),
      }),
      { attachTo: document.body },
    )
    const details = document.querySelector('details')!
    const open = () => {
      details.open = true
      details.dispatchEvent(new Event('toggle'))
    }
    open()
    document.querySelector<HTMLElement>('.item')!.click()
    expect(chosen).toEqual(['item'])
    expect(details.open).toBe(false)
    open()
    press(document.querySelector('.elsewhere')!)
    expect(details.open).toBe(false)
    open()
    escape()
    expect(details.open).toBe(false)
  })
})
