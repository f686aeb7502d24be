import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { RelayHttpError } from './errors'
import { TaskQueue, type QueueTask, type TaskResult, failureStatusOf, retryDelayMs } from './taskQueue'

// A run function the test settles by hand; records each call.
function controlled() {
  const calls: { signal: AbortSignal; resolve: (r: TaskResult) => void; reject: (e: unknown) => void }[] = []
  const run = (signal: AbortSignal) =>
    new Promise<TaskResult>((resolve, reject) => {
      calls.push({ signal, resolve, reject })
    })
  return { run, calls }
}

const flush = () => vi.advanceTimersByTimeAsync(0)

let queue: TaskQueue

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(1_700_000_000_000)
  queue = new TaskQueue()
})
afterEach(() => vi.useRealTimers())

describe('running', () => {
  it('runs at most ten tasks at once and starts the next when one ends', async () => {
    const runs = Array.from({ length: 11 }, () => controlled())
    const ids = runs.map((r, i) => queue.enqueue({ kind: 'image', title: `t${i}`, run: r.run }))
    await flush()
    expect(ids.map((id) => queue.get(id)!.status)).toEqual([...Array(10).fill('running'), 'queued'])
    expect(runs[10]!.calls).toHaveLength(0)

    runs[3]!.calls[0]!.resolve({ resultText: 'ok', resultPath: '/d/outputs/a.png' })
    await flush()
    expect(queue.get(ids[3]!)).toMatchObject({ status: 'succeeded', resultText: 'ok', resultPath: '/d/outputs/a.png', attempts: 1 })
    expect(queue.get(ids[3]!)!.error).toBeUndefined()
    expect(queue.get(ids[10]!)!.status).toBe('running')
    expect(runs[10]!.calls).toHaveLength(1)
  })

  it('a task that runs inner tasks gives its slot back, so ten of them cannot starve their own work', async () => {
    const inner = Array.from({ length: 11 }, () => controlled())
    const outer = inner.map((r, i) =>
      queue.enqueue({
        kind: 'workflow',
        title: `graph ${i}`,
        runsInnerTasks: true,
        run: () =>
          new Promise((resolve, reject) => {
            const id = queue.enqueue({ kind: 'workflow', title: `node ${i}`, run: r.run })
            const stop = queue.subscribe((tasks) => {
              const task = tasks.find((t) => t.id === id)
              if (task?.status === 'succeeded') resolve({})
              if (task?.status === 'failed') reject(new Error(task.error))
            })
            void stop
          }),
      }),
    )
    await flush()
    // Ten graphs run and their ten nodes hold the slots; the eleventh graph starts when one is free.
    expect(outer.map((id) => queue.get(id)!.status)).toEqual([...Array(10).fill('running'), 'queued'])
    expect(inner.filter((r) => r.calls.length === 1)).toHaveLength(10)
    for (const r of inner) {
      r.calls[0]!.resolve({})
      await flush()
    }
    expect(outer.map((id) => queue.get(id)!.status)).toEqual(Array(11).fill('succeeded'))
  })

  it('names the id to onQueued before the task starts, and lists newest first', async () => {
    const seen: string[] = []
    const first = queue.enqueue({
      kind: 'workflow',
      title: 'a',
      run: async () => ({}),
      onQueued: (id) => seen.push(`${id}:${queue.get(id)!.status}`),
    })
    vi.setSystemTime(1_700_000_000_500)
    const second = queue.enqueue({ kind: 'image', title: 'b', run: () => new Promise(() => {}) })
    expect(seen).toEqual([`${first}:queued`])
    expect(first).toMatch(/^[0-9a-z]+-[0-9a-z]{1,6}$/)
    expect(queue.list().map((t) => t.id)).toEqual([second, first])
    await flush()
    expect(queue.get(first)).toMatchObject({ kind: 'workflow', title: 'a', status: 'succeeded', createdAt: 1_700_000_000_000 })
  })

  it('tells subscribers at once and after every change, until they leave', async () => {
    const snapshots: QueueTask[][] = []
    const stop = queue.subscribe((list) => snapshots.push(list))
    expect(snapshots).toEqual([[]])
    const r = controlled()
    const id = queue.enqueue({ kind: 'image', title: 't', run: r.run })
    await flush()
    r.calls[0]!.resolve({})
    await flush()
    const statuses = snapshots.slice(1).map((list) => list[0]!.status)
    expect(statuses[0]).toBe('queued')
    expect(statuses.at(-1)).toBe('succeeded')
    expect(statuses).toContain('running')
    stop()
    const count = snapshots.length
    queue.cancel(id)
    queue.enqueue({ kind: 'image', title: 'u', run: async () => ({}) })
    expect(snapshots).toHaveLength(count)
  })

  it('drops run functions and controllers once a task is final', async () => {
    const r = controlled()
    queue.enqueue({ kind: 'image', title: 't', run: r.run })
    await flush()
    expect(queue.debugCounts()).toEqual({ runners: 1, abort: 1, tasks: 1 })
    r.calls[0]!.reject(new Error('坏了'))
    await flush()
    expect(queue.debugCounts()).toEqual({ runners: 0, abort: 0, tasks: 1 })
  })
})

