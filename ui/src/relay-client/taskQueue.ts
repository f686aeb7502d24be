// The one queue through which every generation runs: at most ten at a time,
// retries with back-off for rate limits and gateway failures, cancellation,
// and a task list that pages observe.

import { errorText } from '../bridge'
import { relayStatusOf } from './errors'

export type TaskKind = 'image' | 'workflow'
export type TaskStatus = 'queued' | 'running' | 'succeeded' | 'failed' | 'cancelled'

export interface QueueTask {
  id: string
  kind: TaskKind
  title: string
  status: TaskStatus
  createdAt: number
  startedAt?: number
  finishedAt?: number
  attempts: number
  resultText?: string
  resultPath?: string
  error?: string
}

export interface TaskResult {
  resultText?: string
  resultPath?: string
}

export type TaskRun = (signal: AbortSignal) => Promise<TaskResult | void>

export interface EnqueueInput {
  kind: TaskKind
  title: string
  run: TaskRun
  onQueued?: (id: string) => void
  /**
   * The task only waits for tasks it adds to this queue (it runs a workflow): it starts in
   * queue order, then gives its slot back, so that its own tasks can run. Without this, ten such
   * tasks would hold every slot while their inner tasks wait for one.
   */
  runsInnerTasks?: boolean
}

export type TaskListener = (tasks: QueueTask[]) => void

export const MAX_RUNNING = 10
export const MAX_ATTEMPTS = 3
export const MAX_FINISHED = 200
export const CANCELLED_TEXT = '已取消'

const FINAL: ReadonlySet<TaskStatus> = new Set(['succeeded', 'failed', 'cancelled'])

export function isFinalStatus(status: TaskStatus): boolean {
  return FINAL.has(status)
}

