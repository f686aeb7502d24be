// Saving a work as a template pack: the input candidates of a canvas, a grid row
// or a studio draft, the form's checks, copying files into template-files and
// the three builders. Kept whole: the builders share the candidates, the checks and the copying.

import { invokeCommand, makeId } from '../bridge'
import type { PromptStyle } from '../catalog'
import { validateGraph, type Graph, type NodeContext } from '../canvas'
import type { GridCell, GridMediaFile, GridRow } from '../grid/types'
import type { StudioDraft } from '../studio/draft'
import {
  APP_VERSION,
  MAX_INPUT_HINT,
  MAX_INPUT_LABEL,
  MAX_OPTIONS,
  MAX_OPTION_TEXT,
  MAX_PACK_NAME,
  MAX_PACK_SUMMARY,
  MIN_OPTIONS,
  TEMPLATE_FILES_DIR,
  bindKey,
  cutText,
  type EmbeddedStyle,
  type InputBind,
  type TemplateAsset,
  type TemplateInput,
  type TemplatePack,
} from './types'
import { lastPathSegment, randomBase36 } from '../widgets/names'

export const FILE_COPY_LIMIT = 20 * 1024 * 1024
export const MAX_STUDIO_REFS = 3

export interface InputCandidate {
  key: string
  source: string
  type: 'text' | 'image'
  list: boolean
  defaultLabel: string
  defaultSelected: boolean
  bind: InputBind
  empty: boolean
  preview: string
}

export interface SlotChoice {
  key: string
  selected: boolean
  label: string
  required: boolean
  hint: string
  options?: string[]
  example?: string
}

export interface CoverSource {
  path?: string
  dataUrl?: string
  name?: string
  mimeType?: string
}

export class TemplatePackError extends Error {
  readonly errors: string[]
  constructor(errors: string[]) {
    super(errors[0] ?? '不能存为模板')
    this.name = 'TemplatePackError'
    this.errors = errors
  }
}

// ---------------------------------------------------------------------------------------------
// Candidates

function str(value: unknown): string {
  return typeof value === 'string' ? value : ''
}

export function textPreview(text: string): string {
  const folded = text.replace(/\s+/g, ' ').trim()
  if (folded === '') return '（空）'
  return Array.from(folded).length > 48 ? `${cutText(folded, 48)}…` : folded
}

function countPreview(n: number): string {
  return n === 0 ? '（空）' : `${n} 张`
}

const TEXT_CELLS = ['text-input-single', 'text-input-multi']
const FILE_CELLS = ['image-upload-single', 'image-upload-multi', 'file-upload-single', 'file-upload-multi']
const VIDEO_CELLS = ['video-upload-single', 'video-upload-multi']
const OUTPUT_CELLS = ['output-text', 'output-image']

function usableFile(f: { path?: string; dataUrl?: string }): boolean {
  return !!(f.path && f.path.trim()) || !!(f.dataUrl && f.dataUrl.trim())
}

function cellCandidate(row: GridRow, cell: GridCell): InputCandidate | undefined {
  const source = `${row.name || '未命名'} · ${cell.moduleName}`
  const defaultLabel = cutText(cell.moduleName, MAX_INPUT_LABEL) || cutText(source, MAX_INPUT_LABEL)
  const bind: InputBind = { target: 'row-cell', rowId: row.id, cellIndex: cell.cellIndex }
  const base = { key: bindKey(bind), source, defaultLabel, bind, defaultSelected: false }
  if (TEXT_CELLS.includes(cell.moduleKey)) {
    const values = cell.inputData.filter((v) => v.trim() !== '')
    return { ...base, type: 'text', list: cell.moduleKey === 'text-input-multi', empty: values.length === 0, preview: textPreview(values.join('\n')) }
  }
  if (FILE_CELLS.includes(cell.moduleKey)) {
    const n = cell.mediaFiles.filter(usableFile).length
    return { ...base, type: 'image', list: cell.moduleKey.endsWith('-multi'), empty: n === 0, preview: countPreview(n) }
  }
  return undefined
}

function hasOutgoing(graph: Graph, nodeId: string): boolean {
  return graph.edges.some((e) => e.from.node === nodeId)
}

