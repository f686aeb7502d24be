import { describe, expect, it, vi } from 'vitest'
import { BUNDLED_AGREEMENT } from './bundled'
import { createAgreementStore } from './store'

const remoteDoc = (version: number, body = '<p>remote</p>') => ({ version, title: '远程协议', body, publishedAt: 1700000000000 })

interface FakeOptions {
  file?: unknown
  hasRemote?: boolean | 'fail'
  remote?: unknown | (() => Promise<unknown>)
  writeFails?: string
  quitFails?: boolean
}

// A stand-in for the native commands, keeping agreement.json in memory.
function fakeService(o: FakeOptions) {
  const writes: unknown[] = []
  let stored: unknown = o.file ?? null
  const calls: string[] = []
  const invoke = vi.fn(async (name: string, args?: Record<string, unknown>) => {
    calls.push(name)
    switch (name) {
      case 'read_data_json':
        expect(args).toEqual({ fileName: 'agreement.json' })
        return stored
      case 'write_data_json':
        if (o.writeFails) throw o.writeFails
        writes.push(args!.value)
        stored = args!.value
        return null
      case 'catalog_has_remote':
        if (o.hasRemote === 'fail') throw 'Command catalog_has_remote not found'
        return o.hasRemote ?? false
      case 'fetch_agreement':
        if (typeof o.remote === 'function') return (o.remote as () => Promise<unknown>)()
        if (o.remote === undefined) throw '连不上中转站'
        return o.remote
      case 'quit_app':
        if (o.quitFails) throw 'no loop'
        return null
      default:
        throw `Command ${name} not found`
    }
  })
  const closeWindow = vi.fn()
  const store = createAgreementStore({ invoke, now: () => 4242, closeWindow })
  return { store, invoke, writes, calls, closeWindow, stored: () => stored }
}

function gateState(store: ReturnType<typeof createAgreementStore>) {
  let released = false
  void store.waitForAgreement().then(() => (released = true))
  return () => released
}

describe('agreement start-up', () => {
  it('local mode, first start: built-in document, no offline notice; acceptance stores a bundled record and no cache', async () => {
    const f = fakeService({ hasRemote: false })
    const released = gateState(f.store)
    await f.store.startAgreement()
    expect(f.calls).not.toContain('fetch_agreement')
    expect(f.store.dialog).toMatchObject({ open: true, loading: false, doc: BUNDLED_AGREEMENT, source: 'bundled', isUpdate: false, offlineFallback: false })
    await Promise.resolve()
    expect(released()).toBe(false)

    await f.store.acceptAgreement()
    expect(f.writes).toEqual([{ version: 1, accepted: { version: 1, acceptedAt: 4242, source: 'bundled' } }])
    expect(f.store.dialog.open).toBe(false)
    await Promise.resolve()
    expect(released()).toBe(true)
    expect(f.store.acceptedAgreement.value).toEqual({ version: 1, acceptedAt: 4242, source: 'bundled' })
  })

  it('service reachable, first start: loading first, then the remote document, stored as cache on acceptance', async () => {
    let answer!: (v: unknown) => void
    const f = fakeService({ hasRemote: true, remote: () => new Promise((r) => (answer = r)) })
    const started = f.store.startAgreement()
    await vi.waitFor(() => expect(f.calls).toContain('fetch_agreement'))
    expect(f.store.dialog).toMatchObject({ open: true, loading: true, doc: null })
    await f.store.acceptAgreement() // ignored while loading
    expect(f.writes).toEqual([])
    answer(remoteDoc(3))
    await started
    expect(f.store.dialog).toMatchObject({ open: true, loading: false, source: 'remote', isUpdate: false, offlineFallback: false })
    await f.store.acceptAgreement()
    expect(f.writes).toEqual([{ version: 1, accepted: { version: 3, acceptedAt: 4242, source: 'remote' }, cache: remoteDoc(3) }])
    expect(f.store.shownAgreementDoc.value).toEqual(remoteDoc(3))
  })

  it.each([
    ['unreachable', undefined],
    ['answers something that is no agreement', { version: 0, title: 'x', body: 'y' }],
  ])('service %s, first start: built-in document with the offline notice', async (_name, remote) => {
    const f = fakeService({ hasRemote: true, remote })
    await f.store.startAgreement()
    expect(f.store.dialog).toMatchObject({ open: true, doc: BUNDLED_AGREEMENT, source: 'bundled', offlineFallback: true })
  })

  it('accepted 2 and the service publishes 2 with new text: no dialog, the cache is replaced', async () => {
    const f = fakeService({
      hasRemote: true,
      file: { version: 1, accepted: { version: 2, acceptedAt: 1, source: 'remote' }, cache: remoteDoc(2, '<p>old</p>') },
      remote: remoteDoc(2, '<p>new</p>'),
    })
    const released = gateState(f.store)
    await f.store.startAgreement()
    expect(released()).toBe(true)
    expect(f.store.dialog.open).toBe(false)
    expect(f.writes).toEqual([{ version: 1, accepted: { version: 2, acceptedAt: 1, source: 'remote' }, cache: remoteDoc(2, '<p>new</p>') }])
    expect(f.store.shownAgreementDoc.value.body).toBe('<p>new</p>')
  })

  it('accepted 2 and the service publishes 3: released at once, then the update dialog', async () => {
    let answer!: (v: unknown) => void
    const f = fakeService({
      hasRemote: true,
      file: { version: 1, accepted: { version: 2, acceptedAt: 1, source: 'bundled' } },
      remote: () => new Promise((r) => (answer = r)),
    })
    const released = gateState(f.store)
    const started = f.store.startAgreement()
    await vi.waitFor(() => expect(released()).toBe(true))
    expect(f.store.dialog.open).toBe(false)
    answer(remoteDoc(3))
    await started
    expect(f.store.dialog).toMatchObject({ open: true, isUpdate: true, source: 'remote', doc: remoteDoc(3) })
  })

  it.each([
    ['not an object', 'text'],
    ['version 2', { version: 2, accepted: { version: 1, acceptedAt: 1, source: 'bundled' } }],
  ])('agreement.json %s reads as nothing accepted', async (_name, file) => {
    const f = fakeService({ hasRemote: false, file })
    await f.store.startAgreement()
    expect(f.store.dialog.open).toBe(true)
    expect(f.store.acceptedAgreement.value).toBeNull()
  })

  it('a failing catalog_has_remote counts as local mode; start runs once', async () => {
    const f = fakeService({ hasRemote: 'fail', file: { version: 1, accepted: { version: 1, acceptedAt: 1, source: 'bundled' } } })
    const a = f.store.startAgreement()
    expect(f.store.startAgreement()).toBe(a)
    await a
    expect(f.calls.filter((c) => c === 'read_data_json')).toHaveLength(1)
    expect(f.calls).not.toContain('fetch_agreement')
    expect(f.store.dialog.open).toBe(false)
    expect(f.store.isReleased()).toBe(true)
  })
})