describe('retries', () => {
  // Attempt times (ms since enqueue) and the final task of a run that always fails this way.
  async function alwaysFailing(failure: unknown) {
    const times: number[] = []
    const start = Date.now()
    const id = queue.enqueue({
      kind: 'image',
      title: 't',
      run: async () => {
        times.push(Date.now() - start)
        throw failure
      },
    })
    await vi.advanceTimersByTimeAsync(60_000)
    return { times, task: queue.get(id)! }
  }

  it.each([
    ['429', new RelayHttpError('too many requests', 429), [0, 4000, 12000]],
    ['502', new RelayHttpError('bad gateway', 502), [0, 1200, 3600]],
    ['503 written in the message', new Error('中转站请求失败 (503): busy'), [0, 1200, 3600]],
    ['429 written in the message', new Error('上游 (429) 限流'), [0, 4000, 12000]],
    ['500', new RelayHttpError('internal', 500), [0]],
    ['504', new RelayHttpError('gateway timeout', 504), [0]],
    ['no status (connection failure)', new RelayHttpError('连不上中转站', 0), [0]],
    ['a four-digit group', new Error('code (5030)'), [0]],
    ['a plain text failure', 'rejected (429)', [0, 4000, 12000]],
    ['noRetry', Object.assign(new RelayHttpError('limit', 429), { noRetry: true }), [0]],
  ])('a failure with %s is tried at %j then fails', async (_name, failure, times) => {
    const result = await alwaysFailing(failure)
    expect(result.times).toEqual(times)
    expect(result.task).toMatchObject({ status: 'failed', attempts: times.length })
    expect(result.task.error).toBe(typeof failure === 'string' ? failure : (failure as Error).message)
  })

  it('succeeds on a later attempt', async () => {
    let n = 0
    const id = queue.enqueue({
      kind: 'image',
      title: 't',
      run: async () => {
        n += 1
        if (n < 3) throw new RelayHttpError('busy', 503)
        return { resultText: 'third time' }
      },
    })
    await vi.advanceTimersByTimeAsync(1199)
    expect(n).toBe(1)
    expect(queue.get(id)!.status).toBe('running')
    await vi.advanceTimersByTimeAsync(1 + 2400)
    expect(queue.get(id)).toMatchObject({ status: 'succeeded', attempts: 3, resultText: 'third time' })
  })

  it('computes statuses and delays', () => {
    expect([1, 2].map((i) => retryDelayMs(i, 429))).toEqual([4000, 8000])
    expect([1, 2].map((i) => retryDelayMs(i, 502))).toEqual([1200, 2400])
    expect(failureStatusOf({ status: 418 })).toBe(418)
    expect(failureStatusOf(new Error('x (12) (404) (503)'))).toBe(404)
    expect(failureStatusOf(new Error('nothing'))).toBeUndefined()
  })
})

