// Running a template pack: the models it needs against the user's catalog, a
// filled copy of the frozen work, and the run by the engine of its kind. Kept whole: one run from
// the catalog check to the engine.

import { invokeCommand } from '../bridge'
import { findModel, type ModelCatalog, type ModelEntry, type PromptStyle } from '../catalog'
import { nodeDefinition, runGraph, type Graph, type GraphRun, type NodeContext, type NodeRunState, type WebhookView } from '../canvas'
import { runGridRow, type GridCell, type GridRow } from '../grid'
import { fitImageChoice, imageParamsFor } from '../image-params'
import { mergeStyles, composePrompt } from '../prompt-styles'
import { taskQueue, requireRelayChannel, type TaskQueue } from '../relay-client'
import { generateStudioImage } from '../studio/generate'
import type { StudioDraft } from '../studio/draft'
import { mimeTypeFromPath } from '../studio/paths'
import { saveGeneratedImage } from '../generation/images'
import { newHistoryId, type HistoryEntry } from '../history/client'
import { APP_VERSION, type AnswerPicture, type ModelPick, type TemplateAnswers, type TemplateInput, type TemplatePack } from './types'

export const CANCELLED_TEXT = '已取消'
export const NOT_RUNNABLE_TEXT = '这个模板还不能在本机跑'
export const EMAIL_MISSING_TEXT = '请先到「账号」验证邮箱'

// ---------------------------------------------------------------------------------------------
// Versions and node types

function versionParts(text: string): number[] {
  return text.split('.').map((p) => {
    const n = Number(p)
    return p.trim() !== '' && Number.isFinite(n) ? n : 0
  })
}

/** True when `version` is empty or not newer than this program. */
export function versionSupported(version: string, app: string = APP_VERSION): boolean {
  if (!version || version.trim() === '') return true
  const a = versionParts(app)
  const b = versionParts(version)
  for (let i = 0; i < Math.max(a.length, b.length); i += 1) {
    const x = a[i] ?? 0
    const y = b[i] ?? 0
    if (x !== y) return x > y
  }
  return true
}

export function packRunnable(pack: TemplatePack): boolean {
  const engine = pack.engine ?? { nodeTypes: [], minApp: '' }
  if (!versionSupported(typeof engine.minApp === 'string' ? engine.minApp : '')) return false
  return (engine.nodeTypes ?? []).every((t) => !t || nodeDefinition(t) !== undefined)
}

// ---------------------------------------------------------------------------------------------
// Models

export interface ModelRequirement {
  key: string
  label: string
  mode: 'image' | 'text'
  vendor: string
  model: string
  needsRefs: boolean
}

export interface ModelChoice extends ModelRequirement {
  status: 'ok' | 'override' | 'swapped' | 'missing'
  use?: ModelPick
}

export type ModelMap = Record<string, ModelPick>

function str(value: unknown): string {
  return typeof value === 'string' ? value : ''
}

function isImageSourceCell(cells: GridCell[], index: number): boolean {
  return cells.some((c) => c.cellIndex === index && c.moduleKey.startsWith('image-'))
}

