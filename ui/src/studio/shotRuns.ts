// Shots through the task queue: generating from the draft, following their tasks, retry, cancel
// and delete (with the pictures no one else uses and their history entries).

import { deleteAppDataFile, errorText, readAppDataFile } from '../bridge'
import { composePrompt } from '../prompt-styles'
import { friendlyRelayError, type QueueTask } from '../relay-client'
import type { GridMediaFile } from '../grid'
import { logToFile } from '../widgets'
import { appendHistory, removeHistory } from '../history/client'
import { MAX_IN_FLIGHT, clampShotCount, isActive, normalizeStudioDraft, type StudioDraft, type StudioShot } from './draft'
import { capShots, newShotId, storedReferencePaths } from './document'
import { generateStudioImage } from './generate'
import { copyDraft, cut, referenceOfPath, type StudioCore } from './storeCore'

export const DEFAULT_SHOT_TITLE = '常规生图'

/** Reads back the reference files of a shot; missing ones are counted and left out. */
export async function readBackRefs(core: StudioCore, paths: readonly string[]): Promise<{ refs: GridMediaFile[]; missing: number }> {
  const refs: GridMediaFile[] = []
  let missing = 0
  for (const path of paths) {
    try {
      const b64 = await readAppDataFile(path)
      const ref = referenceOfPath(path)
      // The data read here is what the run sends, so the file is not read twice.
      refs.push({ ...ref, dataUrl: `data:${ref.mimeType};base64,${b64}` })
    } catch {
      missing++
    }
  }
  if (missing > 0) core.deps.notifyError(`有 ${missing} 张参考图已不存在，已跳过`)
  return { refs, missing }
}

export type ShotRuns = ReturnType<typeof useShotRuns>

