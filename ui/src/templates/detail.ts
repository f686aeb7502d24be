// What the template detail computes: why a run is blocked, the result cards of
// a pack's jobs and their display fields, and storing pictures given as answers.

import { errorText, invokeCommand } from '../bridge'
import { findModel, type ModelCatalog, type PromptStyle } from '../catalog'
import { composePrompt } from '../prompt-styles'
import type { StudioShot } from '../studio/draft'
import { uniqueFileName } from './build'
import type { TemplateJob } from './jobs'
import { MAX_PENDING_JOBS } from './jobs'
import { prepareRun, type ModelChoice } from './runs'
import { TEMPLATE_INPUTS_DIR, type AnswerPicture, type TemplateAnswers, type TemplateInput, type TemplatePack } from './types'

export const MAX_BATCH_PICTURES = 20
export const MAX_LIST_PICTURES = 20

export function pictureLimit(input: TemplateInput, batch: boolean): number {
  return batch || input.list ? (batch ? MAX_BATCH_PICTURES : MAX_LIST_PICTURES) : 1
}

/** Copies typed into the number field: rounded, 1 for no number, within 1 and 4. */
export function normalizeCopies(value: unknown): number {
  const n = typeof value === 'number' ? value : Number(value)
  if (!Number.isFinite(n) || (typeof value === 'string' && value.trim() === '')) return 1
  return Math.min(4, Math.max(1, Math.round(n)))
}

export function emptyAnswers(inputs: TemplateInput[]): TemplateAnswers {
  return Object.fromEntries(inputs.map((i) => [i.id, i.type === 'text' ? '' : []]))
}

function picturesOf(answers: TemplateAnswers, id: string): AnswerPicture[] {
  const v = answers[id]
  return Array.isArray(v) ? (v as AnswerPicture[]).filter((p) => typeof p === 'object' && p !== null && !!p.path) : []
}

export function jobCount(answers: TemplateAnswers, batchInputId: string | null, copies: number): number {
  const batch = batchInputId ? picturesOf(answers, batchInputId).length : 0
  return (batch > 0 ? batch : 1) * normalizeCopies(copies)
}

export interface BlockArgs {
  runnable: boolean
  choices: ModelChoice[]
  inputs: TemplateInput[]
  answers: TemplateAnswers
  batchInputId: string | null
  copies: number
  inFlight: number
}

/** The first reason the run button is blocked, or "" when it is not. */
export function blockingReason(a: BlockArgs): string {
  if (!a.runnable) return '这个模板需要新版软件'
  if (a.choices.some((c) => c.status === 'missing')) return '没有可用的模型，先到「账号 › 我的模型」添加'
  for (const input of a.inputs) {
    if (input.required === false) continue
    if (input.type === 'text') {
      const v = a.answers[input.id]
      if (typeof v !== 'string' || v.trim() === '') return input.options && input.options.length > 0 ? `先选「${input.label}」` : `先填「${input.label}」`
    } else if (picturesOf(a.answers, input.id).length === 0) return `先加「${input.label}」`
  }
  const count = jobCount(a.answers, a.batchInputId, a.copies)
  if (count > MAX_PENDING_JOBS) return '一次最多 20 份，减少图片或份数'
  if (count + a.inFlight > MAX_PENDING_JOBS) return '前面还有任务在跑，稍等再加'
  return ''
}

/** What a result card shows of its job, as a studio shot shows it. */
export type DisplayFields = Pick<
  StudioShot,
  'vendor' | 'model' | 'aspectRatio' | 'imageResolution' | 'imageQuality' | 'rawPrompt' | 'finalPrompt' | 'styleId' | 'refPaths'
> & { mode: 'text' | 'reference' }

const BLANK: DisplayFields = { mode: 'text', vendor: '', model: '', aspectRatio: '1:1', imageResolution: '', imageQuality: '', rawPrompt: '', finalPrompt: '', styleId: '', refPaths: [] }

