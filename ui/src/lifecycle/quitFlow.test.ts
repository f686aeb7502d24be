import { describe, expect, it, vi } from 'vitest'
import { createQuitFlow, type CloseRequest, type FlushableStore, type LanBusyState } from './quitFlow'

function deferred<T = void>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

// A flow with recorded commands and a hand-driven window; `log` holds commands and store events
// in the order they happened.
function setup(opts: { busy?: number; hideFails?: boolean; failing?: string[] } = {}) {
  const log: string[] = []
  let closeHandler: ((e: CloseRequest) => void | Promise<void>) | null = null
  const subscriptions = vi.fn()
  let busy = opts.busy ?? 0
  const flow = createQuitFlow({
    invoke: async (name) => {
      log.push(name)
      if (name === 'app_hide_to_tray' && opts.hideFails) throw '托盘没有建好'
      if (opts.failing?.includes(name)) throw `${name} failed`
      return null
    },
    onCloseRequested: async (handler) => {
      subscriptions()
      closeHandler = handler
      return () => {}
    },
    destroyWindow: async () => {
      log.push('destroy')
    },
    busyTaskCount: () => busy,
  })
  const store = (name: string, dirty = true, flush?: () => Promise<unknown>): FlushableStore => ({
    dirty: () => dirty,
    flush: async () => {
      log.push(`flush ${name}`)
      await flush?.()
      log.push(`flushed ${name}`)
    },
  })
  async function close() {
    const event = { preventDefault: vi.fn() }
    await closeHandler!(event)
    return event
  }
  return { flow, log, store, close, subscriptions, setBusy: (n: number) => (busy = n) }
}

describe('requestQuit', () => {
  it('with nothing busy disarms the fallback before saving, then quits', async () => {
    const t = setup()
    t.flow.registerFlushable(t.store('grid'))
    t.flow.registerFlushable(t.store('canvas'))
    await t.flow.requestQuit('tray')
    expect(t.log).toEqual(['app_quit_cancel', 'flush grid', 'flush canvas', 'flushed grid', 'flushed canvas', 'app_quit'])
    expect(t.flow.confirmation.pending).toBeNull()
  })

  it('with two busy tasks shows the window, disarms and asks; cancel stops, a later quit asks again', async () => {
    const t = setup({ busy: 2 })
    t.flow.registerFlushable(t.store('grid'))
    const first = t.flow.requestQuit('tray')
    await vi.waitFor(() => expect(t.flow.confirmation.pending).toEqual({ count: 2, reason: 'tray' }))
    expect(t.log).toEqual(['app_show', 'app_quit_cancel'])
    t.flow.answerConfirmation(false)
    await first
    expect(t.log).toEqual(['app_show', 'app_quit_cancel'])
    expect(t.flow.confirmation.pending).toBeNull()

    const second = t.flow.requestQuit('tray')
    await vi.waitFor(() => expect(t.flow.confirmation.pending).not.toBeNull())
    t.flow.answerConfirmation(true)
    await second
    expect(t.log.slice(2)).toEqual(['app_show', 'app_quit_cancel', 'flush grid', 'flushed grid', 'app_quit'])
  })

  it('asked again while the question is open brings it forward and keeps it', async () => {
    const t = setup({ busy: 1 })
    const first = t.flow.requestQuit('tray')
    await vi.waitFor(() => expect(t.flow.confirmation.pending).not.toBeNull())
    await t.flow.requestQuit('tray')
    expect(t.log).toEqual(['app_show', 'app_quit_cancel', 'app_show', 'app_quit_cancel'])
    expect(t.flow.confirmation.pending).toEqual({ count: 1, reason: 'tray' })
    t.flow.answerConfirmation(false)
    await first
  })

  it('a quit while one is being handled is dropped', async () => {
    const t = setup()
    const slow = deferred()
    t.flow.registerFlushable(t.store('grid', true, () => slow.promise))
    const first = t.flow.requestQuit('tray')
    await vi.waitFor(() => expect(t.log).toContain('flush grid'))
    await t.flow.requestQuit('tray')
    slow.resolve()
    await first
    expect(t.log.filter((l) => l === 'app_quit')).toHaveLength(1)
    expect(t.log.filter((l) => l === 'app_quit_cancel')).toHaveLength(1)
  })

  it('for an update runs the restart handler instead of quitting, and asks with its own reason', async () => {
    const t = setup({ busy: 1 })
    const restart = vi.fn(async () => {
      t.log.push('restart')
    })
    const unregister = t.flow.registerUpdateRestart(restart)
    const q = t.flow.requestQuit('update')
    await vi.waitFor(() => expect(t.flow.confirmation.pending).toEqual({ count: 1, reason: 'update' }))
    t.flow.answerConfirmation(true)
    await q
    expect(t.log).toEqual(['app_show', 'app_quit_cancel', 'restart'])
    unregister()
    t.setBusy(0)
    await t.flow.requestQuit('update')
    expect(restart).toHaveBeenCalledTimes(1)
  })

  it('failing commands do not stop the quit', async () => {
    const t = setup({ failing: ['app_quit_cancel', 'app_show'] })
    t.flow.registerFlushable(t.store('grid'))
    await t.flow.requestQuit('tray')
    expect(t.log).toEqual(['app_quit_cancel', 'flush grid', 'flushed grid', 'app_quit'])
  })

  const lan = (outgoingStatus: string | null, waitingSends: number, incomingOpen: boolean): LanBusyState => ({
    outgoingStatus,
    waitingSends,
    incomingOpen,
  })
  it.each([
    ['nothing', 0, null, 0],
    ['queue tasks only', 3, null, 3],
    ['sending', 0, lan('sending', 0, false), 1],
    ['waiting for the peer', 0, lan('waiting', 0, false), 1],
    ['finished transfer', 0, lan('finished', 0, false), 0],
    ['sending with three queued: the larger', 1, lan('sending', 3, false), 4],
    ['queued sends without a current one', 0, lan(null, 2, false), 2],
    ['incoming offer open', 2, lan(null, 0, true), 3],
  ])('busy count: %s', (_name, tasks, state, expected) => {
    const t = setup({ busy: tasks })
    t.flow.setLanBusyProbe(state ? () => state : null)
    expect(t.flow.countBusyWork()).toBe(expected)
  })
})

