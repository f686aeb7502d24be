import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { TaskQueue, type QueueTask } from '../relay-client'
import { addImageHistory, followTask, rowRunWork, startRowRun, type RowQueue, type TaskResult } from './rowRun'
import { RowRunError } from './runner'
import { CommandFailure, FakeShell, PNG_B64, STYLES, buildRow, makeCatalog, type CellSpec } from './testkit'
import type { GridRow } from './types'

const catalog = makeCatalog()

const twoImages: CellSpec[] = [
  { key: 'text-input-multi', texts: ['a', 'b'] },
  { key: 'ai-image-generation', sources: [1] },
  { key: 'output-image' },
]

describe('a row run as a queue task', () => {
  let shell: FakeShell
  let history: Record<string, unknown>[]
  let logs: string[]
  let failImageAt: number
  let imageCalls: number
  let saves: number

  const saveImage = async () => {
    saves++
    return { path: `/data/outputs/gen-${saves}.png`, mimeType: 'image/png' }
  }

  beforeEach(() => {
    history = []
    logs = []
    failImageAt = 0
    imageCalls = 0
    saves = 0
    shell = new FakeShell()
    shell.on('relay_fetch', () => {
      imageCalls++
      if (imageCalls === failImageAt) return { status: 503, bodyText: '{"error":{"message":"网关忙"}}' }
      return { status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG_B64 }] }) }
    })
    shell.on('append_history', (args) => {
      history.push(args.entry as Record<string, unknown>)
      return null
    })
    shell.on('append_log', (args) => {
      logs.push(`[${String(args.level)}] ${String(args.message)}`)
      return null
    })
  })
  afterEach(() => shell.dispose())

  function live(row: GridRow) {
    return { catalog, styles: STYLES, saveImage, getRow: (id: string) => (id === row.id ? row : undefined) }
  }

  /** A queue that runs each task at once and records how it ended. */
  function immediateQueue() {
    const ended: { result?: TaskResult; error?: unknown }[] = []
    const queue: RowQueue = {
      enqueue(input) {
        input.onQueued?.('task-1')
        void input.run(new AbortController().signal).then(
          (result) => ended.push({ result }),
          (error: unknown) => ended.push({ error }),
        )
        return 'task-1'
      },
    }
    return { queue, ended }
  }

  it('records the results in the row, its image history and the history of results', async () => {
    const row = buildRow(twoImages)
    row.imageHistory = [{ path: '/data/outputs/older.png', createdAt: 1 }]
    const { queue, ended } = immediateQueue()
    expect(startRowRun(row, { ...live(row), queue })).toBe('task-1')
    expect(row.status).toBe('queued')
    expect(row.queueTaskId).toBe('task-1')
    while (ended.length === 0) await new Promise((r) => setTimeout(r, 0))

    expect(ended[0]).toEqual({ result: { resultPath: '/data/outputs/gen-2.png' } })
    expect(row.cells[2]!.mediaFiles.map((f) => f.path)).toEqual(['/data/outputs/gen-1.png', '/data/outputs/gen-2.png'])
    expect(row.imageHistory.map((h) => [h.path, h.name])).toEqual([
      ['/data/outputs/gen-1.png', 'gen-1.png'],
      ['/data/outputs/gen-2.png', 'gen-2.png'],
      ['/data/outputs/older.png', undefined],
    ])
    expect(row).toMatchObject({ activeAiIndex: null, completedAiIndexes: [], failedAiIndex: undefined })
    expect(history).toHaveLength(2)
    expect(history[0]).toMatchObject({ kind: 'image', title: '测试任务', resultText: null, resultPath: '/data/outputs/gen-1.png', source: 'grid' })
    expect(String(history[0]!.id)).toMatch(/^row-test-1-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
    expect(logs).toContain('[info] enqueue row row-test-1')
  })

  it('still succeeds when the history of results cannot be written', async () => {
    shell.on('append_history', () => {
      throw new CommandFailure('写入历史失败: disk full')
    })
    const row = buildRow(twoImages)
    const result = await rowRunWork(row, live(row))(new AbortController().signal)
    expect(result).toEqual({ resultPath: '/data/outputs/gen-2.png' })
    expect(row.imageHistory).toHaveLength(2)
    expect(logs.filter((l) => l.startsWith('[warn] grid history append failed row=row-test-1: 写入历史失败: disk full'))).toHaveLength(2)
  })

  it('keeps what a failed run produced and says so in the message', async () => {
    failImageAt = 2
    const row = buildRow(twoImages)
    const error = (await rowRunWork(row, live(row))(new AbortController().signal).catch((e) => e)) as RowRunError
    expect(error.message).toBe('网关忙（已完成 1 张），已保留在输出格')
    expect(error.noRetry).toBe(true)
    expect(error.status).toBe(503)
    expect(row.cells[2]!.mediaFiles.map((f) => f.path)).toEqual(['/data/outputs/gen-1.png'])
    expect(row.imageHistory.map((h) => h.path)).toEqual(['/data/outputs/gen-1.png'])
    expect(row.failedAiIndex).toBe(2)
    expect(history.map((h) => h.resultPath)).toEqual(['/data/outputs/gen-1.png'])
  })

  it('passes a failure without results on unchanged', async () => {
    failImageAt = 1
    const row = buildRow(twoImages)
    const error = (await rowRunWork(row, live(row))(new AbortController().signal).catch((e) => e)) as RowRunError
    expect(error.message).toBe('网关忙')
    expect(error.noRetry).toBe(false)
    expect(history).toEqual([])
  })

  it('leaves a row deleted during its run alone', async () => {
    const row = buildRow(twoImages)
    const before = structuredClone(row)
    const result = await rowRunWork(row, { ...live(row), getRow: () => undefined })(new AbortController().signal)
    expect(result.resultPath).toBe('/data/outputs/gen-2.png')
    expect(row).toEqual(before)
  })

  it('keeps at most 40 images in a row history', () => {
    const row = buildRow([])
    row.imageHistory = Array.from({ length: 39 }, (_, i) => ({ path: `/o/${i}.png`, createdAt: i }))
    addImageHistory(row, [{ kind: 'image', path: '/o/new1.png' }, { kind: 'text', text: 'x' }, { kind: 'image', path: '/o/new2.png' }], 5)
    expect(row.imageHistory).toHaveLength(40)
    expect(row.imageHistory.slice(0, 3).map((h) => h.path)).toEqual(['/o/new1.png', '/o/new2.png', '/o/0.png'])
    expect(row.imageHistory[0]).toEqual({ path: '/o/new1.png', createdAt: 5, name: 'new1.png' })
  })

  describe('in the real task queue', () => {
    let queue: TaskQueue
    let row: GridRow
    let task: () => QueueTask

    function start(specs: CellSpec[]) {
      queue = new TaskQueue()
      row = buildRow(specs)
      const id = startRowRun(row, { ...live(row), queue })
      queue.subscribe((tasks) => {
        const mine = tasks.find((t) => t.id === id)
        if (mine) followTask(row, mine)
      })
      task = () => queue.get(id)!
    }

    beforeEach(() => vi.useFakeTimers())
    afterEach(() => vi.useRealTimers())

    it('is tried again after a rate limit when nothing was produced', async () => {
      shell.on('relay_fetch', () => {
        imageCalls++
        if (imageCalls === 1) return { status: 429, bodyText: '{"error":{"message":"太快了"}}' }
        return { status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG_B64 }] }) }
      })
      start(twoImages)
      await vi.advanceTimersByTimeAsync(0)
      expect([task().status, task().attempts, row.status]).toEqual(['running', 1, 'running'])
      await vi.advanceTimersByTimeAsync(4000)
      expect([task().status, task().attempts, row.status, imageCalls]).toEqual(['succeeded', 2, 'succeeded', 3])
      expect(row.cells[2]!.mediaFiles).toHaveLength(2)
    })

    it('is never run again once something was produced, and keeps its failed step', async () => {
      failImageAt = 2
      start(twoImages)
      await vi.advanceTimersByTimeAsync(10000)
      expect([task().status, task().attempts, imageCalls]).toEqual(['failed', 1, 2])
      expect(row).toMatchObject({ status: 'failed', error: '网关忙（已完成 1 张），已保留在输出格', failedAiIndex: 2 })
      expect(row.cells[2]!.mediaFiles).toHaveLength(1)
    })

    it('stops at its next check when cancelled', async () => {
      let release!: () => void
      shell.on('relay_fetch', async () => {
        imageCalls++
        await new Promise<void>((r) => (release = r))
        return { status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG_B64 }] }) }
      })
      start(twoImages)
      await vi.advanceTimersByTimeAsync(0)
      expect(row.activeAiIndex).toBe(2)
      queue.cancel(task().id)
      expect(row).toMatchObject({ status: 'cancelled', error: '已取消', activeAiIndex: null, completedAiIndexes: [] })
      release()
      await vi.advanceTimersByTimeAsync(0)
      expect(imageCalls).toBe(1)
      expect(task().status).toBe('cancelled')
      // The image that arrived is kept; the row shows no failed step.
      expect(row).toMatchObject({ status: 'cancelled', failedAiIndex: undefined, activeAiIndex: null })
      expect(row.cells[2]!.mediaFiles).toHaveLength(1)
      expect(row.imageHistory).toHaveLength(1)
      expect(history.map((h) => h.resultPath)).toEqual(['/data/outputs/gen-1.png'])
    })

    it('records a picture made before a cancel and one that arrives after it, each once', async () => {
      let release!: () => void
      shell.on('relay_fetch', async () => {
        imageCalls++
        if (imageCalls === 2) await new Promise<void>((r) => (release = r))
        return { status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG_B64 }] }) }
      })
      start(twoImages)
      await vi.advanceTimersByTimeAsync(0)
      queue.cancel(task().id)
      await vi.advanceTimersByTimeAsync(0)
      expect(history.map((h) => h.resultPath)).toEqual(['/data/outputs/gen-1.png'])
      release()
      await vi.advanceTimersByTimeAsync(0)
      expect(row.imageHistory.map((h) => h.path)).toEqual(['/data/outputs/gen-2.png', '/data/outputs/gen-1.png'])
      expect(history.map((h) => h.resultPath)).toEqual(['/data/outputs/gen-1.png', '/data/outputs/gen-2.png'])
    })

    // Where 取消 lands: the n-th request or the n-th history write waits until the cancel is in.
    it.each([
      { when: 'before the first result', holdRequest: 1, holdWrite: 0, calls: 1 },
      { when: 'between results', holdRequest: 2, holdWrite: 0, calls: 2 },
      { when: 'during the first of the final history writes', holdRequest: 0, holdWrite: 1, calls: 2 },
      { when: 'during the last of the final history writes', holdRequest: 0, holdWrite: 2, calls: 2 },
    ])('records each result once when cancelled $when', async ({ holdRequest, holdWrite, calls }) => {
      let release: (() => void) | undefined
      const hold = () => new Promise<void>((r) => (release = r))
      shell.on('relay_fetch', async () => {
        imageCalls++
        if (imageCalls === holdRequest) await hold()
        return { status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG_B64 }] }) }
      })
      let writes = 0
      shell.on('append_history', async (args) => {
        writes++
        if (writes === holdWrite) await hold()
        history.push(args.entry as Record<string, unknown>)
        return null
      })
      start(twoImages)
      await vi.advanceTimersByTimeAsync(0)
      expect(release).toBeDefined()
      queue.cancel(task().id)
      release!()
      await vi.advanceTimersByTimeAsync(1000)

      expect(imageCalls).toBe(calls)
      const made = Array.from({ length: calls }, (_, i) => `/data/outputs/gen-${i + 1}.png`)
      expect(history.map((h) => h.resultPath)).toEqual(made)
      expect(row.imageHistory.map((h) => h.path).sort()).toEqual(made)
      expect(row.cells[2]!.mediaFiles.map((f) => f.path)).toEqual(made)
      expect(task().status).toBe('cancelled')
      expect(row).toMatchObject({ status: 'cancelled', error: '已取消', activeAiIndex: null, completedAiIndexes: [], failedAiIndex: undefined })
    })

    it('keeps the pictures made before a cancel even while the stopped request never ends', async () => {
      shell.on('relay_fetch', async () => {
        imageCalls++
        if (imageCalls === 2) await new Promise<never>(() => {})
        return { status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG_B64 }] }) }
      })
      start(twoImages)
      await vi.advanceTimersByTimeAsync(0)
      expect(imageCalls).toBe(2)
      queue.cancel(task().id)
      await vi.advanceTimersByTimeAsync(1000)
      expect(row).toMatchObject({ status: 'cancelled', error: '已取消' })
      expect(row.cells[2]!.mediaFiles.map((f) => f.path)).toEqual(['/data/outputs/gen-1.png'])
      // A cancelled run's results go into both histories like those of any failure, once each.
      expect(row.imageHistory.map((h) => h.path)).toEqual(['/data/outputs/gen-1.png'])
      expect(history.map((h) => [h.resultPath, h.source])).toEqual([['/data/outputs/gen-1.png', 'grid']])
    })
  })
})