/** Time in milliseconds in base 36, "-", a few random base-36 characters. */
export function newTaskId(): string {
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`
}

/** The HTTP status of a failure: its own, else "(NNN)" in its message. */
export function failureStatusOf(failure: unknown): number | undefined {
  const status = relayStatusOf(failure)
  if (status !== undefined) return status
  const match = /\((\d{3})\)/.exec(errorText(failure))
  return match ? Number(match[1]) : undefined
}

/** Wait before attempt i + 1 after attempt i failed with status s. */
export function retryDelayMs(attempt: number, status: number): number {
  return (status === 429 ? 4000 : 1200) * 2 ** (attempt - 1)
}

function shouldRetry(failure: unknown, status: number | undefined): boolean {
  if (typeof failure === 'object' && failure !== null && (failure as { noRetry?: unknown }).noRetry === true) return false
  return status === 429 || status === 502 || status === 503
}

export class TaskQueue {
  private readonly tasks = new Map<string, QueueTask>()
  private readonly runners = new Map<string, TaskRun>()
  private readonly controllers = new Map<string, AbortController>()
  private readonly listeners = new Set<TaskListener>()
  private readonly slotless = new Set<string>()
  private running = 0

  enqueue(input: EnqueueInput): string {
    const id = newTaskId()
    this.tasks.set(id, {
      id,
      kind: input.kind,
      title: input.title,
      status: 'queued',
      createdAt: Date.now(),
      attempts: 0,
    })
    this.runners.set(id, input.run)
    this.controllers.set(id, new AbortController())
    if (input.runsInnerTasks) this.slotless.add(id)
    input.onQueued?.(id)
    this.notify()
    this.pump()
    return id
  }

  cancel(id: string): void {
    const task = this.tasks.get(id)
    if (!task || task.status === 'succeeded' || task.status === 'failed') return
    this.controllers.get(id)?.abort()
    this.update(id, { status: 'cancelled', finishedAt: Date.now(), error: CANCELLED_TEXT })
  }

  subscribe(listener: TaskListener): () => void {
    this.listeners.add(listener)
    this.call(listener, this.list())
    return () => {
      this.listeners.delete(listener)
    }
  }

  get(id: string): QueueTask | undefined {
    return this.tasks.get(id)
  }

  /** Every task, newest first. */
  list(): QueueTask[] {
    return [...this.tasks.values()].reverse().sort((a, b) => b.createdAt - a.createdAt)
  }

  debugCounts(): { runners: number; abort: number; tasks: number } {
    return { runners: this.runners.size, abort: this.controllers.size, tasks: this.tasks.size }
  }

  private pump(): void {
    while (this.running < MAX_RUNNING) {
      let next: QueueTask | undefined
      for (const task of this.tasks.values()) {
        if (task.status === 'queued') {
          next = task
          break
        }
      }
      if (!next) return
      const run = this.runners.get(next.id)
      const controller = this.controllers.get(next.id)
      if (!run || !controller) return
      const id = next.id
      // A task that only waits for its own inner tasks holds no slot while it runs.
      const holdsSlot = !this.slotless.delete(id)
      if (holdsSlot) this.running++
      this.update(id, { status: 'running', startedAt: Date.now() })
      void this.execute(id, run, controller.signal).finally(() => {
        if (holdsSlot) this.running--
        this.pump()
      })
    }
  }

  private async execute(id: string, run: TaskRun, signal: AbortSignal): Promise<void> {
    for (let attempt = 1; attempt <= MAX_ATTEMPTS; attempt++) {
      // A task cancelled meanwhile (and perhaps already dropped from the kept list) ends here.
      const status = this.statusOf(id)
      if (status === undefined || status === 'cancelled') return
      this.update(id, { attempts: attempt })
      try {
        const result = (await run(signal)) ?? {}
        if (this.statusOf(id) !== 'running') return
        this.update(id, {
          status: 'succeeded',
          finishedAt: Date.now(),
          resultText: result.resultText,
          resultPath: result.resultPath,
          error: undefined,
        })
        return
      } catch (failure) {
        if (signal.aborted || this.statusOf(id) === 'cancelled') {
          this.update(id, { status: 'cancelled', finishedAt: Date.now(), error: CANCELLED_TEXT })
          return
        }
        const status = failureStatusOf(failure)
        if (attempt < MAX_ATTEMPTS && shouldRetry(failure, status)) {
          await new Promise((resolve) => setTimeout(resolve, retryDelayMs(attempt, status!)))
          continue
        }
        this.update(id, { status: 'failed', finishedAt: Date.now(), error: errorText(failure) })
        return
      }
    }
  }

  private statusOf(id: string): TaskStatus | undefined {
    return this.tasks.get(id)?.status
  }

  private update(id: string, patch: Partial<QueueTask>): void {
    const task = this.tasks.get(id)
    if (!task) return
    const next: QueueTask = { ...task, ...patch }
    for (const key of Object.keys(next) as (keyof QueueTask)[]) {
      if (next[key] === undefined) delete next[key]
    }
    this.tasks.set(id, next)
    if (isFinalStatus(next.status)) this.settle(id)
    this.notify()
  }

  private settle(id: string): void {
    this.runners.delete(id)
    this.controllers.delete(id)
    this.slotless.delete(id)
    const finished = [...this.tasks.values()].filter((t) => isFinalStatus(t.status))
    if (finished.length <= MAX_FINISHED) return
    finished.sort((a, b) => (a.finishedAt ?? 0) - (b.finishedAt ?? 0))
    for (const task of finished.slice(0, finished.length - MAX_FINISHED)) this.tasks.delete(task.id)
  }

  private notify(): void {
    if (this.listeners.size === 0) return
    const list = this.list()
    for (const listener of [...this.listeners]) this.call(listener, list)
  }

  private call(listener: TaskListener, list: QueueTask[]): void {
    try {
      listener(list)
    } catch (error) {
      console.error('[taskQueue] listener failed:', error)
    }
  }
}

/** The queue of the whole front end. */
export const taskQueue = new TaskQueue()