export function modelRequirements(pack: TemplatePack): ModelRequirement[] {
  const wf = pack.workflow
  if (wf.kind === 'canvas') {
    const graph = wf.doc
    return graph.nodes.flatMap((node) => {
      if (node.type !== 'ai.image' && node.type !== 'ai.text') return []
      const vendor = str(node.config.vendor).trim()
      const model = str(node.config.model).trim()
      if (!vendor || !model) return []
      const mode = node.type === 'ai.image' ? 'image' : 'text'
      const label = node.title?.trim() || nodeDefinition(node.type)?.label || (mode === 'image' ? '生图' : '生文')
      const needsRefs = mode === 'image' && graph.edges.some((e) => e.to.node === node.id && e.to.port === 'refs')
      return [{ key: `node:${node.id}`, label, mode, vendor, model, needsRefs }]
    })
  }
  if (wf.kind === 'grid') {
    const row = wf.row
    return row.cells.flatMap((cell) => {
      if (cell.moduleType !== 'ai' || !cell.vendor.trim() || !cell.model.trim()) return []
      const mode = cell.moduleKey === 'ai-text-generation' ? 'text' : 'image'
      return [{
        key: `cell:${row.id}:${cell.cellIndex}`,
        label: `${row.name || '未命名'} · ${cell.moduleName}`,
        mode,
        vendor: cell.vendor.trim(),
        model: cell.model.trim(),
        needsRefs: mode === 'image' && cell.inputSources.some((i) => isImageSourceCell(row.cells, i)),
      }]
    })
  }
  const draft = wf.draft
  if (!draft.vendor?.trim() || !draft.model?.trim()) return []
  const needsRefs = (draft.refs ?? []).length > 0 || pack.inputs.some((i) => i.bind.target === 'studio' && i.bind.field === 'refs')
  return [{ key: 'studio', label: '生图', mode: 'image', vendor: draft.vendor.trim(), model: draft.model.trim(), needsRefs }]
}

export function modelSuits(entry: ModelEntry | undefined, req: Pick<ModelRequirement, 'mode' | 'needsRefs'>): boolean {
  if (!entry) return false
  if (req.mode === 'text') return entry.mode === 'text'
  if (entry.mode !== 'image') return false
  const refs = imageParamsFor(entry).refs
  return req.needsRefs ? refs !== 'none' : refs !== 'required'
}

function vendorsInOrder(catalog: ModelCatalog): string[] {
  const seen: string[] = []
  for (const m of catalog.models) if (!seen.includes(m.vendor)) seen.push(m.vendor)
  return seen
}

export function resolveModels(pack: TemplatePack, catalog: ModelCatalog, overrides: Record<string, ModelPick> = {}): ModelChoice[] {
  return modelRequirements(pack).map((req) => {
    const override = overrides[req.key]
    if (override && modelSuits(findModel(catalog, override.vendor, req.mode, override.model), req)) {
      return { ...req, status: 'override', use: { vendor: override.vendor, model: override.model } }
    }
    if (modelSuits(findModel(catalog, req.vendor, req.mode, req.model), req)) {
      return { ...req, status: 'ok', use: { vendor: req.vendor, model: req.model } }
    }
    const vendors = [req.vendor, ...vendorsInOrder(catalog).filter((v) => v !== req.vendor)]
    for (const vendor of vendors) {
      const found = catalog.models.find((m) => m.vendor === vendor && m.mode === req.mode && modelSuits(m, req))
      if (found) return { ...req, status: 'swapped', use: { vendor: found.vendor, model: found.id } }
    }
    return { ...req, status: 'missing' }
  })
}

export function modelMapOf(choices: ModelChoice[]): ModelMap {
  const map: ModelMap = {}
  for (const c of choices) if (c.use) map[c.key] = { ...c.use }
  return map
}

// ---------------------------------------------------------------------------------------------
// Preparing a filled copy

export interface PreparedRun {
  doc?: Graph
  rows: GridRow[]
  draft?: StudioDraft
}

function isPicture(value: unknown): value is AnswerPicture {
  return typeof value === 'object' && value !== null && typeof (value as AnswerPicture).path === 'string' && (value as AnswerPicture).path !== ''
}

function textValues(input: TemplateInput, answer: TemplateAnswers[string] | undefined): string[] {
  if (Array.isArray(answer)) {
    return answer.filter((v): v is string => typeof v === 'string').map((v) => v.trim()).filter((v) => v !== '')
  }
  const text = typeof answer === 'string' ? answer : ''
  if (input.list) return text.split(/\r?\n/).map((v) => v.trim()).filter((v) => v !== '')
  return text.trim() === '' ? [] : [text]
}

