// Runs a number of jobs with a bounded number at once.

/** A job of the pool failed; `partial` holds the results of the jobs that finished. */
export class PoolFailure<T = unknown> extends Error {
  override readonly name = 'PoolFailure'
  readonly partial: (T | undefined)[]
  override readonly cause: unknown

  constructor(message: string, partial: (T | undefined)[], cause: unknown) {
    super(message)
    this.partial = partial
    this.cause = cause
  }
}

export function isPoolFailure(error: unknown): error is PoolFailure {
  return error instanceof Error && error.name === 'PoolFailure'
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message
  if (typeof error === 'object' && error !== null) {
    const message = (error as { message?: unknown }).message
    if (typeof message === 'string') return message
  }
  return String(error)
}

/** The error of a cancelled run. */
export function cancelledError(): Error {
  const error = new Error('已取消')
  error.name = 'AbortError'
  return error
}

/**
 * Runs job(0) .. job(count - 1), at most `concurrency` at a time, in index
 * order. The first failure stops further starts; the jobs in flight finish.
 * Answers the results by index, or fails with PoolFailure, or with "已取消"
 * when `isCancelled` turned true before every job had started.
 */
export async function runPool<T>(
  count: number,
  concurrency: number,
  job: (index: number) => Promise<T>,
  isCancelled: () => boolean = () => false,
): Promise<T[]> {
  const n = Math.max(0, Math.floor(count))
  const results: (T | undefined)[] = new Array<T | undefined>(n).fill(undefined)
  const done: boolean[] = new Array<boolean>(n).fill(false)
  let next = 0
  let failed = false
  let failure: unknown
  let cancelled = false

  const worker = async (): Promise<void> => {
    for (;;) {
      if (failed || next >= n) return
      if (isCancelled()) {
        cancelled = true
        return
      }
      const index = next++
      try {
        results[index] = await job(index)
        done[index] = true
      } catch (error) {
        failed = true
        failure = error
        return
      }
    }
  }

  const workers = Math.max(1, Math.min(Math.floor(concurrency) || 1, n))
  await Promise.all(Array.from({ length: workers }, () => worker()))

  if (failed) {
    const partial = results.map((r, i) => (done[i] ? r : undefined))
    throw new PoolFailure(messageOf(failure), partial, failure)
  }
  if (cancelled) throw cancelledError()
  return results as T[]
}
