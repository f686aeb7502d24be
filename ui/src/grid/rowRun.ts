// A row's run as a task of the queue: the snapshot it runs, the run fields
// that follow the task, the results recorded in the row's image history and
// in the history of results, and clearing a failure when the row is edited.

import { errorText, invokeCommand } from '../bridge'
import { logToFile } from '../widgets/log'
import type { ModelCatalog, PromptStyle } from './deps'
import { IMAGE_HISTORY_LIMIT, copyCell } from './model'
import { RowRunError, runGridRow, type ImageSaver, type RowRunOutput, type RowRunProgress } from './runner'
import type { GridCell, GridRow, RowImage, RowStatus } from './types'
import { appendHistory, newHistoryId } from '../history/client'

export const KEPT_IN_OUTPUT_SUFFIX = '，已保留在输出格'

/** A check message stops the run: it becomes the row's error, the status stays. */
export function markCheckFailure(row: GridRow, message: string): void {
  row.error = message
  row.failedAiIndex = undefined
}

function emptyOutputs(cells: GridCell[]): GridCell[] {
  return cells.map((cell) => {
    const copy = copyCell(cell)
    if (copy.moduleKey === 'output-image') copy.mediaFiles = []
    if (copy.moduleKey === 'output-text') copy.inputData = []
    return copy
  })
}

/**
 * Takes the snapshot a run works on and puts the row into the queued state
 * with its output cells emptied. Answers the snapshot.
 */
export function prepareRowRun(row: GridRow): GridRow {
  const snapshot: GridRow = {
    ...row,
    cells: row.cells.map(copyCell),
    imageHistory: row.imageHistory.map((h) => ({ ...h })),
  }
  row.status = 'queued'
  row.error = undefined
  row.activeAiIndex = null
  row.completedAiIndexes = []
  row.failedAiIndex = undefined
  row.cells = emptyOutputs(snapshot.cells)
  return snapshot
}

/** A progress report of the runner applied to the row. */
export function applyRunProgress(row: GridRow, progress: RowRunProgress): void {
  row.activeAiIndex = progress.activeAiIndex
  row.completedAiIndexes = [...progress.completedAiIndexes]
  row.failedAiIndex = progress.failedAiIndex
  if (progress.cells) row.cells = progress.cells.map(copyCell)
}

/** The part of a queue task a row follows. */
export interface TaskView {
  status: RowStatus
  error?: string
}

/** The row's status and error follow its task; a failed run keeps its step marks. */
export function followTask(row: GridRow, task: TaskView): void {
  row.status = task.status
  row.error = task.status === 'failed' || task.status === 'cancelled' ? task.error : undefined
  if (task.status === 'succeeded' || task.status === 'cancelled') {
    row.activeAiIndex = null
    row.completedAiIndexes = []
    row.failedAiIndex = undefined
  }
}

/** Editing clears a failure: call whenever the row's cells changed. */
export function clearFailureOnEdit(row: GridRow): void {
  if (row.status === 'queued' || row.status === 'running') return
  if ((row.failedAiIndex === undefined || row.failedAiIndex === null) && !row.error) return
  row.failedAiIndex = undefined
  if (row.status === 'failed' || row.status === 'idle') row.error = undefined
}

function lastComponent(path: string): string {
  const parts = path.split(/[\\/]/)
  return parts[parts.length - 1] ?? ''
}

/** Puts produced images in front of the row's image history (at most 40 kept). */
export function addImageHistory(row: GridRow, outputs: RowRunOutput[], now: number): void {
  const added: RowImage[] = []
  for (const out of outputs) {
    if (out.kind !== 'image') continue
    added.push({ path: out.path, createdAt: now, name: lastComponent(out.path) || 'image.png' })
  }
  if (added.length === 0) return
  row.imageHistory = [...added, ...row.imageHistory].slice(0, IMAGE_HISTORY_LIMIT)
}


/**
 * Appends each result to the history of results. The results already are in
 * the row: a failed append is logged and the run stays as it ended.
 */
export async function recordRunHistory(rowId: string, title: string, outputs: RowRunOutput[], now: number): Promise<void> {
  for (const out of outputs) {
    const entry = {
      id: newHistoryId(rowId),
      kind: out.kind,
      title,
      createdAt: now,
      resultText: out.kind === 'text' ? out.text : null,
      resultPath: out.kind === 'image' ? out.path : null,
      source: 'grid',
    }
    try {
      await appendHistory(entry)
    } catch (error) {
      void logToFile('warn', `grid history append failed row=${rowId}: ${errorText(error)}`)
    }
  }
}