describe('agreement answers', () => {
  it('a failed write on acceptance shows the error, keeps the dialog open and the gate closed', async () => {
    const f = fakeService({ hasRemote: false, writeFails: '写入失败: 磁盘已满' })
    const released = gateState(f.store)
    await f.store.startAgreement()
    await f.store.acceptAgreement()
    expect(f.store.dialog).toMatchObject({ open: true, error: '写入失败: 磁盘已满', saving: false })
    await Promise.resolve()
    expect(released()).toBe(false)
    expect(f.store.acceptedAgreement.value).toBeNull()
  })

  it('declining quits, and closes the window when quitting fails', async () => {
    const ok = fakeService({ hasRemote: false })
    await ok.store.declineAgreement()
    expect(ok.calls).toContain('quit_app')
    expect(ok.closeWindow).not.toHaveBeenCalled()

    const failing = fakeService({ hasRemote: false, quitFails: true })
    await failing.store.declineAgreement()
    expect(failing.closeWindow).toHaveBeenCalledTimes(1)
  })

  it('the read-only view shows the accepted remote copy, else the built-in one, and never writes', async () => {
    const withCache = fakeService({
      hasRemote: false,
      file: { version: 1, accepted: { version: 2, acceptedAt: 1, source: 'remote' }, cache: remoteDoc(2) },
    })
    await withCache.store.startAgreement()
    withCache.store.openAgreementView()
    expect(withCache.store.dialog).toMatchObject({ open: true, readonly: true, source: 'remote', doc: remoteDoc(2) })
    await withCache.store.acceptAgreement() // ignored in the view
    withCache.store.closeAgreementView()
    expect(withCache.store.dialog.open).toBe(false)
    expect(withCache.writes).toEqual([])

    const olderCache = fakeService({
      hasRemote: false,
      file: { version: 1, accepted: { version: 3, acceptedAt: 1, source: 'bundled' }, cache: remoteDoc(2) },
    })
    await olderCache.store.startAgreement()
    olderCache.store.openAgreementView()
    expect(olderCache.store.dialog).toMatchObject({ source: 'bundled', doc: BUNDLED_AGREEMENT })
  })

  it('the read-only view does not open over the consent dialog', async () => {
    const f = fakeService({ hasRemote: false })
    await f.store.startAgreement()
    f.store.openAgreementView()
    expect(f.store.dialog.readonly).toBe(false)
    f.store.closeAgreementView()
    expect(f.store.dialog.open).toBe(true)
  })
})
