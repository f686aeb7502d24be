import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { CommandError, FakeShell, pushEvent } from '../test-support/fakeShell'
import * as toast from '../widgets/toast'
import { clearCurrentMediaDrag, MEDIA_DRAG_TYPE } from '../widgets/mediaDrag'
import { notifyAccountChanged } from '../account/events'
import { lanResendWithPin, lanSend, resetLanClient } from './client'
import { sendDropped } from './handlers'
import LanOutgoingHost from './LanOutgoingHost.vue'
import LanRecent from './LanRecent.vue'
import { VIEW_TICK_MS, lanBusyState, resetLanStore, startLan, stopLan, useLanStore } from './store'

let shell: FakeShell
let errors: string[]
// Each lan_send waits until the test lets it go.
let releases: Array<(error?: string) => void>

beforeEach(() => {
  errors = []
  releases = []
  vi.spyOn(toast, 'showError').mockImplementation((m) => void errors.push(m))
  shell = new FakeShell()
  shell.on('lan_send', () => new Promise((resolve, reject) => releases.push((e) => (e ? reject(new CommandError(e)) : resolve(null)))))
  shell.on('save_local_file', (args) => `/data/lan-outbox/${String(args.suggestedName)}`)
  resetLanStore()
  resetLanClient()
})

afterEach(() => {
  shell.dispose()
  vi.restoreAllMocks()
  clearCurrentMediaDrag()
})

describe('sending one at a time', () => {
  it('starts the second lan_send only after the first answered; the counter goes 2, 1, 0', async () => {
    const { pendingSends } = useLanStore()
    const first = lanSend('peer-a', [{ path: '/a.txt', name: 'a.txt' }])
    const second = lanSend('peer-b', [{ text: 'hi', name: '文本.txt' }]).catch((e) => e)
    expect(pendingSends.value).toBe(2)
    await flushPromises()
    expect(shell.argsOf('lan_send').map((a) => a.peerId)).toEqual(['peer-a'])

    releases[0]!()
    await first
    expect(pendingSends.value).toBe(1)
    await flushPromises()
    expect(shell.argsOf('lan_send').map((a) => a.peerId)).toEqual(['peer-a', 'peer-b'])
    expect(shell.argsOf('lan_send')[0]).not.toHaveProperty('pin')

    releases[1]!('对方已经离开')
    expect(String(await second)).toContain('对方已经离开')
    expect(pendingSends.value).toBe(0)
    expect(errors).toEqual(['对方已经离开'])
  })

  it('goes on with the next send after a failed one', async () => {
    const first = lanSend('p', [{ path: '/1' }]).catch(() => 'failed')
    const second = lanSend('p', [{ path: '/2' }])
    await flushPromises()
    releases[0]!('正在发送，请稍候')
    expect(await first).toBe('failed')
    await flushPromises()
    releases[1]!()
    await second
    expect(shell.argsOf('lan_send').map((a) => (a.files as { path: string }[])[0]!.path)).toEqual(['/1', '/2'])
  })
})

describe('PIN re-send', () => {
  it('does nothing but clear the request when nothing was ever sent', async () => {
    const { state } = useLanStore()
    state.pinRequest = { peerId: 'p', peerAlias: '小王' }
    await lanResendWithPin('1234')
    expect(state.pinRequest).toBeNull()
    expect(shell.argsOf('lan_send')).toEqual([])
  })

  it('sends the three dropped files again with the PIN', async () => {
    const files = ['a.png', 'b.txt', 'c.pdf'].map((n) => new File([n], n))
    const drop = sendDropped('peer-x', { dataTransfer: { files, getData: () => '' } } as unknown as DragEvent)
    await flushPromises()
    releases[0]!()
    await drop
    const staged = shell.argsOf('lan_send')[0]!.files

    const { state } = useLanStore()
    state.pinRequest = { peerId: 'peer-x', peerAlias: '小王' }
    const again = lanResendWithPin('0420')
    expect(state.pinRequest).toBeNull()
    await flushPromises()
    releases[1]!()
    await again
    expect(shell.argsOf('lan_send')[1]).toEqual({ peerId: 'peer-x', files: staged, pin: '0420' })
    expect(staged).toHaveLength(3)
  })
})