export function collectCanvasCandidates(graph: Graph, ctx: Pick<NodeContext, 'rows'>): InputCandidate[] {
  const out: InputCandidate[] = []
  const seen = new Set<string>()
  const add = (c: InputCandidate) => {
    if (seen.has(c.key)) return
    seen.add(c.key)
    out.push(c)
  }
  for (const node of graph.nodes) {
    if (node.bypass) continue
    const outgoing = hasOutgoing(graph, node.id)
    const bind: InputBind = { target: 'node', nodeId: node.id }
    if (node.type === 'input.text') {
      const source = node.title?.trim() || '文本'
      const value = str(node.config.value)
      add({ key: bindKey(bind), source, type: 'text', list: node.config.multiline === true, defaultLabel: source, defaultSelected: outgoing, bind, empty: value.trim() === '', preview: textPreview(value) })
    } else if (node.type === 'input.image') {
      const source = node.title?.trim() || '图片'
      const files = Array.isArray(node.config.files) ? node.config.files : []
      add({ key: bindKey(bind), source, type: 'image', list: true, defaultLabel: source, defaultSelected: outgoing, bind, empty: files.length === 0, preview: countPreview(files.length) })
    } else if (node.type === 'composite.row') {
      const row = ctx.rows.find((r) => r.id === str(node.config.rowId))
      if (!row) continue
      for (const cell of row.cells) {
        const c = cellCandidate(row, cell)
        if (c) add({ ...c, defaultSelected: outgoing && c.empty })
      }
    }
  }
  return out
}

export function collectGridCandidates(row: GridRow): InputCandidate[] {
  return row.cells.flatMap((cell) => {
    const c = cellCandidate(row, cell)
    return c ? [{ ...c, defaultSelected: c.empty }] : []
  })
}

export function collectStudioCandidates(draft: Pick<StudioDraft, 'mode' | 'prompt' | 'refs'>): InputCandidate[] {
  const prompt = draft.prompt ?? ''
  const refs = (draft.refs ?? []).filter(usableFile)
  const reference = draft.mode === 'reference'
  const r = reference && prompt.trim() !== '' && (draft.refs ?? []).length === 1
  const promptBind: InputBind = { target: 'studio', field: 'prompt' }
  const out: InputCandidate[] = [
    { key: bindKey(promptBind), source: '提示词', type: 'text', list: false, defaultLabel: '提示词', defaultSelected: !r, bind: promptBind, empty: prompt.trim() === '', preview: textPreview(prompt) },
  ]
  if (reference) {
    const bind: InputBind = { target: 'studio', field: 'refs' }
    out.push({ key: bindKey(bind), source: '参考图', type: 'image', list: true, defaultLabel: '参考图', defaultSelected: r || refs.length === 0, bind, empty: refs.length === 0, preview: countPreview(refs.length) })
  }
  return out
}

/** The choice each candidate starts with in the dialog. */
export function defaultChoices(candidates: InputCandidate[]): SlotChoice[] {
  return candidates.map((c) => ({ key: c.key, selected: c.defaultSelected, label: cutText(c.defaultLabel, MAX_INPUT_LABEL), required: true, hint: '' }))
}

// ---------------------------------------------------------------------------------------------
// Checks

/** Options trimmed and cut to 20 characters; blanks and repeats dropped; at most 8. */
export function normalizeOptions(options: string[], limit = MAX_OPTIONS): string[] {
  const out: string[] = []
  for (const o of options) {
    const t = cutText(o.trim(), MAX_OPTION_TEXT)
    if (t !== '' && !out.includes(t)) out.push(t)
  }
  return out.slice(0, limit)
}

export interface PackForm {
  name: string
  summary: string
  choices: SlotChoice[]
}

function checkCommon(candidates: InputCandidate[], form: PackForm): string[] {
  const errors: string[] = []
  if (cutText(form.name.trim(), MAX_PACK_NAME) === '') errors.push('先写名称')
  if (cutText(form.summary.trim(), MAX_PACK_SUMMARY) === '') errors.push('先写说明')
  let anySelected = false
  for (const c of candidates) {
    const choice = form.choices.find((x) => x.key === c.key)
    if (choice?.selected) {
      anySelected = true
      if (choice.label.trim() === '') errors.push('输入名称不能为空')
      if (c.type === 'text' && !c.list && choice.options !== undefined) {
        const n = normalizeOptions(choice.options, Infinity).length
        if (n < MIN_OPTIONS || n > MAX_OPTIONS) errors.push(`「${choice.label.trim() || c.defaultLabel}」的选项要 2–8 个`)
      }
    } else if (c.empty) {
      errors.push(`「${c.source}」还是空的：选「别人填」，或先填好内容`)
    }
  }
  if (!anySelected) errors.push('至少选一项「别人填」')
  return errors
}

