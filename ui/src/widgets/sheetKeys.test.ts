import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h, ref, type Component } from 'vue'
import { FakeShell } from '../test-support/fakeShell'
import { testPack } from '../templates/testkit'
import SubmissionsOverlay from '../templates/market/SubmissionsOverlay.vue'
import SubmitOverlay from '../templates/market/SubmitOverlay.vue'
import WorkflowOverlay from './WorkflowOverlay.vue'

// Dialogs and sheets take the keyboard when they open (their first field, else the sheet itself) and
// Escape closes them: the one opened last only.

let shell: FakeShell
let wrapper: VueWrapper | null = null
beforeEach(() => {
  shell = new FakeShell()
  shell.on('template_my_submissions', () => ({ items: [] }))
  shell.on('account_get', () => null)
  shell.on('append_log', () => null)
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  shell.dispose()
  document.body.replaceChildren()
})

const overlayWith = (field: boolean) =>
  defineComponent({
    props: { open: Boolean },
    emits: ['close'],
    setup: (props, { emit }) => () =>
      h(WorkflowOverlay, { open: props.open, title: '设置', onClose: () => emit('close') }, () => [h('p', '说明'), field ? h('input', { class: 'first' }) : h('button', '好')]),
  })

const sheets: [string, Component, Record<string, unknown>, string][] = [
  ['a dialog with a field', overlayWith(true), {}, 'input.first'],
  ['a dialog without fields', overlayWith(false), {}, '.overlay-sheet'],
  ['「投稿状态」', SubmissionsOverlay, {}, '.mk-sheet'],
  ['「发布」', SubmitOverlay, { pack: testPack() }, '.mk-sheet'],
]

const escape = () => document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))

describe.each(sheets)('%s', (_name, component, props, focused) => {
  it('takes the keyboard when it opens, and Escape closes it', async () => {
    const trigger = document.body.appendChild(document.createElement('button'))
    trigger.focus()
    const open = ref(false)
    const closed: string[] = []
    wrapper = mount(
      defineComponent({ render: () => h(component, { ...props, open: open.value, onClose: () => { closed.push('close'); open.value = false } }) }),
      { attachTo: document.body },
    )
    open.value = true
    await flushPromises()
    expect(document.activeElement).toBe(document.querySelector(focused))
    escape()
    await flushPromises()
    expect(closed).toEqual(['close'])
  })
})

it('Escape closes only the dialog opened last', async () => {
  const outer = ref(true)
  const inner = ref(false)
  const Outer = overlayWith(false)
  const Inner = overlayWith(true)
  wrapper = mount(
    defineComponent({
      render: () => [h(Outer, { open: outer.value, onClose: () => (outer.value = false) }), h(Inner, { open: inner.value, onClose: () => (inner.value = false) })],
    }),
    { attachTo: document.body },
  )
  await flushPromises()
  inner.value = true
  await flushPromises()
  escape()
  await flushPromises()
  expect([outer.value, inner.value]).toEqual([true, false])
  escape()
  await flushPromises()
  expect(outer.value).toBe(false)
})