describe('close interception', () => {
  it('is installed once, by the first registered store', async () => {
    const t = setup()
    const off = t.flow.registerFlushable(t.store('a'))
    t.flow.registerFlushable(t.store('b'))
    await t.flow.installCloseInterception()
    expect(t.subscriptions).toHaveBeenCalledTimes(1)
    off()
  })

  it('hides to the tray and saves in the background, one save at a time', async () => {
    const t = setup()
    const slow = deferred()
    t.flow.registerFlushable(t.store('grid', true, () => slow.promise))
    const event = await t.close()
    expect(event.preventDefault).toHaveBeenCalled()
    expect(t.log).toEqual(['app_hide_to_tray', 'flush grid'])
    // A second close while that save runs hides again but starts no second save.
    await t.close()
    expect(t.log).toEqual(['app_hide_to_tray', 'flush grid', 'app_hide_to_tray'])
    slow.resolve()
    await vi.waitFor(() => expect(t.log).toContain('flushed grid'))
    await t.close()
    expect(t.log.filter((l) => l === 'flush grid')).toHaveLength(2)
    expect(t.log).not.toContain('destroy')
  })

  it('without a tray saves dirty stores, waits, then destroys the window', async () => {
    const t = setup({ hideFails: true })
    const slow = deferred()
    t.flow.registerFlushable(t.store('grid', true, () => slow.promise))
    t.flow.registerFlushable(t.store('canvas', false))
    const closing = t.close()
    await vi.waitFor(() => expect(t.log).toContain('flush grid'))
    // A second close request meanwhile is ignored.
    await t.close()
    expect(t.log).not.toContain('destroy')
    slow.resolve()
    await closing
    expect(t.log).toEqual(['app_hide_to_tray', 'flush grid', 'flush canvas', 'flushed canvas', 'flushed grid', 'destroy'])
  })

  it('without a tray and nothing dirty destroys at once', async () => {
    const t = setup({ hideFails: true })
    t.flow.registerFlushable(t.store('grid', false))
    await t.close()
    expect(t.log).toEqual(['app_hide_to_tray', 'destroy'])
  })

  it('a failing store does not keep the others from saving', async () => {
    const t = setup()
    t.flow.registerFlushable({ dirty: () => true, flush: () => Promise.reject(new Error('disk')) })
    t.flow.registerFlushable({
      dirty: () => true,
      flush: () => {
        throw new Error('sync throw')
      },
    })
    t.flow.registerFlushable(t.store('ok'))
    await t.flow.flushAllStores()
    expect(t.log).toEqual(['flush ok', 'flushed ok'])
  })
})