describe('dropping on a peer', () => {
  const dropOf = (data: Record<string, string>, files: File[] = []) =>
    ({ dataTransfer: { files, getData: (type: string) => data[type] ?? '' } }) as unknown as DragEvent

  it('sends the program\'s own file by its path', async () => {
    const drop = sendDropped('p', dropOf({ [MEDIA_DRAG_TYPE]: JSON.stringify({ source: 'history', kind: 'image', name: 'cat.png', path: '/data/cat.png' }) }))
    await flushPromises()
    releases[0]!()
    await drop
    expect(shell.argsOf('lan_send')[0]!.files).toEqual([{ path: '/data/cat.png', name: 'cat.png' }])
    expect(shell.argsOf('save_local_file')).toEqual([])
  })

  it('sends a dragged text as a text item, named 文本.txt when it has no name', async () => {
    const drop = sendDropped('p', dropOf({ [MEDIA_DRAG_TYPE]: JSON.stringify({ source: 'chat', kind: 'text', name: '', text: '你好' }) }))
    await flushPromises()
    releases[0]!()
    await drop
    expect(shell.argsOf('lan_send')[0]!.files).toEqual([{ text: '你好', name: '文本.txt' }])
  })

  it('skips an OS file over 80 MiB with its notice and stages the others in lan-outbox', async () => {
    const big = new File(['x'], 'movie.mkv')
    Object.defineProperty(big, 'size', { value: 80 * 1024 * 1024 + 1 })
    const small = new File(['hello'], 'a:b.txt', { type: 'text/plain' })
    const drop = sendDropped('p', dropOf({}, [big, small]))
    await flushPromises()
    releases[0]!()
    await drop
    expect(errors).toEqual(['大文件请用「发文件」选取'])
    const saved = shell.argsOf('save_local_file')
    expect(saved).toHaveLength(1)
    expect(saved[0]).toMatchObject({ contentsBase64: btoa('hello'), subdirectory: 'lan-outbox' })
    expect(String(saved[0]!.suggestedName)).toMatch(/^[0-9a-z]+-a_b\.txt$/)
    expect(shell.argsOf('lan_send')[0]!.files).toEqual([
      { path: `/data/lan-outbox/${String(saved[0]!.suggestedName)}`, name: 'a:b.txt', mime: 'text/plain' },
    ])
  })

  it('sends nothing when every dropped file was too big', async () => {
    const big = new File(['x'], 'big.iso')
    Object.defineProperty(big, 'size', { value: 200 * 1024 * 1024 })
    await sendDropped('p', dropOf({}, [big]))
    expect(shell.argsOf('lan_send')).toEqual([])
  })
})