export function checkCanvasForm(graph: Graph, ctx: Pick<NodeContext, 'rows'>, form: PackForm): string[] {
  const errors = checkCommon(collectCanvasCandidates(graph, ctx), form)
  for (const node of graph.nodes) {
    if (node.bypass) continue
    if (node.type === 'composite.row') {
      const id = str(node.config.rowId)
      if (id === '' || !ctx.rows.some((r) => r.id === id)) errors.push(`「${node.title?.trim() || '多维表任务'}」任务已删除`)
    } else if (node.type === 'composite.graph') {
      errors.push('含「引用画布」节点的画布暂不能存为模板，把子画布里的节点直接放进来再存')
    }
  }
  return errors
}

export function checkGridForm(row: GridRow, form: PackForm): string[] {
  const errors = checkCommon(collectGridCandidates(row), form)
  if (!row.cells.some((c) => c.moduleType === 'ai')) errors.push('这一行还没有生成格')
  return errors
}

export function checkStudioForm(draft: Pick<StudioDraft, 'mode' | 'prompt' | 'refs'>, form: PackForm): string[] {
  return checkCommon(collectStudioCandidates(draft), form)
}

// ---------------------------------------------------------------------------------------------
// Files

export function mimeTypeOfName(name: string): string {
  const ext = name.split('.').pop()?.toLowerCase() ?? ''
  if (ext === 'jpg' || ext === 'jpeg') return 'image/jpeg'
  if (ext === 'webp') return 'image/webp'
  if (ext === 'gif') return 'image/gif'
  return 'image/png'
}

/** A name no earlier file of the folder has: a data URL written under a bare "image.png" must not replace another's. */
export function uniqueFileName(name: string, now: number = Date.now()): string {
  return `${now.toString(36)}-${randomBase36(6)}-${name}`
}

export interface PackFile {
  name?: string
  path?: string
  dataUrl?: string
  mimeType?: string
}

/**
 * Copies one file into template-files and records it as an asset. A file with a
 * path is copied (at most 20 MiB); one with only a data URL is written under a
 * name of its own. Answers the copy as the reference that replaces the file.
 */
export async function copyIntoPack(file: PackFile, assets: TemplateAsset[]): Promise<{ name: string; path: string; mimeType: string }> {
  const path = file.path?.trim() ?? ''
  if (path !== '') {
    const copy = await invokeCommand<{ path: string; name: string; size: number }>('copy_into_app_data', {
      src: path,
      subdirectory: TEMPLATE_FILES_DIR,
      maxBytes: FILE_COPY_LIMIT,
    })
    const name = file.name || copy.name || lastPathSegment(path)
    assets.push({ id: makeId('asset'), name, mimeType: mimeTypeOfName(copy.path), path: copy.path })
    return { name, path: copy.path, mimeType: file.mimeType || mimeTypeOfName(copy.path) }
  }
  const match = /^data:([^;,]*);base64,(.*)$/s.exec(file.dataUrl?.trim() ?? '')
  if (!match || match[2] === '') throw new Error(`「${file.name || '文件'}」没有可用内容`)
  const name = file.name || 'file.bin'
  const written = await invokeCommand<string>('save_local_file', {
    suggestedName: uniqueFileName(name),
    contentsBase64: match[2],
    subdirectory: TEMPLATE_FILES_DIR,
  })
  const mimeType = file.mimeType || match[1] || 'application/octet-stream'
  assets.push({ id: makeId('asset'), name, mimeType, path: written })
  return { name, path: written, mimeType }
}

async function copyMedia(file: GridMediaFile, assets: TemplateAsset[]): Promise<GridMediaFile> {
  if (!usableFile(file)) return { ...file }
  const copy = await copyIntoPack(file, assets)
  return { ...file, name: file.name || copy.name, path: copy.path, dataUrl: '', mimeType: file.mimeType || copy.mimeType }
}

// ---------------------------------------------------------------------------------------------
// Cleaning and inputs

export function cleanRowForPack(row: GridRow): GridRow {
  const copy = JSON.parse(JSON.stringify(row)) as GridRow
  copy.imageHistory = []
  copy.status = 'idle'
  delete copy.queueTaskId
  delete copy.error
  delete copy.activeAiIndex
  delete copy.completedAiIndexes
  delete copy.failedAiIndex
  for (const cell of copy.cells) {
    if (VIDEO_CELLS.includes(cell.moduleKey) || OUTPUT_CELLS.includes(cell.moduleKey)) {
      cell.inputData = []
      cell.mediaFiles = []
    }
  }
  return copy
}