describe('cancel', () => {
  it('cancels a queued task before it ever runs', async () => {
    const blockers = Array.from({ length: 10 }, () => controlled())
    blockers.forEach((b) => queue.enqueue({ kind: 'image', title: 'b', run: b.run }))
    const waiting = controlled()
    const id = queue.enqueue({ kind: 'image', title: 'w', run: waiting.run })
    queue.cancel(id)
    expect(queue.get(id)).toMatchObject({ status: 'cancelled', error: '已取消', finishedAt: Date.now() })
    blockers[0]!.calls[0]!.resolve({})
    await flush()
    expect(waiting.calls).toHaveLength(0)
  })

  it('aborts a running task, which keeps its slot until its run settles', async () => {
    const runs = Array.from({ length: 11 }, () => controlled())
    const ids = runs.map((r) => queue.enqueue({ kind: 'image', title: 't', run: r.run }))
    await flush()
    queue.cancel(ids[0]!)
    expect(runs[0]!.calls[0]!.signal.aborted).toBe(true)
    expect(queue.get(ids[0]!)).toMatchObject({ status: 'cancelled', error: '已取消' })
    await flush()
    expect(queue.get(ids[10]!)!.status).toBe('queued')
    runs[0]!.calls[0]!.reject(new DOMException('aborted', 'AbortError'))
    await flush()
    expect(queue.get(ids[0]!)).toMatchObject({ status: 'cancelled', error: '已取消' })
    expect(queue.get(ids[10]!)!.status).toBe('running')
  })

  it('drops the result of a task cancelled while its run was finishing', async () => {
    const r = controlled()
    const id = queue.enqueue({ kind: 'image', title: 't', run: r.run })
    await flush()
    queue.cancel(id)
    r.calls[0]!.resolve({ resultText: 'late' })
    await flush()
    expect(queue.get(id)).toMatchObject({ status: 'cancelled', error: '已取消' })
    expect(queue.get(id)!.resultText).toBeUndefined()
  })

  it('takes effect after a back-off wait without another attempt', async () => {
    let calls = 0
    const id = queue.enqueue({
      kind: 'image',
      title: 't',
      run: async () => {
        calls += 1
        throw new RelayHttpError('slow down', 429)
      },
    })
    await flush()
    queue.cancel(id)
    await vi.advanceTimersByTimeAsync(20_000)
    expect(calls).toBe(1)
    expect(queue.get(id)).toMatchObject({ status: 'cancelled', attempts: 1 })
  })

  it('does nothing to a finished task, and restamps a cancelled one', async () => {
    const ok = queue.enqueue({ kind: 'image', title: 'ok', run: async () => ({}) })
    const bad = queue.enqueue({ kind: 'image', title: 'bad', run: () => Promise.reject(new Error('x')) })
    await flush()
    const before = [queue.get(ok), queue.get(bad)]
    queue.cancel(ok)
    queue.cancel(bad)
    queue.cancel('unknown')
    expect([queue.get(ok), queue.get(bad)]).toEqual(before)

    const c = queue.enqueue({ kind: 'image', title: 'c', run: () => new Promise(() => {}) })
    queue.cancel(c)
    const first = queue.get(c)!.finishedAt
    vi.setSystemTime(Date.now() + 1000)
    queue.cancel(c)
    expect(queue.get(c)!.finishedAt).toBe(first! + 1000)
  })
})

describe('kept list', () => {
  it('keeps at most 200 finished tasks, dropping the oldest finish, never a live one', async () => {
    const live = queue.enqueue({ kind: 'workflow', title: 'live', run: () => new Promise(() => {}) })
    const ids: string[] = []
    for (let i = 0; i < 201; i++) {
      vi.setSystemTime(1_700_000_000_000 + i * 10)
      ids.push(queue.enqueue({ kind: 'image', title: `t${i}`, run: async () => ({}) }))
      await flush()
    }
    const listed = queue.list()
    expect(listed).toHaveLength(201)
    expect(queue.get(ids[0]!)).toBeUndefined()
    expect(queue.get(ids[1]!)!.status).toBe('succeeded')
    expect(queue.get(live)!.status).toBe('running')
  })
})