describe('the store', () => {
  beforeEach(async () => {
    shell.on('lan_start', () => ({ visible: false, alias: '我', fingerprint: 'f'.repeat(64), ips: [] }))
    shell.on('lan_peers', () => [])
    shell.on('lan_history', () => [])
    shell.on('lan_avatars', () => ({ a: '/av/a.jpg' }))
    shell.on('account_avatar_path', () => '/data/avatar.jpg')
    shell.on('lan_stop', () => null)
    await startLan()
    await flushPromises()
  })
  afterEach(async () => {
    await stopLan()
  })

  const offer = (sessionId: string) => ({
    sessionId,
    peer: { id: 'a', alias: '小王', ip: '192.168.1.2', port: 53317, protocol: 'https', lastSeenAt: 1 },
    files: [{ id: 'f1', fileName: 'a.txt', size: 3, fileType: 'text/plain' }],
    expiresAt: Date.now() + 60_000,
  })

  it('starts the service and reads its state', () => {
    const { state } = useLanStore()
    expect(shell.names()).toEqual(expect.arrayContaining(['lan_start', 'lan_peers', 'lan_history', 'lan_avatars', 'account_avatar_path']))
    expect(state.visible).toBe(false)
    expect(state.avatars).toEqual({ a: '/av/a.jpg' })
    expect(state.ownAvatarPath).toBe('/data/avatar.jpg')
  })

  it('clears the offer and its progress only for the same session', () => {
    const { state } = useLanStore()
    pushEvent('lan://incoming', offer('s1'))
    pushEvent('lan://progress', { sessionId: 's1', fileId: 'f1', received: 1, total: 3, direction: 'in' })
    pushEvent('lan://progress', { sessionId: 'o', fileId: 'x', received: 5, total: 9, direction: 'out' })
    expect(state.incomingProgress?.received).toBe(1)
    pushEvent('lan://incoming-clear', { sessionId: 'other' })
    expect(state.incoming?.sessionId).toBe('s1')
    expect(state.incomingProgress?.sessionId).toBe('s1')
    pushEvent('lan://incoming-clear', { sessionId: 's1' })
    expect(state.incoming).toBeNull()
    expect(state.incomingProgress).toBeNull()
  })

  it('replaces the outgoing state by a PIN request', () => {
    const { state } = useLanStore()
    pushEvent('lan://outgoing', { sessionId: 'pending', peerAlias: '小王', status: 'waiting', received: 0, total: 3 })
    expect(state.outgoing?.status).toBe('waiting')
    pushEvent('lan://pin-required', { peerAlias: '小王', peerId: 'a' })
    expect(state.outgoing).toBeNull()
    expect(state.pinRequest).toEqual({ peerId: 'a', peerAlias: '小王' })
  })

  it('merges avatars, keeps list events whole, shows errors and follows visibility and the port', () => {
    const { state } = useLanStore()
    pushEvent('lan://avatars', { items: { b: '/av/b.jpg' } })
    expect(state.avatars).toEqual({ a: '/av/a.jpg', b: '/av/b.jpg' })
    pushEvent('lan://history', { items: [{ id: 't', direction: 'in', peerAlias: '小王', peerId: 'a', fileName: 'x', size: 1, status: 'done', createdAt: 1 }] })
    expect(state.history.map((t) => t.id)).toEqual(['t'])
    pushEvent('lan://error', { message: '没有可用的局域网网卡' })
    expect(errors).toEqual(['没有可用的局域网网卡'])
    pushEvent('lan://visible', { visible: true })
    expect(state.visible).toBe(true)
    pushEvent('lan://port-busy', { busy: true, message: '53317 被占用。请关掉占用这个端口的程序后重试。' })
    expect(state.portBusyMessage).toContain('53317')
    pushEvent('lan://port-busy', { busy: false })
    expect(state.portBusy).toBe(false)
  })

  it('reloads the avatars when the account changes', async () => {
    shell.on('account_avatar_path', () => '/data/avatar2.jpg')
    const before = shell.argsOf('lan_avatars').length
    notifyAccountChanged()
    await flushPromises()
    expect(useLanStore().state.ownAvatarPath).toBe('/data/avatar2.jpg')
    expect(shell.argsOf('lan_avatars').length).toBe(before + 1)
  })

  it('counts open LAN work for the quit confirmation', async () => {
    const { quitFlow } = await import('../lifecycle/instance')
    const base = quitFlow.countBusyWork()
    const { pendingSends } = useLanStore()
    pushEvent('lan://outgoing', { sessionId: 's', peerAlias: '小王', status: 'sending', received: 0, total: 3 })
    expect(quitFlow.countBusyWork() - base).toBe(1)
    pendingSends.value = 3
    expect(quitFlow.countBusyWork() - base).toBe(3)
    pushEvent('lan://incoming', offer('s2'))
    expect(quitFlow.countBusyWork() - base).toBe(4)
    pendingSends.value = 0
    pushEvent('lan://outgoing', { sessionId: 's', peerAlias: '小王', status: 'done', received: 3, total: 3 })
    expect(quitFlow.countBusyWork() - base).toBe(1)
  })

  it('draws a burst of events once, at the first frame after a tick, while the state follows each at once', async () => {
    const frames: FrameRequestCallback[] = []
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb))
    resetLanStore() // drops the wait the start-up's history began
    const runFrame = async () => {
      for (const cb of frames.splice(0)) cb(performance.now())
      await nextTick()
    }
    const { state } = useLanStore()
    const host = document.createElement('div')
    document.body.append(host)
    const outgoing = mount(LanOutgoingHost, { attachTo: host })
    const recent = mount(LanRecent, { attachTo: host })
    const row = (i: number) => ({ id: `t${i}`, direction: 'out', peerAlias: '小王', peerId: 'a', fileName: `f${i}.bin`, size: 4096, status: 'done', createdAt: 1 })
    const size = () => document.body.querySelector('.lan-dialog-size')?.textContent
    try {
      // After a quiet frame the first change shows at once.
      pushEvent('lan://outgoing', { sessionId: 's', peerAlias: '小王', status: 'sending', received: 0, total: 40_960, fileName: 'f0.bin' })
      await nextTick()
      expect(size()).toBe('0 B / 40 KB')
      // The rest of the frame's events change the state at once and the page not at all.
      const history: ReturnType<typeof row>[] = []
      for (let i = 1; i <= 10; i++) {
        pushEvent('lan://outgoing', { sessionId: 's', peerAlias: '小王', status: 'sending', received: i * 4096, total: 40_960, fileName: `f${i}.bin` })
        history.unshift(row(i))
        pushEvent('lan://history', { items: [...history] })
      }
      pushEvent('lan://outgoing', { sessionId: 's', peerAlias: '小王', status: 'done', received: 40_960, total: 40_960 })
      await nextTick()
      expect(state.outgoing?.status).toBe('done')
      expect(state.history).toHaveLength(10)
      expect(lanBusyState().outgoingStatus).toBe('done')
      expect(size()).toBe('0 B / 40 KB')
      expect(recent.findAll('.lan-recent-row')).toHaveLength(0)
      // Nothing until the tick has passed; then the next frame draws the last of them, once.
      vi.advanceTimersByTime(VIEW_TICK_MS - 1)
      expect(frames).toHaveLength(0)
      vi.advanceTimersByTime(1)
      expect(frames).toHaveLength(1)
      await runFrame()
      expect(document.body.textContent).toContain('已送达')
      expect(size()).toBe('40 KB / 40 KB')
      expect(recent.findAll('.lan-recent-row').map((r) => r.attributes('data-transfer-id'))).toEqual(history.map((t) => t.id))
      // A tick without news asks for no further frame; the next change shows at once again.
      vi.advanceTimersByTime(VIEW_TICK_MS)
      await runFrame()
      vi.advanceTimersByTime(VIEW_TICK_MS)
      expect(frames).toHaveLength(0)
      pushEvent('lan://outgoing', { sessionId: 's2', peerAlias: '小李', status: 'waiting', received: 0, total: 0 })
      await nextTick()
      expect(document.body.textContent).toContain('等待 小李 收下')
    } finally {
      vi.useRealTimers()
      outgoing.unmount()
      recent.unmount()
      host.remove()
    }
  })

  it('shows a changing history at most once a second, catching up after the last change, while the dialog follows every tick', async () => {
    const frames: FrameRequestCallback[] = []
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] })
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb))
    resetLanStore()
    const runFrame = async () => {
      for (const cb of frames.splice(0)) cb(performance.now())
      await nextTick()
    }
    const host = document.createElement('div')
    document.body.append(host)
    const outgoing = mount(LanOutgoingHost, { attachTo: host })
    const recent = mount(LanRecent, { attachTo: host })
    const rows = () => recent.findAll('.lan-recent-row').map((r) => r.attributes('data-transfer-id'))
    const history: { id: string }[] = []
    const send = (i: number) => {
      pushEvent('lan://outgoing', { sessionId: 's', peerAlias: '小王', status: 'sending', received: i * 4096, total: 40_960, fileName: `f${i}.bin` })
      history.unshift({ id: `t${i}`, direction: 'out', peerAlias: '小王', peerId: 'a', fileName: `f${i}.bin`, size: 4096, status: 'done', createdAt: 1 } as { id: string })
      pushEvent('lan://history', { items: [...history] })
    }
    try {
      send(1)
      await flushPromises()
      expect(rows()).toEqual(['t1'])
      // One file a tick: the dialog shows each, the list waits until a second has passed.
      for (let i = 2; i <= 6; i++) {
        send(i)
        vi.advanceTimersByTime(VIEW_TICK_MS)
        await runFrame()
        expect(document.body.querySelector('.lan-outgoing-file')?.textContent).toBe(`f${i}.bin`)
        expect(rows()).toEqual(i < 6 ? ['t1'] : ['t6', 't5', 't4', 't3', 't2', 't1'])
      }
      // The last change of a burst shows a second after the list's last showing, without news.
      send(7)
      for (let tick = 1; tick <= 4; tick++) {
        vi.advanceTimersByTime(VIEW_TICK_MS)
        await runFrame()
        expect(rows()).toHaveLength(6)
      }
      vi.advanceTimersByTime(VIEW_TICK_MS)
      await runFrame()
      expect(rows()).toHaveLength(7)
      // Then nothing more to show: no further frame is asked for.
      vi.advanceTimersByTime(VIEW_TICK_MS)
      await runFrame()
      vi.advanceTimersByTime(VIEW_TICK_MS)
      expect(frames).toHaveLength(0)
    } finally {
      vi.useRealTimers()
      outgoing.unmount()
      recent.unmount()
      host.remove()
    }
  })

  it('a change after a quiet spell shows with the rest of the batch that brought it', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    vi.stubGlobal('requestAnimationFrame', () => 0)
    resetLanStore()
    const host = document.createElement('div')
    document.body.append(host)
    const outgoing = mount(LanOutgoingHost, { attachTo: host })
    const recent = mount(LanRecent, { attachTo: host })
    try {
      // One batch: the shell may have left out the lists that came before this one's last.
      pushEvent('lan://outgoing', { sessionId: 's', peerAlias: '小王', status: 'sending', received: 0, total: 4096, fileName: 'f1.bin' })
      pushEvent('lan://progress', { sessionId: 'r', fileId: 'x', received: 1, total: 2, direction: 'in' })
      pushEvent('lan://history', { items: [{ id: 't1', direction: 'out', peerAlias: '小王', peerId: 'a', fileName: 'f1.bin', size: 4096, status: 'sending', createdAt: 1 }] })
      await flushPromises()
      expect(document.body.textContent).toContain('正在发给 小王')
      expect(recent.findAll('.lan-recent-row').map((r) => r.attributes('data-transfer-id'))).toEqual(['t1'])
      expect(useLanStore().view.incomingProgress?.received).toBe(1)
    } finally {
      vi.useRealTimers()
      outgoing.unmount()
      recent.unmount()
      host.remove()
    }
  })

  it('stops listening and stops the service', async () => {
    await stopLan()
    pushEvent('lan://error', { message: '不该出现' })
    expect(errors).toEqual([])
    expect(shell.names()).toContain('lan_stop')
  })
})