function pictureValues(input: TemplateInput, answer: TemplateAnswers[string] | undefined): AnswerPicture[] {
  const pictures = Array.isArray(answer) ? (answer as unknown[]).filter(isPicture) : []
  return input.list ? pictures : pictures.slice(0, 1)
}

function joinExtra(text: string, extra: string): string {
  const t = text.trim()
  return t === '' ? extra : `${t}\n${extra}`
}

function deepCopy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T
}

export function prepareRun(
  pack: TemplatePack,
  answers: TemplateAnswers,
  extraPrompt: string,
  models: ModelMap,
  catalog: ModelCatalog,
): PreparedRun {
  const wf = pack.workflow
  const prepared: PreparedRun = { rows: [] }
  if (wf.kind === 'canvas') {
    prepared.doc = deepCopy(wf.doc)
    prepared.rows = deepCopy(pack.embeddedRows ?? [])
  } else if (wf.kind === 'grid') {
    prepared.rows = [deepCopy(wf.row)]
  } else {
    prepared.draft = deepCopy(wf.draft)
  }
  const findCell = (rowId: string, cellIndex: number) =>
    prepared.rows.find((r) => r.id === rowId)?.cells.find((c) => c.cellIndex === cellIndex)

  for (const input of pack.inputs) {
    const answer = answers[input.id]
    const required = input.required !== false
    const bind = input.bind
    if (input.type === 'text') {
      const values = textValues(input, answer)
      if (required && values.length === 0) throw new Error(`「${input.label}」还没填`)
      const joined = input.list ? values.join('\n') : (values[0] ?? '')
      if (bind.target === 'node') {
        const node = prepared.doc?.nodes.find((n) => n.id === bind.nodeId)
        if (node) node.config = { ...node.config, value: joined }
      } else if (bind.target === 'row-cell') {
        const cell = findCell(bind.rowId, bind.cellIndex)
        if (cell) cell.inputData = [...values]
      } else if (bind.field === 'prompt' && prepared.draft) {
        prepared.draft.prompt = joined
      }
    } else {
      const pictures = pictureValues(input, answer)
      if (required && pictures.length === 0) throw new Error(`「${input.label}」还没填`)
      if (bind.target === 'node') {
        const node = prepared.doc?.nodes.find((n) => n.id === bind.nodeId)
        if (node) node.config = { ...node.config, files: pictures.map((p) => ({ name: p.name, path: p.path, mimeType: p.mimeType })) }
      } else if (bind.target === 'row-cell') {
        const cell = findCell(bind.rowId, bind.cellIndex)
        if (cell) cell.mediaFiles = pictures.map((p) => ({ name: p.name, dataUrl: '', path: p.path, mimeType: p.mimeType }))
      } else if (bind.field === 'refs' && prepared.draft) {
        prepared.draft.refs = pictures.map((p) => ({ name: p.name, dataUrl: '', path: p.path, mimeType: p.mimeType }))
      }
    }
  }

  const extra = extraPrompt.trim()
  if (extra !== '') {
    if (prepared.draft) prepared.draft.prompt = joinExtra(prepared.draft.prompt ?? '', extra)
    else {
      const textNode = prepared.doc?.nodes.find((n) => n.type === 'input.text')
      if (textNode) textNode.config = { ...textNode.config, value: joinExtra(str(textNode.config.value), extra) }
      else {
        const cell = prepared.rows[0]?.cells.find((c) => c.moduleKey === 'text-input-single' || c.moduleKey === 'text-input-multi')
        if (cell) cell.inputData = [joinExtra(cell.inputData.filter((v) => v.trim() !== '').join('\n'), extra)]
      }
    }
  }

  const fit = <T extends { aspectRatio?: string; imageResolution?: string; imageQuality?: string }>(target: T, entry: ModelEntry | undefined, hasRefs: boolean) => {
    if (!entry) return
    const fitted = fitImageChoice({ aspectRatio: target.aspectRatio, imageResolution: target.imageResolution, imageQuality: target.imageQuality }, imageParamsFor(entry, { hasRefs }))
    target.aspectRatio = fitted.aspectRatio
    target.imageResolution = fitted.imageResolution
    target.imageQuality = fitted.imageQuality
  }
  const draft = prepared.draft
  const studioPick = models.studio
  if (draft && studioPick) {
    const changed = draft.vendor !== studioPick.vendor || draft.model !== studioPick.model
    draft.vendor = studioPick.vendor
    draft.model = studioPick.model
    if (changed) fit(draft, findModel(catalog, draft.vendor, 'image', draft.model), (draft.refs ?? []).length > 0)
  }
  for (const node of prepared.doc?.nodes ?? []) {
    if (node.type !== 'ai.image' && node.type !== 'ai.text') continue
    const pick = models[`node:${node.id}`]
    if (!pick) continue
    const changed = node.config.vendor !== pick.vendor || node.config.model !== pick.model
    const config = { ...node.config, vendor: pick.vendor, model: pick.model } as Record<string, unknown> & { aspectRatio?: string }
    if (changed && node.type === 'ai.image') {
      const hasRefs = prepared.doc!.edges.some((e) => e.to.node === node.id && e.to.port === 'refs')
      fit(config as { aspectRatio?: string }, findModel(catalog, pick.vendor, 'image', pick.model), hasRefs)
    }
    node.config = config
  }
  for (const row of prepared.rows) {
    for (const cell of row.cells) {
      if (cell.moduleType !== 'ai') continue
      const pick = models[`cell:${row.id}:${cell.cellIndex}`]
      if (!pick) continue
      const changed = cell.vendor !== pick.vendor || cell.model !== pick.model
      cell.vendor = pick.vendor
      cell.model = pick.model
      if (changed && cell.moduleKey !== 'ai-text-generation') {
        const hasRefs = cell.inputSources.some((i) => isImageSourceCell(row.cells, i)) || cell.mediaFiles.length > 0
        fit(cell, findModel(catalog, pick.vendor, 'image', pick.model), hasRefs)
      }
    }
  }
  return prepared
}

