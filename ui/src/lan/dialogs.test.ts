import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { FakeShell } from '../test-support/fakeShell'
import { setFileSrcConverter } from '../bridge/localFiles'
import LanIncomingHost from './LanIncomingHost.vue'
import LanOutgoingHost from './LanOutgoingHost.vue'
import LanPinOverlay from './LanPinOverlay.vue'
import LanRecent from './LanRecent.vue'
import { resetLanClient } from './client'
import { VIEW_TICK_MS, resetLanStore, useLanStore, type LanTransfer } from './store'

let shell: FakeShell
let wrapper: VueWrapper | null = null

beforeEach(() => {
  shell = new FakeShell()
  shell.on('lan_respond', () => null)
  shell.on('lan_cancel', () => null)
  shell.on('lan_send', () => null)
  setFileSrcConverter((p) => `asset://${p}`)
  resetLanStore()
  resetLanClient()
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  shell.dispose()
  setFileSrcConverter(null)
  vi.useRealTimers()
  document.body.innerHTML = ''
})

const body = () => document.body
const text = () => body().textContent ?? ''
const button = (label: string) =>
  Array.from(body().querySelectorAll('button')).find((b) => b.textContent?.trim() === label) as HTMLButtonElement | undefined

function offerOf(count: number, expiresIn = 60_000) {
  return {
    sessionId: 's1',
    peer: { id: 'peer-a', alias: '小王', ip: '192.168.1.2', port: 53317, protocol: 'https', lastSeenAt: 1 },
    files: Array.from({ length: count }, (_, i) => ({ id: `f${i}`, fileName: `第${i + 1}个.txt`, size: 2048 * (i + 1), fileType: 'text/plain' })),
    expiresAt: Date.now() + expiresIn,
  }
}

/** The offer dialog showing an offer of `count` files, and 收下 pressed. */
async function acceptedOfferOf(count: number) {
  const store = useLanStore()
  wrapper = mount(LanIncomingHost, { attachTo: body() })
  store.state.incoming = offerOf(count)
  await nextTick()
  button('收下')!.click()
  await nextTick()
  return store
}

describe('the offer dialog', () => {
  it('lists four of six files, counts the rest and counts down', async () => {
    vi.useFakeTimers({ now: 1_000_000 })
    const { state } = useLanStore()
    wrapper = mount(LanIncomingHost, { attachTo: body() })
    state.incoming = offerOf(6, 42_300)
    await nextTick()
    expect(text()).toContain('想发给你 6 个文件')
    expect(body().querySelectorAll('.lan-offer-file')).toHaveLength(4)
    expect(text()).toContain('第4个.txt')
    expect(text()).not.toContain('第5个.txt')
    expect(text()).toContain('还有 2 个文件')
    expect(text()).toContain('43 秒后自动拒绝')
    vi.advanceTimersByTime(2_000)
    await nextTick()
    expect(text()).toContain('41 秒后自动拒绝')
    vi.advanceTimersByTime(60_000)
    await nextTick()
    expect(text()).toContain('0 秒后自动拒绝')
    expect(shell.calls).toEqual([])
  })

  it('switches to the progress view at once on 收下, with 0 of the first size', async () => {
    vi.useFakeTimers()
    const { state } = await acceptedOfferOf(2)
    expect(text()).toContain('正在传输')
    expect(text()).toContain('0 B / 2.0 KB')
    await flushPromises()
    expect(shell.argsOf('lan_respond')).toEqual([{ sessionId: 's1', accept: true }])

    // Pieces within a progress tick of the offer's showing are drawn at the first frame after it.
    state.incomingProgress = { sessionId: 's1', fileId: 'f0', received: 1024, total: 2048, direction: 'in' }
    await nextTick()
    expect(text()).toContain('0 B / 2.0 KB')
    vi.advanceTimersByTime(VIEW_TICK_MS)
    vi.advanceTimersToNextFrame()
    await nextTick()
    expect(text()).toContain('1.0 KB / 2.0 KB')
    // 取消 during the transfer cancels rather than declines.
    button('取消')!.click()
    await flushPromises()
    expect(shell.argsOf('lan_cancel')).toEqual([{ sessionId: 's1' }])

    // The end of the offer, likewise within a tick of the last drawing, closes the dialog after it.
    state.incoming = null
    state.incomingProgress = null
    await nextTick()
    expect(body().querySelector('.lan-incoming')).not.toBeNull()
    vi.advanceTimersByTime(VIEW_TICK_MS)
    vi.advanceTimersToNextFrame()
    await nextTick()
    expect(body().querySelector('.lan-incoming')).toBeNull()
  })

  it('shows the next offer in the open dialog when it comes within a tick of the last one ending', async () => {
    vi.useFakeTimers()
    const { state } = await acceptedOfferOf(2)
    const sheet = body().querySelector('.lan-incoming')
    expect(sheet).not.toBeNull()
    // One offer ends, and the next comes 50 ms later: the dialog stays and shows the new offer at once.
    state.incoming = null
    state.incomingProgress = null
    await nextTick()
    vi.advanceTimersByTime(50)
    state.incoming = { ...offerOf(3), sessionId: 's2' }
    await flushPromises()
    expect(text()).toContain('想发给你 3 个文件')
    expect(body().querySelector('.lan-incoming')).toBe(sheet)
    await flushPromises()
    button('收下')!.click()
    await flushPromises()
    expect(shell.argsOf('lan_respond')).toEqual([
      { sessionId: 's1', accept: true },
      { sessionId: 's2', accept: true },
    ])
    // Its end, after a quiet tick, closes the dialog at once.
    for (let i = 0; i < 2; i++) {
      vi.advanceTimersByTime(VIEW_TICK_MS)
      vi.advanceTimersToNextFrame()
    }
    state.incoming = null
    await nextTick()
    expect(body().querySelector('.lan-incoming')).toBeNull()
  })

  it('declines on Escape and on 不收', async () => {
    const { state } = useLanStore()
    wrapper = mount(LanIncomingHost, { attachTo: body() })
    state.incoming = offerOf(1)
    await nextTick()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    button('不收')!.click()
    await flushPromises()
    expect(shell.argsOf('lan_respond')).toEqual([
      { sessionId: 's1', accept: false },
      { sessionId: 's1', accept: false },
    ])
  })
})