/** Empties the cells chosen as inputs and copies the files of the others into the pack. */
async function freezeRowFiles(row: GridRow, chosen: Set<string>, assets: TemplateAsset[]): Promise<void> {
  for (const cell of row.cells) {
    if (chosen.has(`row:${row.id}:${cell.cellIndex}`)) {
      cell.inputData = []
      cell.mediaFiles = []
      continue
    }
    if (VIDEO_CELLS.includes(cell.moduleKey) || OUTPUT_CELLS.includes(cell.moduleKey)) continue
    const files: GridMediaFile[] = []
    for (const f of cell.mediaFiles) files.push(await copyMedia(f, assets))
    cell.mediaFiles = files
  }
}

function buildInputs(candidates: InputCandidate[], choices: SlotChoice[]): TemplateInput[] {
  const inputs: TemplateInput[] = []
  for (const c of candidates) {
    const choice = choices.find((x) => x.key === c.key)
    if (!choice?.selected) continue
    const input: TemplateInput = {
      id: makeId('in'),
      label: cutText(choice.label.trim(), MAX_INPUT_LABEL) || cutText(c.defaultLabel, MAX_INPUT_LABEL),
      type: c.type,
      list: c.list,
      required: choice.required !== false,
      bind: c.bind,
    }
    const hint = cutText(choice.hint.trim(), MAX_INPUT_HINT)
    if (hint) input.hint = hint
    if (c.type === 'text' && !c.list && choice.options) {
      const options = normalizeOptions(choice.options)
      if (options.length >= MIN_OPTIONS) input.options = options
    }
    if (c.type === 'image' && choice.example?.trim()) input.example = choice.example.trim()
    inputs.push(input)
  }
  return inputs
}

async function copyExamples(inputs: TemplateInput[], assets: TemplateAsset[]): Promise<void> {
  for (const input of inputs) {
    if (!input.example) continue
    const copy = await copyIntoPack({ path: input.example }, assets)
    input.example = copy.path
  }
}

async function copyCover(cover: CoverSource | null | undefined, assets: TemplateAsset[]): Promise<string | undefined> {
  if (!cover || (!cover.path?.trim() && !cover.dataUrl?.trim())) return undefined
  return (await copyIntoPack({ ...cover, name: cover.name || (cover.path ? lastPathSegment(cover.path) : '封面.png') }, assets)).path
}

function embedStyle(style: PromptStyle): EmbeddedStyle {
  const out: EmbeddedStyle = { id: style.id, name: style.name, suffix: style.suffix }
  if (style.prefix !== undefined) out.prefix = style.prefix
  if (style.hint !== undefined) out.hint = style.hint
  return out
}

function embedStyles(ids: string[], styles: PromptStyle[]): EmbeddedStyle[] {
  const out: EmbeddedStyle[] = []
  for (const id of ids) {
    if (!id || out.some((s) => s.id === id)) continue
    const style = styles.find((s) => s.id === id)
    if (style) out.push(embedStyle(style))
  }
  return out
}

function rowStyleIds(rows: GridRow[]): string[] {
  return rows.flatMap((r) => r.cells.filter((c) => c.moduleKey === 'style-select' && c.styleId).map((c) => c.styleId))
}

function formName(form: PackForm): { name: string; summary: string } {
  return { name: cutText(form.name.trim(), MAX_PACK_NAME), summary: cutText(form.summary.trim(), MAX_PACK_SUMMARY) }
}

// ---------------------------------------------------------------------------------------------
// Builders

type PackParts = Omit<TemplatePack, 'version' | 'id' | 'name' | 'summary' | 'createdAt' | 'updatedAt' | 'cover'>

/** A new pack of the given parts, named by the form, with its cover when one was copied. */
function newPack(form: PackForm, now: number, coverPath: string | undefined, parts: PackParts): TemplatePack {
  const pack: TemplatePack = { version: 1, id: makeId('tpk'), ...formName(form), createdAt: now, updatedAt: now, ...parts }
  if (coverPath) pack.cover = coverPath
  return pack
}