function s(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

export function displayFields(pack: TemplatePack, job: Pick<TemplateJob, 'answers' | 'extraPrompt' | 'models'>, styles: PromptStyle[], catalog: ModelCatalog): DisplayFields {
  let prepared
  try {
    prepared = prepareRun(pack, job.answers, job.extraPrompt, job.models, catalog)
  } catch {
    return { ...BLANK, refPaths: [] }
  }
  const styleOf = (id: string) => styles.find((x) => x.id === id) ?? pack.embeddedStyles.find((x) => x.id === id)
  if (prepared.draft) {
    const d = prepared.draft
    return {
      mode: d.mode === 'reference' ? 'reference' : 'text',
      vendor: d.vendor,
      model: d.model,
      aspectRatio: d.aspectRatio || '1:1',
      imageResolution: d.imageResolution,
      imageQuality: d.imageQuality,
      rawPrompt: d.prompt,
      finalPrompt: composePrompt(d.prompt, d.styleId ? styleOf(d.styleId) : undefined),
      styleId: d.styleId,
      refPaths: (d.refs ?? []).map((r) => r.path ?? '').filter((p) => p !== ''),
    }
  }
  if (prepared.doc) {
    const gen = prepared.doc.nodes.find((n) => n.type === 'ai.image')
    const text = prepared.doc.nodes.find((n) => n.type === 'input.text')
    const image = prepared.doc.nodes.find((n) => n.type === 'input.image')
    const refs = Array.isArray(image?.config.files) ? (image!.config.files as { path?: string }[]).map((f) => s(f.path)).filter((p) => p) : []
    const prompt = s(text?.config.value)
    return {
      mode: refs.length > 0 ? 'reference' : 'text',
      vendor: s(gen?.config.vendor),
      model: s(gen?.config.model),
      aspectRatio: s(gen?.config.aspectRatio) || '1:1',
      imageResolution: s(gen?.config.imageResolution),
      imageQuality: s(gen?.config.imageQuality),
      rawPrompt: prompt,
      finalPrompt: prompt,
      styleId: '',
      refPaths: refs,
    }
  }
  const row = prepared.rows[0]
  if (!row) return { ...BLANK, refPaths: [] }
  const cell = row.cells.find((c) => c.moduleKey === 'ai-image-generation') ?? row.cells.find((c) => c.moduleType === 'ai')
  const raw = row.cells
    .filter((c) => c.moduleKey === 'text-input-single' || c.moduleKey === 'text-input-multi')
    .flatMap((c) => c.inputData.map((v) => v.trim()).filter((v) => v !== ''))
    .join('\n')
  const refs = row.cells
    .filter((c) => c.moduleKey.startsWith('image-upload') || c.moduleKey.startsWith('image-input'))
    .flatMap((c) => c.mediaFiles.map((f) => f.path ?? '').filter((p) => p !== ''))
  return {
    mode: refs.length > 0 ? 'reference' : 'text',
    vendor: cell?.vendor ?? '',
    model: cell?.model ?? '',
    aspectRatio: cell?.aspectRatio || '1:1',
    imageResolution: cell?.imageResolution ?? '',
    imageQuality: cell?.imageQuality ?? '',
    rawPrompt: raw,
    finalPrompt: composePrompt(raw, cell?.styleId ? styleOf(cell.styleId) : undefined),
    styleId: cell?.styleId ?? '',
    refPaths: refs,
  }
}

export interface ResultCard {
  id: string
  jobId: string
  status: TemplateJob['status']
  path?: string
  error?: string
  createdAt: number
}

export function resultCards(jobs: TemplateJob[]): ResultCard[] {
  return jobs.flatMap((job) => {
    if (job.status === 'succeeded' && job.images.length > 0) {
      return job.images.map((img, i) => ({ id: `${job.id}-${i}`, jobId: job.id, status: job.status, path: img.path, createdAt: job.createdAt }))
    }
    const card: ResultCard = { id: `${job.id}-0`, jobId: job.id, status: job.status, createdAt: job.createdAt }
    if (job.error) card.error = job.error
    return [card]
  })
}

/** A ratio written width:height as a CSS aspect ratio; 1 / 1 when malformed. */
export function cssRatio(ratio: string): string {
  const m = /^(\d+(?:\.\d+)?):(\d+(?:\.\d+)?)$/.exec(ratio.trim())
  return m && Number(m[1]) > 0 && Number(m[2]) > 0 ? `${m[1]} / ${m[2]}` : '1 / 1'
}

export function modelDisplayName(catalog: ModelCatalog, vendor: string, model: string, mode: 'image' | 'text' = 'image'): string {
  const entry = findModel(catalog, vendor, mode, model)
  return entry ? entry.alias || entry.label || entry.id : model
}

/** "年-月-日 时:分", two digits each but the year. */
export function fullTime(ms: number): string {
  const d = new Date(ms)
  const p = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`
}

/**
 * Stores a picture given as an answer in template-inputs. Each gets a name of its
 * own (pasted pictures all arrive as "image.png"), so a later picture never
 * replaces one that an answer or a queued job still uses.
 */
export async function storeAnswerPicture(file: { name: string; type: string }, dataUrl: string): Promise<AnswerPicture> {
  const m = /^data:([^;,]*);base64,(.*)$/s.exec(dataUrl)
  if (!m) throw new Error('读图失败')
  const name = file.name || 'image.png'
  const path = await invokeCommand<string>('save_local_file', {
    suggestedName: uniqueFileName(name),
    contentsBase64: m[2],
    subdirectory: TEMPLATE_INPUTS_DIR,
  })
  return { path, name, mimeType: file.type || m[1] || 'image/png' }
}

export function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(String(reader.result ?? ''))
    reader.onerror = () => reject(new Error('读图失败'))
    reader.readAsDataURL(file)
  })
}

/** Adds picked or pasted image files to an answer; failures are reported, the others still added. */
export async function addPictureFiles(files: File[], report: (text: string) => void): Promise<AnswerPicture[]> {
  const out: AnswerPicture[] = []
  for (const file of files.filter((f) => f.type.startsWith('image/'))) {
    try {
      out.push(await storeAnswerPicture(file, await readAsDataUrl(file)))
    } catch (error) {
      report(errorText(error) || '图片保存失败')
    }
  }
  return out
}

export async function copyDraggedPicture(path: string, name: string, mimeType: string): Promise<AnswerPicture> {
  const copy = await invokeCommand<{ path: string; name: string }>('copy_into_app_data', {
    src: path,
    subdirectory: TEMPLATE_INPUTS_DIR,
    maxBytes: 20 * 1024 * 1024,
  })
  return { path: copy.path, name: name || copy.name, mimeType: mimeType || 'image/png' }
}