describe('the outgoing dialog', () => {
  it('closes 1.6 s after 已送达 unless a new send starts waiting', async () => {
    vi.useFakeTimers()
    const { state } = useLanStore()
    wrapper = mount(LanOutgoingHost, { attachTo: body() })
    state.outgoing = { sessionId: 'x', peerAlias: '小王', status: 'sending', received: 512, total: 1024, fileName: 'a.txt' }
    await nextTick()
    expect(text()).toContain('正在发给 小王')
    expect(button('取消')).toBeDefined()

    state.outgoing = { sessionId: 'x', peerAlias: '小王', status: 'done', received: 1024, total: 1024 }
    // A second change within one progress tick is drawn at the first frame after it.
    vi.advanceTimersByTime(VIEW_TICK_MS)
    vi.advanceTimersToNextFrame()
    await nextTick()
    expect(text()).toContain('已送达')
    expect(button('取消')).toBeUndefined()
    vi.advanceTimersByTime(1_000)
    state.outgoing = { sessionId: 'pending', peerAlias: '小李', status: 'waiting', received: 0, total: 0 }
    await nextTick()
    vi.advanceTimersByTime(1_000)
    await nextTick()
    expect(state.outgoing?.status).toBe('waiting')
    expect(text()).toContain('等待 小李 收下')

    state.outgoing = { sessionId: 'y', peerAlias: '小李', status: 'done', received: 0, total: 0 }
    await nextTick()
    expect((body().querySelector('.lan-bar-fill') as HTMLElement).style.width).toBe('100%')
    vi.advanceTimersByTime(1_599)
    expect(state.outgoing).not.toBeNull()
    vi.advanceTimersByTime(1)
    expect(state.outgoing).toBeNull()
  })

  it('cancels an active send and keeps the dialog open', async () => {
    const { state } = useLanStore()
    wrapper = mount(LanOutgoingHost, { attachTo: body() })
    state.outgoing = { sessionId: 'x', peerAlias: '小王', status: 'sending', received: 0, total: 10 }
    await nextTick()
    button('取消')!.click()
    await flushPromises()
    expect(shell.argsOf('lan_cancel')).toEqual([{ sessionId: 'x' }])
    expect(state.outgoing).not.toBeNull()
  })
})

describe('the PIN dialog', () => {
  it('sends only a non-empty PIN and clears on 取消', async () => {
    const { state } = useLanStore()
    wrapper = mount(LanPinOverlay, { attachTo: body() })
    state.pinRequest = { peerId: 'p', peerAlias: '小王' }
    await nextTick()
    expect(text()).toContain('小王 要了 PIN')
    expect(button('发送')!.disabled).toBe(true)
    const input = body().querySelector('input') as HTMLInputElement
    input.value = '   '
    input.dispatchEvent(new Event('input'))
    await nextTick()
    expect(button('发送')!.disabled).toBe(true)
    button('取消')!.click()
    await nextTick()
    expect(state.pinRequest).toBeNull()
    expect(shell.argsOf('lan_send')).toEqual([])
  })
})

