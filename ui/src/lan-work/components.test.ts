import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h, ref } from 'vue'
import { makeFixture, type Fixture } from '../models/testFixture'
import type { WorkCard, WorkItem } from '../grid/page/seams'
import { NAVIGATION_KEY, createNavigation } from '../frame/navigation'
import { cloneProgress, peerCatalogs, resetWorksClient } from './client'
import ShareLinkButton from './ShareLinkButton.vue'
import LanWorkList from './LanWorkList.vue'
import LanDock from './LanDock.vue'
import LanWorkCloneOverlay from './LanWorkCloneOverlay.vue'
import LanWorkEditOverlay from './LanWorkEditOverlay.vue'
import NearbyWorkDock from './NearbyWorkDock.vue'

let f: Fixture
const mounted: VueWrapper[] = []

beforeEach(() => {
  resetWorksClient()
  f = makeFixture()
})

afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount()
  f.dispose()
  document.body.innerHTML = ''
})

function keep<T extends VueWrapper>(w: T): T {
  mounted.push(w)
  return w
}

function item(id: string, extra: Partial<WorkItem> = {}, cardExtra: Partial<WorkCard> = {}): WorkItem {
  return {
    peerId: 'p1',
    alias: '小王',
    online: true,
    card: { kind: 'grid-row', id, name: `作品${id}`, groupName: '海报', updatedAt: 1_700_000_000_000, fileCount: 1, byteSize: 10, ...cardExtra },
    ...extra,
  }
}

describe('ShareLinkButton', () => {
  const ON = '已对邻座公开 · 同事拷走的是副本'
  const OFF = '未公开 · 打开后，邻座里的同事刷新能看见'

  it('flips a v-model and a v-model:shared binding alike, with the tooltip of its state', async () => {
    const Host = defineComponent({
      setup() {
        const a = ref(false)
        const b = ref(true)
        return () => [
          h(ShareLinkButton, { class: 'a', modelValue: a.value, 'onUpdate:modelValue': (v: boolean) => (a.value = v) }),
          h(ShareLinkButton, { class: 'b', shared: b.value, 'onUpdate:shared': (v: boolean) => (b.value = v) }),
        ]
      },
    })
    const w = keep(mount(Host))
    const a = () => w.find('.a')
    const b = () => w.find('.b')
    expect([a().attributes('aria-pressed'), a().attributes('title'), a().classes('is-on')]).toEqual(['false', OFF, false])
    expect([b().attributes('aria-pressed'), b().attributes('title'), b().classes('is-on')]).toEqual(['true', ON, true])
    await a().trigger('click')
    await b().trigger('click')
    expect([a().attributes('aria-pressed'), a().attributes('title')]).toEqual(['true', ON])
    expect([b().attributes('aria-pressed'), b().attributes('title')]).toEqual(['false', OFF])
    expect(a().attributes('aria-label')).toBe('共享')
  })

  it('shows no tooltip and does not flip while disabled', async () => {
    const w = keep(mount(ShareLinkButton, { props: { shared: true, disabled: true, title: '别的' } }))
    expect(w.attributes('title')).toBeUndefined()
    await w.trigger('click')
    expect(w.emitted('update:shared')).toBeUndefined()
  })
})