export async function buildCanvasPack(
  graph: Graph,
  ctx: NodeContext,
  form: PackForm,
  cover: CoverSource | null,
  now: number = Date.now(),
): Promise<TemplatePack> {
  const candidates = collectCanvasCandidates(graph, ctx)
  const errors = checkCanvasForm(graph, ctx, form)
  if (errors.length > 0) throw new TemplatePackError(errors)
  const doc = JSON.parse(JSON.stringify(graph)) as Graph
  const assets: TemplateAsset[] = []
  const inputs = buildInputs(candidates, form.choices)
  await copyExamples(inputs, assets)
  const chosen = new Set(form.choices.filter((c) => c.selected).map((c) => c.key))
  const rows: GridRow[] = []
  for (const node of doc.nodes) {
    const selected = chosen.has(`node:${node.id}`) && !node.bypass
    if (node.type === 'input.text' && selected) node.config = { ...node.config, value: '' }
    else if (node.type === 'input.image') {
      if (selected) node.config = { ...node.config, files: [] }
      else {
        const files: unknown[] = []
        for (const f of Array.isArray(node.config.files) ? (node.config.files as PackFile[]) : []) {
          const copy = await copyIntoPack(f, assets)
          files.push({ ...f, name: f.name || copy.name, path: copy.path, mimeType: f.mimeType || copy.mimeType })
        }
        node.config = { ...node.config, files }
      }
    } else if (node.type === 'process.image.watermark') {
      const mark = node.config.markFile as PackFile | undefined
      if (mark && typeof mark.path === 'string' && mark.path.trim() !== '') {
        const copy = await copyIntoPack(mark, assets)
        node.config = { ...node.config, markFile: { ...mark, name: mark.name || copy.name, path: copy.path, mimeType: mark.mimeType || copy.mimeType } }
      }
    } else if (node.type === 'output.save') {
      node.config = { ...node.config, dir: '' }
      node.bypass = true
    } else if (node.type === 'composite.row') {
      const id = str(node.config.rowId)
      const source = ctx.rows.find((r) => r.id === id)
      if (source && !rows.some((r) => r.id === id)) {
        const row = cleanRowForPack(source)
        await freezeRowFiles(row, chosen, assets)
        rows.push(row)
      }
    }
  }
  const check = JSON.parse(JSON.stringify(doc)) as Graph
  for (const node of check.nodes) {
    const files = node.config.files
    if (node.type === 'input.image' && chosen.has(`node:${node.id}`) && (!Array.isArray(files) || files.length === 0)) {
      node.config = { ...node.config, files: [{ name: '_slot.png', path: '_template-slot', mimeType: 'image/png' }] }
    }
  }
  const problems = validateGraph(check, { ...ctx, rows }).errors.filter((e) => !e.warning).map((e) => e.message)
  if (problems.length > 0) throw new TemplatePackError(problems)
  const styleIds = [...doc.nodes.filter((n) => n.type === 'input.style').map((n) => str(n.config.styleId)), ...rowStyleIds(rows)]
  const templateIds = new Set(doc.nodes.filter((n) => n.type === 'input.template').map((n) => str(n.config.templateId)))
  const coverPath = await copyCover(cover, assets)
  const live = doc.nodes.filter((n) => !n.bypass)
  return newPack(form, now, coverPath, {
    kind: 'canvas',
    origin: { kind: 'canvas', sourceId: graph.id, sourceName: graph.name },
    inputs,
    workflow: { kind: 'canvas', doc },
    assets,
    embeddedRows: rows,
    embeddedStyles: embedStyles(styleIds, ctx.styles),
    embeddedTemplates: ctx.templates.filter((t) => templateIds.has(t.id)).map((t) => ({ ...t })),
    engine: { nodeTypes: [...new Set(doc.nodes.map((n) => n.type))], minApp: APP_VERSION },
    flags: {
      confirmAutoPass: live.some((n) => n.type === 'logic.confirm'),
      maxDelaySec: Math.max(0, ...live.filter((n) => n.type === 'logic.delay').map((n) => Math.round(Number(n.config.seconds) || 0))),
      networkNodes: live.filter((n) => n.type === 'ai.image' || n.type === 'ai.text' || n.type === 'composite.row').length,
    },
  })
}

