// Kling's omni-image task API: create a task, then ask for it until the image is there.

import { klingAspect, klingResolution } from '../image-params/sizes'
import { relayStatusOf } from '../relay-client/errors'
import { relayJson } from '../relay-client/relay'
import { abortError, findImageInResponse, imageFromResponse, stripDataUrl } from './shared'
import type { Adapter, ImageOptions, ImageRequest, ImageResult } from './types'

export const KLING_DEFAULT_PATH = '/kling/v1/images/omni-image'
export const KLING_DEFAULT_MODEL = 'kling-v3-omni'
export const KLING_MAX_POLLS = 60
export const KLING_TASK_FAILED = '可灵任务失败'
const FAILED_STATES = new Set(['failed', 'failure', 'error', 'canceled', 'cancelled'])

type Json = Record<string, unknown>

function isRecord(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** The wait before poll n (1-based). */
export function klingPollDelayMs(poll: number): number {
  if (poll === 1) return 800
  return poll <= 6 ? 2000 : 3000
}

export function buildKlingBody(request: ImageRequest): Json {
  const body: Json = {
    model_name: request.requestModel || KLING_DEFAULT_MODEL,
    prompt: request.prompt,
    n: 1,
    aspect_ratio: klingAspect(request.aspectRatio || '1:1'),
    resolution: klingResolution(request.imageResolution || '1K'),
    callback_url: '',
  }
  const refs = request.referenceImages ?? []
  if (refs.length > 0) body.image_list = refs.map((r) => ({ image: stripDataUrl(r.b64) }))
  return body
}

function firstText(...values: unknown[]): string {
  for (const value of values) {
    const text = typeof value === 'string' ? value.trim() : typeof value === 'number' ? String(value) : ''
    if (text !== '') return text
  }
  return ''
}

export function klingTaskId(answer: unknown): string {
  const a = isRecord(answer) ? answer : {}
  const data = isRecord(a.data) ? a.data : {}
  return firstText(data.task_id, a.task_id, data.id, a.id)
}

export function klingTaskState(answer: unknown): string {
  const a = isRecord(answer) ? answer : {}
  const data = isRecord(a.data) ? a.data : {}
  return firstText(data.task_status, a.task_status, data.status, a.status).toLowerCase()
}

function wait(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (signal?.aborted) return resolve()
    const timer = setTimeout(done, ms)
    function done() {
      clearTimeout(timer)
      signal?.removeEventListener('abort', done)
      resolve()
    }
    signal?.addEventListener('abort', done, { once: true })
  })
}

function checkSignal(signal?: AbortSignal): void {
  if (signal?.aborted) throw abortError()
}

/** Whether a failed poll ends the task: a client error other than 404 and 429. */
function pollFailureIsFinal(error: unknown): boolean {
  if (error instanceof Error && (error.message === KLING_TASK_FAILED || error.name === 'AbortError')) return true
  // The relay's error carries the status; a wrapped text names it in parentheses.
  let status = relayStatusOf(error)
  if (status === undefined) {
    const match = /\((\d{3})\)/.exec(error instanceof Error ? error.message : String(error))
    status = match ? Number(match[1]) : undefined
  }
  return status !== undefined && status >= 400 && status <= 499 && status !== 404 && status !== 429
}

async function generateImage(request: ImageRequest, options: ImageOptions = {}): Promise<ImageResult> {
  const { signal } = options
  checkSignal(signal)
  const path = request.apiPath || KLING_DEFAULT_PATH
  const created = await relayJson({ path, body: buildKlingBody(request) })
  const taskId = klingTaskId(created)
  if (taskId === '') throw new Error('可灵未返回任务 ID')

  for (let poll = 1; poll <= KLING_MAX_POLLS; poll++) {
    checkSignal(signal)
    await wait(klingPollDelayMs(poll), signal)
    checkSignal(signal)
    let answer: unknown
    try {
      answer = await relayJson({ method: 'GET', path: `${path}/${encodeURIComponent(taskId)}` })
    } catch (error) {
      if (pollFailureIsFinal(error)) throw error
      continue
    }
    if (findImageInResponse(answer)) return imageFromResponse(answer, KLING_TASK_FAILED)
    if (FAILED_STATES.has(klingTaskState(answer))) throw new Error(KLING_TASK_FAILED)
  }
  throw new Error('可灵任务超时，未返回图片')
}

export const klingAdapter: Adapter = { kind: 'kling', generateImage }
