// Template jobs: each press of the run button makes a batch; at most 3 jobs run
// at once and at most 20 are queued or running. Jobs live in memory only.

import { reactive } from 'vue'
import type { GraphRun, NodeRunState } from '../canvas'
import { nodeDefinition } from '../canvas'
import { errorText } from '../bridge'
import { showError } from '../widgets/toast'
import {
  CANCELLED_TEXT,
  NOT_RUNNABLE_TEXT,
  canvasResults,
  startTemplateRun,
  type ModelMap,
  type RunResults,
  type TemplateRunContext,
  type TemplateRunHandle,
} from './runs'
import type { TemplateAnswers, TemplatePack } from './types'

export const MAX_RUNNING_JOBS = 3
export const MAX_PENDING_JOBS = 20

export type JobStatus = 'queued' | 'running' | 'succeeded' | 'failed' | 'cancelled'

export interface TemplateJob {
  id: string
  packId: string
  batchId: string
  index: number
  status: JobStatus
  answers: TemplateAnswers
  extraPrompt: string
  models: ModelMap
  images: RunResults['images']
  texts: RunResults['texts']
  error: string
  progress: string
  createdAt: number
}

export interface JobStoreDeps {
  start: typeof startTemplateRun
  notify: (text: string) => void
  now: () => number
}

function deepCopy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T
}

export function createJobStore(deps: JobStoreDeps = { start: startTemplateRun, notify: showError, now: Date.now }) {
  const state = reactive({ jobs: [] as TemplateJob[] })
  const packs = new Map<string, TemplatePack>()
  const handles = new Map<string, TemplateRunHandle>()
  const notified = new Set<string>()
  let context: TemplateRunContext | null = null
  let counter = 0

  const find = (id: string) => state.jobs.find((j) => j.id === id)

  function drop(job: TemplateJob): void {
    packs.delete(job.id)
    handles.delete(job.id)
  }

  function fail(job: TemplateJob, text: string): void {
    job.progress = ''
    if (text === CANCELLED_TEXT) {
      job.status = 'cancelled'
      job.error = ''
      return
    }
    job.status = 'failed'
    job.error = text
    if (!notified.has(job.batchId)) {
      notified.add(job.batchId)
      deps.notify(text || '失败')
    }
  }

  function finishFromRecord(job: TemplateJob, pack: TemplatePack, record: GraphRun): void {
    if (pack.workflow.kind === 'canvas') {
      const results = canvasResults(pack.workflow.doc, record)
      job.images = results.images
      job.texts = results.texts
    }
    job.progress = ''
    if (record.status === 'cancelled') job.status = 'cancelled'
    else if (record.status === 'failed') {
      const graph = pack.workflow.kind === 'canvas' ? pack.workflow.doc : undefined
      const node = graph?.nodes.find((n) => record.nodes[n.id]?.status === 'failed')
      const error = node ? (record.nodes[node.id]?.error ?? '') : ''
      const name = node ? node.title?.trim() || nodeDefinition(node.type)?.label || node.type : ''
      fail(job, name ? `「${name}」失败：${error}` : error)
    } else job.status = 'succeeded'
  }

  function run(job: TemplateJob): void {
    const pack = packs.get(job.id)
    job.status = 'running'
    const done = () => {
      drop(job)
      pump()
    }
    if (!pack || !context) {
      fail(job, NOT_RUNNABLE_TEXT)
      done()
      return
    }
    let handle: TemplateRunHandle
    try {
      handle = deps.start(pack, job.answers, context, {
        onNode: (_id: string, patch: Partial<NodeRunState>) => {
          if (patch.progress) job.progress = patch.progress
        },
        onProgress: (text: string) => {
          job.progress = text
        },
        onFinish: (record: GraphRun) => finishFromRecord(job, pack, record),
      }, job.extraPrompt, job.models)
    } catch (error) {
      fail(job, errorText(error))
      done()
      return
    }
    handles.set(job.id, handle)
    const canvas = pack.workflow.kind === 'canvas'
    handle.promise.then(
      (value) => {
        if (!canvas) {
          const results = value as RunResults
          job.images = results.images ?? []
          job.texts = results.texts ?? []
          job.progress = ''
          job.status = 'succeeded'
        } else if (job.status === 'running') {
          job.progress = ''
          job.status = 'succeeded'
        }
        done()
      },
      (error) => {
        if (job.status === 'running') fail(job, errorText(error))
        done()
      },
    )
  }

  function pump(): void {
    while (state.jobs.filter((j) => j.status === 'running').length < MAX_RUNNING_JOBS) {
      const next = state.jobs
        .filter((j) => j.status === 'queued')
        .sort((a, b) => a.createdAt - b.createdAt || a.index - b.index)[0]
      if (!next) return
      run(next)
    }
  }

  return {
    state,
    get jobs(): TemplateJob[] {
      return state.jobs
    },
    jobsOf(packId: string): TemplateJob[] {
      return state.jobs.filter((j) => j.packId === packId).sort((a, b) => b.createdAt - a.createdAt || a.index - b.index)
    },
    get inFlight(): number {
      return state.jobs.filter((j) => j.status === 'queued' || j.status === 'running').length
    },
    enqueue(pack: TemplatePack, sets: TemplateAnswers[], ctx: TemplateRunContext, extraPrompt: string, models: ModelMap): string[] {
      context = ctx
      const now = deps.now()
      counter += 1
      const batchId = `b-${now.toString(36)}-${counter.toString(36)}`
      const copy = deepCopy(pack)
      const ids = sets.map((answers, index) => {
        const id = `job-${batchId}-${index}`
        state.jobs.push({
          id,
          packId: pack.id,
          batchId,
          index,
          status: 'queued',
          answers: deepCopy(answers),
          extraPrompt,
          models: { ...models },
          images: [],
          texts: [],
          error: '',
          progress: '',
          createdAt: now,
        })
        packs.set(id, copy)
        return id
      })
      pump()
      return ids
    },
    cancel(id: string): void {
      const job = find(id)
      if (!job) return
      if (job.status === 'queued') {
        job.status = 'cancelled'
        packs.delete(id)
      } else if (job.status === 'running') handles.get(id)?.cancel()
    },
    cancelPack(packId: string): void {
      for (const job of state.jobs.filter((j) => j.packId === packId)) this.cancel(job.id)
    },
    clearPack(packId: string): void {
      state.jobs = state.jobs.filter((j) => j.packId !== packId || j.status === 'queued' || j.status === 'running')
    },
  }
}

export type TemplateJobStore = ReturnType<typeof createJobStore>

/** The one job store of the program. */
export const templateJobs = createJobStore()