describe('LanWorkList', () => {
  it('shows the header, names and notes of grid rows, and adds an online row', async () => {
    const items = [
      item('1'),
      item('2', { online: false, alias: '小李' }, { name: '', groupName: '', updatedAt: 0 }),
    ]
    const w = keep(mount(LanWorkList, { props: { variant: 'grid', items, refreshing: false } }))
    expect(w.find('.lan-work-title').text()).toBe('邻座')
    const rows = w.findAll('.lan-work-item')
    expect(rows.map((r) => r.attributes('data-work-key'))).toEqual(['p1:grid-row:1', 'p1:grid-row:2'])
    expect(rows[0]!.find('.lan-work-name').text()).toBe('作品1')
    expect(rows[0]!.find('.lan-work-note').text()).toMatch(/^小王 · 海报 · .+$/)
    // Offline and without a date: dimmed, "离线" last, the add button disabled.
    expect(rows[1]!.classes()).toContain('is-offline')
    expect(rows[1]!.find('.lan-work-name').text()).toBe('未命名')
    expect(rows[1]!.find('.lan-work-note').text()).toBe('小李 · 离线')
    expect(rows[1]!.find('.lan-work-add').attributes('disabled')).toBeDefined()
    await rows[0]!.find('.lan-work-add').trigger('click')
    expect(w.emitted('add')).toEqual([[items[0]]])
    await w.find('.lan-work-refresh').trigger('click')
    expect(w.emitted('refresh')).toHaveLength(1)
  })

  it('folds, and disables "刷新" while refreshing', async () => {
    const w = keep(mount(LanWorkList, { props: { variant: 'grid', items: [], refreshing: true } }))
    expect(w.find('.lan-work-empty').text()).toBe('刷新后，同事公开的任务会出现在这里')
    expect(w.find('.lan-work-refresh').attributes('disabled')).toBeDefined()
    const fold = w.find('.lan-work-fold')
    expect(fold.attributes('title')).toBe('收起')
    await fold.trigger('click')
    expect(w.find('.lan-work-fold').attributes('title')).toBe('展开')
    expect(w.find('.lan-work-empty').exists()).toBe(false)
  })

  it('on the canvas: node counts, "未命名画布", and every add disabled with "最多 50 张画布" at the limit', async () => {
    const graphs = [item('g1', {}, { kind: 'canvas-graph', nodeCount: 7, groupName: '默认分组' }), item('g2', {}, { kind: 'canvas-graph', name: '' })]
    const w = keep(mount(LanWorkList, { props: { variant: 'canvas', items: graphs, refreshing: false, atLimit: false } }))
    expect(w.find('.lan-work-note').text()).toMatch(/^小王 · 默认分组 · 7 节点 · .+$/)
    expect(w.findAll('.lan-work-name')[1]!.text()).toBe('未命名画布')
    expect(w.findAll('.lan-work-add').map((b) => [b.attributes('disabled'), b.attributes('title')])).toEqual([
      [undefined, undefined],
      [undefined, undefined],
    ])
    await w.setProps({ atLimit: true })
    expect(w.findAll('.lan-work-add').map((b) => [b.attributes('disabled'), b.attributes('title')])).toEqual([
      ['', '最多 50 张画布'],
      ['', '最多 50 张画布'],
    ])
    await w.setProps({ items: [] })
    expect(w.find('.lan-work-empty').text()).toBe('刷新后，同事公开的画布会出现在这里')
  })

  it('shows how far a running clone is, with the total when the download announced one', async () => {
    const w = keep(mount(LanWorkList, { props: { variant: 'canvas', items: [] } }))
    expect(w.find('.lan-work-progress').exists()).toBe(false)
    cloneProgress.value = { received: 3 * 1024 * 1024, total: 0 }
    await flushPromises()
    expect(w.find('.lan-work-progress').text()).toBe('正在拷贝 3.0 MB')
    cloneProgress.value = { received: 512, total: 2048 }
    await flushPromises()
    expect(w.find('.lan-work-progress').text()).toBe('正在拷贝 512 B / 2.0 KB')
    cloneProgress.value = null
    await flushPromises()
    expect(w.find('.lan-work-progress').exists()).toBe(false)
  })

  it('nearby: a kind label, no add button, no fold, and the two ways to the generate page', async () => {
    const w = keep(mount(LanWorkList, { props: { variant: 'nearby', items: [item('1'), item('g', {}, { kind: 'canvas-graph' })] } }))
    expect(w.find('.lan-work-title').text()).toBe('同事在分享')
    expect(w.findAll('.lan-work-kind').map((k) => k.text())).toEqual(['任务', '画布'])
    expect(w.find('.lan-work-add').exists()).toBe(false)
    expect(w.find('.lan-work-fold').exists()).toBe(false)
    await w.find('.lan-work-open-grid').trigger('click')
    await w.find('.lan-work-open-canvas').trigger('click')
    expect([w.emitted('openGrid')?.length, w.emitted('openCanvas')?.length]).toEqual([1, 1])
  })
})

