// The images-API family: OpenAI-style generations and edits, Qwen, Wan and
// Doubao, all through the user's relay.

import { doubaoImageSize, gptImageSize, qwenImageSize, wanImageSize } from '../image-params/sizes'
import { RelayHttpError } from '../relay-client/errors'
import { relayJson, type RelayFormBody } from '../relay-client/relay'
import { imageFromResponse, referenceFormFiles, toDataUrl } from './shared'
import type { Adapter, ImageRequest, ImageResult, RefImage } from './types'

export const GENERATIONS_PATH = '/images/generations'
export const EDITS_PATH = '/images/edits'

type Json = Record<string, unknown>

function refsOf(request: ImageRequest): RefImage[] {
  return request.referenceImages ?? []
}

function aspect(request: ImageRequest): string {
  return request.aspectRatio || '1:1'
}

function resolution(request: ImageRequest): string {
  return request.imageResolution || '2K'
}

/** "image" of a JSON body: one data URL, or a list of them for two or more. */
function withImages(body: Json, refs: RefImage[]): Json {
  if (refs.length === 1) body.image = toDataUrl(refs[0]!)
  else if (refs.length > 1) body.image = refs.map(toDataUrl)
  return body
}

function formOf(body: Json, refs: RefImage[]): RelayFormBody {
  const fields: Record<string, string> = {}
  for (const [key, value] of Object.entries(body)) fields[key] = String(value)
  return { fields, files: referenceFormFiles(refs) }
}

export function buildOpenAIImageBody(request: ImageRequest): Json {
  const body: Json = {
    model: request.model,
    prompt: request.prompt,
    n: 1,
    size: request.size || gptImageSize(aspect(request), resolution(request), request.model),
    background: 'opaque',
    moderation: 'low',
  }
  if (request.imageQuality && request.imageQuality !== 'auto') body.quality = request.imageQuality
  return body
}

export function buildQwenImageBody(request: ImageRequest): Json {
  return withImages(
    {
      model: request.model,
      prompt: request.prompt,
      n: 1,
      size: qwenImageSize(aspect(request), resolution(request)),
      watermark: false,
      prompt_extend: true,
    },
    refsOf(request),
  )
}

export function buildWanImageBody(request: ImageRequest): Json {
  const refs = refsOf(request)
  return withImages(
    {
      model: request.model,
      prompt: request.prompt,
      n: 1,
      size: wanImageSize(aspect(request), resolution(request), refs.length > 0),
      watermark: false,
    },
    refs,
  )
}

export function buildDoubaoImageBody(request: ImageRequest): Json {
  return withImages(
    {
      model: request.model,
      prompt: request.prompt,
      n: 1,
      size: doubaoImageSize(aspect(request), resolution(request)),
      watermark: false,
    },
    refsOf(request),
  )
}

async function openAIImage(request: ImageRequest): Promise<ImageResult> {
  const body = buildOpenAIImageBody(request)
  const refs = refsOf(request)
  const answer =
    refs.length === 0
      ? await relayJson({ path: GENERATIONS_PATH, body })
      : await relayJson({ path: EDITS_PATH, form: formOf(body, refs) })
  return imageFromResponse(answer, '出图接口未返回图片')
}

async function qwenImage(request: ImageRequest): Promise<ImageResult> {
  return imageFromResponse(await relayJson({ path: GENERATIONS_PATH, body: buildQwenImageBody(request) }), '通义出图未返回图片')
}

async function wanImage(request: ImageRequest): Promise<ImageResult> {
  return imageFromResponse(await relayJson({ path: GENERATIONS_PATH, body: buildWanImageBody(request) }), '万相出图未返回图片')
}

/** A 4xx complaint about the images or the path: the relay wants the edits endpoint instead. */
export function wantsDoubaoEdit(error: unknown): boolean {
  if (!(error instanceof RelayHttpError) || error.status < 400 || error.status > 499) return false
  const text = error.message.toLowerCase()
  return /\bimage\b/.test(text) || text.includes('/images/') || text.includes('path')
}

async function doubaoImage(request: ImageRequest): Promise<ImageResult> {
  const body = buildDoubaoImageBody(request)
  const refs = refsOf(request)
  let answer: unknown
  try {
    answer = await relayJson({ path: GENERATIONS_PATH, body })
  } catch (error) {
    if (refs.length === 0 || !wantsDoubaoEdit(error)) throw error
    const fields = { model: request.model, prompt: request.prompt, n: '1', size: String(body.size), watermark: 'false' }
    answer = await relayJson({ path: EDITS_PATH, form: { fields, files: referenceFormFiles(refs) } })
  }
  return imageFromResponse(answer, '豆包出图未返回图片')
}

export const openAIImageAdapter: Adapter = { kind: 'openai-image', generateImage: openAIImage }
export const qwenImageAdapter: Adapter = { kind: 'qwen-image', generateImage: qwenImage }
export const wanImageAdapter: Adapter = { kind: 'wan27', generateImage: wanImage }
export const doubaoImageAdapter: Adapter = { kind: 'doubao', generateImage: doubaoImage }