export function useShotRuns(core: StudioCore) {
  const { state, catalog, tasks, deps, findShot, updateShot, forgetBroken } = core

  function queueShot(shot: StudioShot, draft: StudioDraft): void {
    const shotId = shot.id
    const taskId = deps.queue.enqueue({
      kind: 'image',
      title: cut(shot.rawPrompt, 24) || DEFAULT_SHOT_TITLE,
      onQueued: (id) => tasks.set(shotId, id),
      run: async (signal) => {
        const result = await generateStudioImage(draft, catalog.value, deps.saveImage)
        const current = findShot(shotId)
        if (signal.aborted || !current) return { resultPath: result.path }
        updateShot(shotId, (s) => {
          const next: StudioShot = { ...s, status: 'succeeded', path: result.path, preview: result.preview, finishedAt: deps.now() }
          delete next.error
          return next
        })
        forgetBroken(shotId)
        try {
          await appendHistory({
            id: shotId,
            kind: 'image',
            title: cut(current.rawPrompt, 32) || DEFAULT_SHOT_TITLE,
            createdAt: current.createdAt,
            resultPath: result.path,
            source: 'studio',
          })
        } catch {
          // The picture is saved and on the wall; a missing history line is not worth a failure.
        }
        return { resultPath: result.path }
      },
    })
    tasks.set(shotId, taskId)
    void logToFile('info', `enqueue studio ${taskId}`)
  }

  function followQueue(list: QueueTask[]): void {
    if (tasks.size === 0) return
    const byId = new Map(list.map((t) => [t.id, t]))
    for (const [shotId, taskId] of [...tasks]) {
      const task = byId.get(taskId)
      if (!task) continue
      const shot = findShot(shotId)
      if (!shot) {
        if (task.status !== 'queued' && task.status !== 'running') tasks.delete(shotId)
        continue
      }
      switch (task.status) {
        case 'running':
          if (shot.status === 'queued') updateShot(shotId, (s) => ({ ...s, status: 'running' }))
          break
        case 'failed':
          updateShot(shotId, (s) => ({ ...s, status: 'failed', error: friendlyRelayError(task.error ?? ''), finishedAt: deps.now() }))
          tasks.delete(shotId)
          break
        case 'cancelled':
          updateShot(shotId, (s) => {
            const next: StudioShot = { ...s, status: 'cancelled', finishedAt: deps.now() }
            delete next.error
            return next
          })
          tasks.delete(shotId)
          break
        case 'succeeded':
          tasks.delete(shotId)
          break
        default:
          break
      }
    }
  }

  /** The generate action: checks, then up to `count` new shots queued. */
  async function generate(): Promise<void> {
    if (!core.canGenerate.value) return
    try {
      await deps.requireEmail()
      await deps.requireChannel()
    } catch (error) {
      state.generateError = errorText(error)
      return
    }
    const d = normalizeStudioDraft(copyDraft(state.draft), catalog.value)
    const asked = clampShotCount(d.count)
    const n = Math.max(0, Math.min(asked, MAX_IN_FLIGHT - core.running.value))
    if (n === 0) return
    const chosen = core.styles.value.find((s) => s.id === d.styleId)
    const final = composePrompt(d.prompt, chosen)
    const refs = d.mode === 'reference' ? d.refs : []
    const t = deps.now()
    const fresh: StudioShot[] = []
    for (let k = 0; k < n; k++) {
      fresh.push({
        id: newShotId(),
        status: 'queued',
        mode: d.mode,
        vendor: d.vendor,
        model: d.model,
        aspectRatio: d.aspectRatio,
        imageResolution: d.imageResolution,
        imageQuality: d.imageQuality,
        rawPrompt: d.prompt.trim(),
        finalPrompt: final,
        styleId: d.styleId,
        refPaths: refs.map((r) => r.path ?? '').filter((p) => p !== ''),
        createdAt: t + (n - 1 - k),
      })
    }
    state.shots = capShots([...fresh, ...state.shots])
    for (const shot of fresh) queueShot(shot, { ...d, prompt: final, refs })
    if (n < asked) deps.notifyError(`同时进行的任务快满了，这次只加了 ${n} 张`)
  }

  async function retry(id: string): Promise<void> {
    const shot = findShot(id)
    if (!shot || isActive(shot)) return
    const { refs } = await readBackRefs(core, shot.refPaths)
    const current = findShot(id)
    if (!current || isActive(current)) return
    const refPaths = refs.map((r) => r.path!)
    updateShot(id, (s) => {
      const next: StudioShot = { ...s, status: 'queued', refPaths }
      delete next.error
      delete next.path
      delete next.preview
      delete next.finishedAt
      return next
    })
    forgetBroken(id)
    const draft = normalizeStudioDraft(
      {
        prompt: current.finalPrompt,
        styleId: current.styleId,
        vendor: current.vendor,
        model: current.model,
        aspectRatio: current.aspectRatio,
        imageResolution: current.imageResolution,
        imageQuality: current.imageQuality,
        refs: current.mode === 'reference' ? refs : [],
        count: 1,
      },
      catalog.value,
    )
    queueShot(findShot(id)!, draft)
  }

  /** "重跑失败": every failed shot, one after the other. */
  async function retryFailed(): Promise<void> {
    const ids = state.shots.filter((s) => s.status === 'failed').map((s) => s.id)
    for (const id of ids) await retry(id)
  }

  function cancel(id: string): void {
    const taskId = tasks.get(id)
    if (taskId) deps.queue.cancel(taskId)
  }

  /** Removes shots with their pictures and history entries; files still used elsewhere stay. */
  async function remove(ids: readonly string[]): Promise<void> {
    const gone = new Set(ids)
    for (const id of gone) {
      const taskId = tasks.get(id)
      tasks.delete(id)
      if (taskId) deps.queue.cancel(taskId)
    }
    const removed = state.shots.filter((s) => gone.has(s.id))
    const remaining = state.shots.filter((s) => !gone.has(s.id))
    state.shots = remaining
    state.selected = state.selected.filter((id) => !gone.has(id))
    state.broken = state.broken.filter((id) => !gone.has(id))

    // A picture may also be a reference: of the draft ("作为参考图" takes the file itself), of the
    // stored studio-refs.json, or of another shot. Such a file stays.
    const inUse = new Set<string>()
    for (const s of remaining) {
      if (s.path) inUse.add(s.path)
      for (const p of s.refPaths) inUse.add(p)
    }
    for (const r of state.draft.refs) if (r.path) inUse.add(r.path)
    for (const p of storedReferencePaths()) inUse.add(p)
    const paths = new Set(removed.map((s) => s.path ?? '').filter((p) => p !== '' && !inUse.has(p)))
    for (const path of paths) await deleteAppDataFile(path).catch(() => {})

    await removeHistory(removed.map((s) => s.id)).catch(() => {})
  }

  return { followQueue, generate, retry, retryFailed, cancel, remove }
}