describe('LanDock', () => {
  it('peeks while closed with its body inert, and flips open from the peek button', async () => {
    f.shell.on('lan_history', () => [])
    const w = keep(mount(LanDock, { props: { open: false, items: [item('1')] } }))
    const peek = () => w.find('.lan-dock-peek')
    expect(peek().attributes('aria-label')).toBe('点击展开')
    expect(w.find('.lan-dock-body').attributes('inert')).toBeDefined()
    expect(w.find('.lan-dock-body').attributes('aria-hidden')).toBe('true')
    await peek().trigger('click')
    expect(w.emitted('update:open')).toEqual([[true]])
    await w.setProps({ open: true })
    expect(peek().attributes('aria-label')).toBe('点击收起')
    expect(peek().text()).toContain('点击收起')
    expect(w.find('.lan-dock-body').attributes('inert')).toBeUndefined()
    expect(w.find('.lan-dock-body').attributes('aria-hidden')).toBeUndefined()
    expect(w.find('.lan-dock-recent h3').text()).toBe('最近')
  })

  it('on the nearby page lists the 8 newest works and opens the generate page on the grid or the canvas', async () => {
    peerCatalogs.value = [
      {
        peerId: 'p1',
        alias: '小王',
        online: true,
        items: Array.from({ length: 10 }, (_, i) => item(`${i}`, {}, { updatedAt: i + 1, kind: i % 2 ? 'canvas-graph' : 'grid-row' }).card),
      },
    ]
    const nav = createNavigation()
    const w = keep(mount(NearbyWorkDock, { global: { provide: { [NAVIGATION_KEY as symbol]: nav } } }))
    await flushPromises()
    expect(w.findAll('.lan-work-item').map((r) => r.attributes('data-work-key')!.split(':')[2])).toEqual(['9', '8', '7', '6', '5', '4', '3', '2'])
    await w.find('.lan-work-open-canvas').trigger('click')
    expect([nav.page.value, nav.startMode.value]).toEqual(['generate', 'canvas'])
    await w.find('.lan-work-open-grid').trigger('click')
    expect([nav.page.value, nav.startMode.value]).toEqual(['generate', 'grid'])
  })
})

describe('the dialogs', () => {
  function buttons(): HTMLButtonElement[] {
    return [...document.body.querySelectorAll<HTMLButtonElement>('.overlay-root button')]
  }

  it('"已经拷过" offers another copy, overwriting, or nothing, without the done button', async () => {
    const w = keep(mount(LanWorkCloneOverlay, { props: { open: true, name: '海报', alias: '小王' }, attachTo: document.body }))
    await flushPromises()
    const root = document.body.querySelector('.lan-work-clone-dialog')!
    expect(root.textContent).toContain('已经拷过')
    expect(root.querySelector('.lan-work-dialog-text')!.textContent).toBe('本机已有「海报」（来自 小王）。覆盖会换成对方现在的快照。')
    expect(buttons().map((b) => b.textContent!.trim())).toEqual(['取消', '覆盖', '再拷一份'])
    for (const b of buttons()) b.click()
    expect([w.emitted('close')?.length, w.emitted('overwrite')?.length, w.emitted('copy')?.length]).toEqual([1, 1, 1])
  })

  it('"确认编辑" confirms or cancels', async () => {
    const w = keep(mount(LanWorkEditOverlay, { props: { open: true }, attachTo: document.body }))
    await flushPromises()
    const root = document.body.querySelector('.lan-work-edit-dialog')!
    expect(root.textContent).toContain('确认编辑')
    expect(root.querySelector('.lan-work-dialog-text')!.textContent).toBe('这份已经对邻座公开。改完后同事再拷会拿到新快照，已经拷走的不受影响。')
    expect(buttons().map((b) => b.textContent!.trim())).toEqual(['取消', '继续编辑'])
    for (const b of buttons()) b.click()
    expect([w.emitted('close')?.length, w.emitted('confirm')?.length]).toEqual([1, 1])
  })
})