// ---------------------------------------------------------------------------------------------
// Batches

/** One answer set per picture of the batch input (when it holds pictures), each repeated `copies` times. */
export function expandBatch(answers: TemplateAnswers, batchInputId: string | null | undefined, copies: unknown): TemplateAnswers[] {
  const n = typeof copies === 'number' && Number.isFinite(copies) ? Math.min(4, Math.max(1, Math.round(copies))) : 1
  const batch = batchInputId ? answers[batchInputId] : undefined
  const pictures = Array.isArray(batch) ? (batch as unknown[]).filter(isPicture) : []
  const sets: TemplateAnswers[] =
    batchInputId && pictures.length > 0 ? pictures.map((p) => ({ ...answers, [batchInputId]: [p] })) : [{ ...answers }]
  return sets.flatMap((set) => Array.from({ length: n }, () => set))
}

// ---------------------------------------------------------------------------------------------
// Starting a run

export interface TemplateRunContext {
  catalog: ModelCatalog
  styles: PromptStyle[]
  webhooks: WebhookView[]
}

export interface RunResults {
  images: { kind: 'image'; path: string; mimeType: string }[]
  texts: { kind: 'text'; value: string }[]
}

export interface TemplateRunCallbacks {
  onNode?: (nodeId: string, state: Partial<NodeRunState>) => void
  onEdgeActive?: (edgeId: string, active: boolean) => void
  onFinish?: (record: GraphRun) => void
  onProgress?: (text: string) => void
}

export interface TemplateRunHandle {
  id?: string
  cancel: () => void
  resolve?: (nodeId: string, decision: 'approve' | 'reject') => void
  promise: Promise<GraphRun | RunResults>
}

