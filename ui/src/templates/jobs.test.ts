import { describe, expect, it } from 'vitest'
import { createJobStore } from './jobs'
import type { RunResults, TemplateRunHandle } from './runs'
import { testPack } from './testkit'

interface Started {
  answers: Record<string, unknown>
  finish: (results: RunResults) => void
  fail: (text: string) => void
  cancelled: boolean
}

function fakeEngines() {
  const started: Started[] = []
  const notices: string[] = []
  const store = createJobStore({
    now: () => 1000,
    notify: (t) => notices.push(t),
    start: ((_pack: unknown, answers: Record<string, unknown>) => {
      let finish!: (r: RunResults) => void
      let fail!: (t: string) => void
      const promise = new Promise<RunResults>((res, rej) => {
        finish = res
        fail = (t) => rej(new Error(t))
      })
      const entry: Started = { answers, finish, fail, cancelled: false }
      started.push(entry)
      const handle: TemplateRunHandle = {
        cancel: () => {
          entry.cancelled = true
          fail('已取消')
        },
        promise,
      }
      return handle
    }) as never,
  })
  return { store, started, notices }
}

const ctx = { catalog: { version: 1, models: [], styles: [] }, styles: [], webhooks: [] }
const settle = () => new Promise((r) => setTimeout(r, 0))

describe('the template job store', () => {
  it('runs six jobs in order with at most three at once', async () => {
    const { store, started } = fakeEngines()
    const sets = Array.from({ length: 6 }, (_, i) => ({ n: String(i) }))
    const ids = store.enqueue(testPack(), sets, ctx, '', {})
    expect(ids[0]).toMatch(/^job-b-[0-9a-z]+-[0-9a-z]+-0$/)
    expect(started.map((s) => s.answers.n)).toEqual(['0', '1', '2'])
    expect(store.inFlight).toBe(6)
    started[1]!.finish({ images: [{ kind: 'image', path: '/o/1.png', mimeType: 'image/png' }], texts: [] })
    await settle()
    expect(started.map((s) => s.answers.n)).toEqual(['0', '1', '2', '3'])
    for (const s of started.slice()) s.finish({ images: [], texts: [] })
    await settle()
    for (const s of started.slice(4)) s.finish({ images: [], texts: [] })
    await settle()
    expect(started.map((s) => s.answers.n)).toEqual(['0', '1', '2', '3', '4', '5'])
    expect(store.jobs.map((j) => j.status)).toEqual(Array(6).fill('succeeded'))
    expect(store.jobs[1]!.images).toHaveLength(1)
    store.clearPack('tpk-test')
    expect(store.jobs).toEqual([])
  })

  it('a cancelled queued job never starts; cancelling the whole batch shows no notice', async () => {
    const { store, started, notices } = fakeEngines()
    store.enqueue(testPack(), [{}, {}, {}, {}], ctx, '', {})
    store.cancel(store.jobs[3]!.id)
    store.cancelPack('tpk-test')
    await settle()
    expect(started).toHaveLength(3)
    expect(store.jobs.map((j) => j.status)).toEqual(Array(4).fill('cancelled'))
    expect(notices).toEqual([])
    expect(store.inFlight).toBe(0)
  })

  it('two failures in one batch show one notice; the next batch shows its own', async () => {
    const { store, started, notices } = fakeEngines()
    store.enqueue(testPack(), [{}, {}], ctx, '', {})
    started[0]!.fail('额度不足')
    started[1]!.fail('')
    await settle()
    expect(store.jobs.map((j) => [j.status, j.error])).toEqual([['failed', '额度不足'], ['failed', '']])
    expect(notices).toEqual(['额度不足'])
    store.enqueue(testPack(), [{}], ctx, '', {})
    started[2]!.fail('')
    await settle()
    expect(notices).toEqual(['额度不足', '失败'])
    expect(store.jobs[2]!.batchId).not.toBe(store.jobs[0]!.batchId)
    expect(store.jobsOf('tpk-test')).toHaveLength(3)
  })
})