describe('the recent list', () => {
  const row = (over: Partial<LanTransfer>): LanTransfer => ({
    id: over.fileName ?? 'x',
    direction: 'in',
    peerAlias: '小王',
    peerId: 'peer-a',
    fileName: 'x',
    size: 1536,
    status: 'done',
    createdAt: Date.UTC(2026, 0, 5, 9, 7),
    ...over,
  })

  it('offers the shelf and the folder for a PDF, a thumbnail for a JPEG, nothing for a failure', async () => {
    const { state } = useLanStore()
    state.history = [
      row({ fileName: '合同.pdf', path: '/inbox/合同.pdf' }),
      row({ fileName: '照片.JPG', path: '/inbox/照片.JPG' }),
      row({ fileName: '坏了.txt', status: 'failed', direction: 'out', peerId: 'peer-b' }),
      row({ fileName: '拒了.txt', status: 'rejected', direction: 'out' }),
    ]
    wrapper = mount(LanRecent, { attachTo: body(), props: { highlightPeerId: 'peer-b' } })
    const rows = wrapper.findAll('.lan-recent-row')
    expect(rows[0]!.findAll('button').map((b) => b.text())).toEqual(['放入中转站', '打开位置'])
    expect(rows[0]!.find('img').exists()).toBe(false)
    expect(rows[0]!.text()).toContain('已完成 · 1.5 KB')
    expect(rows[1]!.find('img').attributes('src')).toBe('asset:///inbox/照片.JPG')
    expect(rows[1]!.findAll('button')).toHaveLength(0)
    expect(rows[2]!.classes()).toEqual(expect.arrayContaining(['is-failed', 'is-highlighted']))
    expect(rows[2]!.text()).toContain('失败')
    expect(rows[2]!.attributes('data-peer')).toBe('peer-b')
    expect(rows[3]!.text()).toContain('对方没有收下')
    expect(rows[3]!.findAll('button')).toHaveLength(0)

    shell.on('lan_open_inbox', () => null)
    await rows[0]!.findAll('button')[1]!.trigger('click')
    await flushPromises()
    expect(shell.names()).toContain('lan_open_inbox')
  })

  // A laid-out page, faked: the view that scrolls the list is `height` px tall, the list starts
  // 100 px below its top, and every row is 50 px tall with 6 px between rows.
  function fakeLayout(view: HTMLElement, height: () => number) {
    Object.defineProperty(view, 'clientHeight', { get: height })
    vi.spyOn(HTMLElement.prototype, 'getClientRects').mockImplementation(() => [{}] as unknown as DOMRectList)
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      const listTop = 100 - view.scrollTop
      let top = 0
      let size = height()
      if (this.classList.contains('lan-recent-list')) top = listTop
      else if (this.classList.contains('lan-recent-row')) {
        top = listTop + Array.from(this.parentElement!.children).indexOf(this) * 56
        size = 50
      }
      return { top, bottom: top + size, height: size, left: 0, right: 0, width: 0, x: 0, y: top } as DOMRect
    })
  }

  it('draws the rows from the top down to the bottom of the view, and stands in for the rest', async () => {
    const frames: FrameRequestCallback[] = []
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb))
    const runFrames = async () => {
      while (frames.length) frames.shift()!(0)
      await nextTick()
      await nextTick()
    }
    // The list is drawn from the store's view; it is set here directly, without the store's pacing.
    const { view } = useLanStore()
    const many = (n: number, from = 0) =>
      Array.from({ length: n }, (_, i) => row({ fileName: `f${from + i}.bin`, peerId: from + i === 150 ? 'peer-far' : 'peer-a' }))
    view.history = many(200)
    const host = document.createElement('div')
    host.style.overflowY = 'auto'
    body().append(host)
    let height = 400
    fakeLayout(host, () => height)
    try {
      wrapper = mount(LanRecent, { attachTo: host })
      await runFrames()
      const drawn = () => wrapper!.findAll('.lan-recent-row').map((r) => r.attributes('data-transfer-id'))
      const standIn = () => parseFloat((wrapper!.find('.lan-recent-list').element as HTMLElement).style.paddingBottom || '0')
      // 300 px of the list are in view: 6 rows, and 6 more.
      expect(drawn()).toEqual(many(12).map((t) => t.id))
      // The other 188 stand in at the drawn rows' average pitch (rows and gaps).
      expect(standIn()).toBeGreaterThanOrEqual(188 * 55)
      expect(standIn()).toBeLessThanOrEqual(188 * 56)

      // Scrolled down, more rows come in as they meet the view; back up, they go again.
      host.scrollTop = 1000
      host.dispatchEvent(new Event('scroll'))
      await runFrames()
      expect(drawn()).toHaveLength(32)
      host.scrollTop = 0
      host.dispatchEvent(new Event('scroll'))
      await runFrames()
      expect(drawn()).toHaveLength(12)

      // A new list draws as many rows, the newest first.
      view.history = many(200, 1000)
      await runFrames()
      expect(drawn()).toEqual(many(12, 1000).map((t) => t.id))

      // A row a peer's "最近" asks for is drawn however far down it is.
      view.history = many(200)
      await runFrames()
      await wrapper.setProps({ highlightPeerId: 'peer-far' })
      await runFrames()
      expect(drawn()).toHaveLength(151)
      expect(wrapper.find('[data-peer="peer-far"]').classes()).toContain('is-highlighted')
      await wrapper.setProps({ highlightPeerId: null })

      // A view that shows none of the list (the dock folded) draws only the first few.
      height = 0
      host.dispatchEvent(new Event('scroll'))
      await runFrames()
      expect(drawn()).toHaveLength(6)
    } finally {
      vi.unstubAllGlobals()
      vi.restoreAllMocks()
    }
  })

  it('says so when there is nothing yet', () => {
    wrapper = mount(LanRecent)
    expect(wrapper.text()).toBe('还没有收发记录')
  })
})
