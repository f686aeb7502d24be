// A row's place in the task queue.

import { taskQueue } from './deps'
import type { GridRow } from '../types'

/** Queued or running: the row has a task that is not over. */
export function isRowActive(row: GridRow): boolean {
  return row.status === 'queued' || row.status === 'running'
}

/** Cancels the row's task if it is not over yet. */
export function cancelActiveTask(row: GridRow): void {
  if (isRowActive(row) && row.queueTaskId) taskQueue.cancel(row.queueTaskId)
}