/** What a run reaches outside itself; tests give their own. */
export interface TemplateRunDeps {
  queue: Pick<TaskQueue, 'enqueue' | 'cancel' | 'subscribe' | 'get'>
  runGraph: typeof runGraph
  runGridRow: typeof runGridRow
  generateStudioImage: typeof generateStudioImage
  savePicture: typeof saveGeneratedImage
  appendHistory: (entry: HistoryEntry) => Promise<void>
  accountEmail: () => Promise<string>
  requireChannel: () => Promise<void>
}

export const defaultRunDeps: TemplateRunDeps = {
  queue: taskQueue,
  runGraph,
  runGridRow,
  generateStudioImage,
  savePicture: saveGeneratedImage,
  appendHistory: async (entry) => {
    await invokeCommand('append_history', { entry })
  },
  accountEmail: async () => (await invokeCommand<{ email?: string }>('account_get'))?.email ?? '',
  requireChannel: requireRelayChannel,
}

/** The pack's styles, each replaced by the context's style of the same id, then the context's others. */
export function runStyles(pack: TemplatePack, styles: PromptStyle[]): PromptStyle[] {
  return mergeStyles(pack.embeddedStyles ?? [], styles)
}

/** The results of a canvas run: the outputs of end nodes and preview nodes, in node order. */
export function canvasResults(graph: Graph, record: GraphRun): RunResults {
  const results: RunResults = { images: [], texts: [] }
  for (const node of graph.nodes) {
    const isEnd = !graph.edges.some((e) => e.from.node === node.id)
    if (!isEnd && node.type !== 'output.preview') continue
    const outputs = record.nodes[node.id]?.outputs ?? {}
    for (const value of Object.values(outputs)) {
      for (const item of Array.isArray(value) ? value : value ? [value] : []) {
        if (item.kind === 'image') results.images.push({ kind: 'image', path: item.path, mimeType: item.mimeType })
        else if (item.kind === 'text') results.texts.push({ kind: 'text', value: item.value })
      }
    }
  }
  return results
}

function waitForTask(queue: TemplateRunDeps['queue'], id: string): Promise<void> {
  return new Promise((resolve, reject) => {
    let done = false
    let stop: (() => void) | undefined
    const check = () => {
      if (done) return
      const task = queue.get(id)
      if (!task) return
      if (task.status === 'succeeded') {
        done = true
        resolve()
      } else if (task.status === 'failed') {
        done = true
        reject(new Error(task.error || '失败'))
      } else if (task.status === 'cancelled') {
        done = true
        reject(new Error(task.error || CANCELLED_TEXT))
      } else return
      stop?.()
    }
    stop = queue.subscribe(() => check())
    check()
    if (done) stop()
  })
}