export async function buildGridPack(
  row: GridRow,
  styles: PromptStyle[],
  form: PackForm,
  cover: CoverSource | null,
  now: number = Date.now(),
): Promise<TemplatePack> {
  const candidates = collectGridCandidates(row)
  const errors = checkGridForm(row, form)
  if (errors.length > 0) throw new TemplatePackError(errors)
  const assets: TemplateAsset[] = []
  const clean = cleanRowForPack(row)
  const chosen = new Set(form.choices.filter((c) => c.selected).map((c) => c.key))
  await freezeRowFiles(clean, chosen, assets)
  const coverPath = await copyCover(cover, assets)
  const inputs = buildInputs(candidates, form.choices)
  await copyExamples(inputs, assets)
  return newPack(form, now, coverPath, {
    kind: 'grid',
    origin: { kind: 'grid', sourceId: row.id, sourceName: row.name || '未命名' },
    inputs,
    workflow: { kind: 'grid', row: clean },
    assets,
    embeddedRows: [clean],
    embeddedStyles: embedStyles(rowStyleIds([clean]), styles),
    embeddedTemplates: [],
    engine: { nodeTypes: [], minApp: APP_VERSION },
    flags: { confirmAutoPass: false, maxDelaySec: 0, networkNodes: row.cells.filter((c) => c.moduleType === 'ai').length },
  })
}

export async function buildStudioPack(
  draft: StudioDraft,
  styles: PromptStyle[],
  form: PackForm,
  cover: CoverSource | null,
  originId: string,
  originName: string,
  now: number = Date.now(),
): Promise<TemplatePack> {
  const candidates = collectStudioCandidates(draft)
  const errors = checkStudioForm(draft, form)
  if (errors.length > 0) throw new TemplatePackError(errors)
  const assets: TemplateAsset[] = []
  const chosen = new Set(form.choices.filter((c) => c.selected).map((c) => c.key))
  const copy: StudioDraft = {
    mode: draft.mode,
    prompt: chosen.has('studio:prompt') ? '' : draft.prompt,
    styleId: draft.styleId,
    vendor: draft.vendor,
    model: draft.model,
    aspectRatio: draft.aspectRatio,
    imageResolution: draft.imageResolution,
    imageQuality: draft.imageQuality,
    refs: [],
    count: 1,
  }
  if (!chosen.has('studio:refs')) {
    for (const ref of draft.refs ?? []) if (usableFile(ref)) copy.refs.push(await copyMedia(ref, assets))
  }
  const coverPath = await copyCover(cover, assets)
  const inputs = buildInputs(candidates, form.choices)
  await copyExamples(inputs, assets)
  return newPack(form, now, coverPath, {
    kind: 'studio',
    origin: { kind: 'studio', sourceId: originId || 'studio', sourceName: originName || '常规' },
    inputs,
    workflow: { kind: 'studio', draft: copy },
    assets,
    embeddedRows: [],
    embeddedStyles: embedStyles([draft.styleId], styles),
    embeddedTemplates: [],
    engine: { nodeTypes: [], minApp: APP_VERSION },
    flags: { confirmAutoPass: false, maxDelaySec: 0, networkNodes: 1 },
  })
}

// ---------------------------------------------------------------------------------------------
// Hints

export function canvasHints(graph: Graph): string[] {
  const live = graph.nodes.filter((n) => !n.bypass)
  const hints: string[] = []
  const confirms = live.filter((n) => n.type === 'logic.confirm').length
  if (confirms > 0) hints.push(`有 ${confirms} 个人工确认，模板运行时会自动通过`)
  const delay = Math.max(0, ...live.filter((n) => n.type === 'logic.delay').map((n) => Math.round(Number(n.config.seconds) || 0)))
  if (delay > 0) hints.push(`有延时，最长 ${delay} 秒`)
  const network = live.filter((n) => n.type === 'ai.image' || n.type === 'ai.text' || n.type === 'composite.row').length
  if (network > 0) hints.push(`含 ${network} 个网络节点（生图 / 生文 / 多维表任务）`)
  if (graph.nodes.some((n) => n.type === 'output.save')) hints.push('保存到文件夹的目标目录不会随模板带走')
  if (graph.nodes.some((n) => n.type === 'output.webhook')) hints.push('群机器人不会随模板带走，对方要在「账号 › 群机器人」自己加。')
  return hints
}

export function gridHints(row: GridRow): string[] {
  const n = row.cells.filter((c) => c.moduleType === 'ai').length
  return n > 0 ? [`含 ${n} 个生成格`] : []
}

export function studioHints(draft: Pick<StudioDraft, 'vendor' | 'model' | 'styleId' | 'mode'>): string[] {
  const hints: string[] = []
  if (draft.vendor && draft.model) hints.push(`模型 ${draft.vendor} / ${draft.model}`)
  if (draft.styleId) hints.push('画面风格会随模板带走')
  if (draft.mode === 'reference') hints.push('图像参考模式，选「用我的」的参考图会打进包')
  return hints
}