export interface TaskResult {
  resultText?: string
  resultPath?: string
}

export interface RowRunContext {
  catalog: ModelCatalog
  /** The style list in use, copied when the run starts. */
  styles: PromptStyle[]
  saveImage: ImageSaver
  /** The live row of this id, or undefined once it was deleted. */
  getRow: (id: string) => GridRow | undefined
}

/**
 * The work of a row's queue task: runs the snapshot and records what it
 * produced in the live row and in the history of results.
 */
export function rowRunWork(snapshot: GridRow, ctx: RowRunContext): (signal: AbortSignal) => Promise<TaskResult> {
  const styles = [...ctx.styles]
  return async (signal) => {
    const id = snapshot.id
    // The results a cancellation found already recorded: a request that does not stop when asked
    // must not keep them out of the histories, and the runner's own account of them later (when the
    // request does end) must not record them twice.
    let shown: GridCell[] = []
    let recorded = 0
    const record = async (outputs: RowRunOutput[]) => {
      const fresh = outputs.slice(recorded)
      recorded = Math.max(recorded, outputs.length)
      if (fresh.length === 0) return
      const now = Date.now()
      const row = ctx.getRow(id)
      if (row) addImageHistory(row, fresh, now)
      await recordRunHistory(id, snapshot.name, fresh, now)
    }
    // A cancel while the runner still works records what the cells show; once the runner has
    // answered, its own account is complete and the listener goes.
    const onAbort = () => void record(outputsOf(shown))
    signal.addEventListener('abort', onAbort, { once: true })
    let result: Awaited<ReturnType<typeof runGridRow>>
    try {
      result = await runGridRow(snapshot, ctx.catalog, ctx.saveImage, {
        signal,
        styles,
        onProgress: (progress) => {
          // Once cancelled, the row follows its task; step marks of the stopping run would linger.
          if (signal.aborted) return
          if (progress.cells) shown = progress.cells
          const row = ctx.getRow(id)
          if (row) applyRunProgress(row, progress)
        },
      })
    } catch (error) {
      signal.removeEventListener('abort', onAbort)
      if (error instanceof RowRunError && error.history && error.history.length > 0) {
        const row = ctx.getRow(id)
        if (row && error.cells) row.cells = error.cells.map(copyCell)
        await record(error.history)
        if (!error.message.includes(KEPT_IN_OUTPUT_SUFFIX)) error.message += KEPT_IN_OUTPUT_SUFFIX
      }
      throw error
    }
    signal.removeEventListener('abort', onAbort)
    const row = ctx.getRow(id)
    if (row) {
      row.cells = result.cells.map(copyCell)
      row.activeAiIndex = null
      row.completedAiIndexes = []
      row.failedAiIndex = undefined
    }
    await record(result.history)
    const last = result.history[result.history.length - 1]
    if (!last) return {}
    return last.kind === 'text' ? { resultText: last.text } : { resultPath: last.path }
  }
}

/** What a run put into the output cells so far, in the order it was made (cells run left to right). */
function outputsOf(cells: GridCell[]): RowRunOutput[] {
  const outputs: RowRunOutput[] = []
  for (const cell of [...cells].sort((a, b) => a.cellIndex - b.cellIndex)) {
    if (cell.moduleKey === 'output-text') for (const text of cell.inputData) outputs.push({ kind: 'text', text })
    if (cell.moduleKey === 'output-image') for (const file of cell.mediaFiles) if (file.path) outputs.push({ kind: 'image', path: file.path })
  }
  return outputs
}

/** The queue a row runs in. */
export interface RowQueue {
  enqueue(input: {
    kind: 'workflow'
    title: string
    run: (signal: AbortSignal) => Promise<TaskResult>
    onQueued?: (id: string) => void
  }): string
}

/**
 * Queues a checked row: takes its snapshot, marks it queued and adds its task.
 * Answers the task id.
 */
export function startRowRun(row: GridRow, ctx: RowRunContext & { queue: RowQueue }): string {
  const snapshot = prepareRowRun(row)
  const remember = (taskId: string) => {
    const live = ctx.getRow(row.id) ?? row
    live.queueTaskId = taskId
  }
  const taskId = ctx.queue.enqueue({
    kind: 'workflow',
    title: snapshot.name.trim() || '任务',
    run: rowRunWork(snapshot, ctx),
    onQueued: remember,
  })
  remember(taskId)
  void logToFile('info', `enqueue row ${row.id}`)
  return taskId
}