export function startTemplateRun(
  pack: TemplatePack,
  answers: TemplateAnswers,
  ctx: TemplateRunContext,
  callbacks: TemplateRunCallbacks,
  extraPrompt: string,
  models: ModelMap,
  deps: TemplateRunDeps = defaultRunDeps,
): TemplateRunHandle {
  const styles = runStyles(pack, ctx.styles)
  if (pack.workflow.kind === 'canvas') {
    const prepared = prepareRun(pack, answers, extraPrompt, models, ctx.catalog)
    if (!prepared.doc) throw new Error(NOT_RUNNABLE_TEXT)
    const runCtx: NodeContext = {
      catalog: ctx.catalog,
      styles,
      templates: pack.embeddedTemplates ?? [],
      rows: prepared.rows,
      webhooks: ctx.webhooks,
    }
    return deps.runGraph(
      prepared.doc,
      runCtx,
      {
        onNode: callbacks.onNode ?? (() => {}),
        onEdgeActive: callbacks.onEdgeActive ?? (() => {}),
        onFinish: callbacks.onFinish ?? (() => {}),
      },
      { autoApprove: true, ignoreCache: true, historySource: 'template' },
    )
  }

  let cancelled = false
  let taskId: string | undefined
  const title = pack.name || '模板'
  const run = async (): Promise<RunResults> => {
    const email = (await deps.accountEmail()).trim()
    if (email === '') throw new Error(EMAIL_MISSING_TEXT)
    await deps.requireChannel()
    if (cancelled) throw new Error(CANCELLED_TEXT)
    const prepared = prepareRun(pack, answers, extraPrompt, models, ctx.catalog)
    if (pack.workflow.kind === 'grid') {
      const row = prepared.rows[0]
      if (!row) throw new Error('这个模板没有任务行')
      const steps = Math.max(1, row.cells.filter((c) => c.moduleType === 'ai').length)
      taskId = deps.queue.enqueue({
        kind: 'workflow',
        title,
        run: async (signal) => {
          let output
          try {
            output = await deps.runGridRow(row, ctx.catalog, deps.savePicture, {
              signal,
              styles,
              onProgress: (p) => {
                const step = Math.min(steps, Math.max(1, p.completedAiIndexes.length + 1))
                callbacks.onProgress?.(`正在跑 · 第 ${step} / ${steps} 步`)
              },
            })
          } catch (error) {
            const partial = error as { cells?: GridCell[]; history?: { kind: string; path?: string; text?: string }[] }
            if (partial.cells) row.cells = partial.cells
            for (const item of partial.history ?? []) await appendRowHistory(item)
            throw error
          }
          row.cells = output.cells
          for (const item of output.history) await appendRowHistory(item)
          const last = output.history[output.history.length - 1]
          return last ? (last.kind === 'image' ? { resultPath: last.path } : { resultText: last.text }) : {}
        },
      })
      const appendRowHistory = async (item: { kind: string; path?: string; text?: string }) => {
        const entry: HistoryEntry = { id: newHistoryId('tpl'), kind: item.kind, title, createdAt: Date.now(), source: 'template' }
        if (item.kind === 'image') entry.resultPath = item.path
        else entry.resultText = item.text
        await deps.appendHistory(entry).catch(() => {})
      }
      if (cancelled) {
        deps.queue.cancel(taskId)
        throw new Error(CANCELLED_TEXT)
      }
      await waitForTask(deps.queue, taskId)
      const results: RunResults = { images: [], texts: [] }
      for (const cell of row.cells) {
        if (cell.moduleKey === 'output-image') {
          for (const f of cell.mediaFiles) if (f.path) results.images.push({ kind: 'image', path: f.path, mimeType: f.mimeType || mimeTypeFromPath(f.path) })
        } else if (cell.moduleKey === 'output-text') {
          for (const v of cell.inputData) if (v.trim() !== '') results.texts.push({ kind: 'text', value: v })
        }
      }
      return results
    }
    const draft = prepared.draft
    if (!draft) throw new Error('这个模板没有常规草稿')
    const style = styles.find((s) => s.id === draft.styleId && draft.styleId !== '')
    const prompt = composePrompt(draft.prompt ?? '', style)
    taskId = deps.queue.enqueue({
      kind: 'image',
      title,
      run: async () => {
        const saved = await deps.generateStudioImage({ ...draft, prompt }, ctx.catalog, deps.savePicture)
        await deps
          .appendHistory({ id: newHistoryId('tpl'), kind: 'image', title, createdAt: Date.now(), resultPath: saved.path, source: 'template' })
          .catch(() => {})
        return { resultPath: saved.path }
      },
    })
    if (cancelled) {
      deps.queue.cancel(taskId)
      throw new Error(CANCELLED_TEXT)
    }
    await waitForTask(deps.queue, taskId)
    const path = deps.queue.get(taskId)?.resultPath
    return { images: path ? [{ kind: 'image', path, mimeType: mimeTypeFromPath(path) }] : [], texts: [] }
  }
  return {
    cancel: () => {
      cancelled = true
      if (taskId) deps.queue.cancel(taskId)
    },
    promise: run(),
  }
}
