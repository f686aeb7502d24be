import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import type { Component } from 'vue'
import TemplateList from '../templates/TemplateList.vue'
import { testPack } from '../templates/testkit'
import { makeCatalog } from '../grid/testkit'
import GraphList from '../canvas/page/GraphList.vue'
import { graphOf } from '../canvas/testkit'
import LanRadar from '../lan/LanRadar.vue'
import ChatList from '../chat/page/ChatList.vue'

// The menus drawn in a row of a list, beside their "⋯" trigger: the trigger opens and closes them,
// and they close on Escape and on a press anywhere else.

const rows: [string, Component, Record<string, unknown>, string, string][] = [
  ['the template row\'s 「…」 menu', TemplateList, { items: [testPack({ id: 'p1', name: '海报' })], activeId: null, catalog: makeCatalog() }, '[aria-label="模板菜单"]', '.tpl-menu'],
  [
    'a graph\'s menu in the graph list',
    GraphList,
    {
      groups: [{ id: 'group-1', name: '默认分组', shared: false, collapsed: false }],
      graphs: [graphOf([], [], { id: 'g-a', name: '海报', groupId: 'group-1' })],
      currentId: 'g-a',
      query: '',
      running: false,
    },
    '.graph-icon-btn[aria-label="画布操作"]',
    '.graph-menu',
  ],
  [
    'a chat\'s 「…」 menu in the chat list',
    ChatList,
    { items: [{ id: 'c1', title: '周报', model: '', pinned: false, createdAt: 1, updatedAt: 1, messageCount: 2 }], currentId: 'c1', query: '', modelOf: () => null },
    '[aria-label="会话菜单"]',
    '.chat-menu',
  ],
  ['a peer\'s menu nearby', LanRadar, { peers: [{ id: 'peer-1', alias: '小王', ip: '127.0.0.2' }], avatars: {}, selfAlias: '我', selfAvatar: '' }, '.lan-radar-peer-button', '.lan-radar-menu'],
]

let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.replaceChildren()
})

/** A press and its click, as a mouse gives them. */
async function press(el: Element): Promise<void> {
  el.dispatchEvent(new Event('pointerdown', { bubbles: true }))
  ;(el as HTMLElement).click()
  await flushPromises()
}

describe.each(rows)('%s', (_name, component, props, trigger, menu) => {
  it('opens and closes by its trigger, and closes on Escape and on a press elsewhere', async () => {
    wrapper = mount(component, { props: props as never, attachTo: document.body })
    await flushPromises()
    const outside = document.body.appendChild(document.createElement('button'))
    const shown = () => document.querySelector(menu) !== null
    const q = (selector: string) => document.querySelector(selector)!

    await press(q(trigger))
    expect(shown()).toBe(true)
    await press(q(trigger))
    expect(shown()).toBe(false)

    await press(q(trigger))
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await flushPromises()
    expect(shown()).toBe(false)

    await press(q(trigger))
    await press(outside)
    expect(shown()).toBe(false)
  })
})
