// The user's grid rows (and, through a seam, workflows) as callable sources: their input fields,
// the checks of a call against them, the tool list sent to the model and the parsing of its calls.

import type { ToolSpec } from '../adapters'
import type { ModelCatalog, PromptStyle } from '../catalog'
import {
  checkCell,
  checkRow,
  isFileKey,
  isImageKey,
  isTextKey,
  mergeMediaFiles,
  NO_GENERATION_MESSAGE,
  rowHasGeneration,
  type GridCell,
  type GridRow,
} from '../grid'
import type { ChatImage, ImageRef, InvalidEntry, InvokeInput, InvokeKind, InvokeRecord } from './types'

export const MAX_TOOLS = 40
export const SOURCE_GONE_TEXT = '来源已删除'
export const ROW_NO_GENERATION_TEXT = '这一行还没有生成格'
export const WORKFLOW_DEFAULT_LIMIT = 8

export type FieldKind = 'text' | 'multiline' | 'image' | 'style'

export interface InvokeField {
  key: string
  label: string
  kind: FieldKind
  text: string
  images: ChatImage[]
  maxImages: number
  styleName?: string
  required: boolean
  hint?: string
}

export interface InvokeIssue {
  level: 'hard' | 'soft'
  key: string
  reason: string
}

export interface InvokeSource {
  kind: InvokeKind
  id: string
  name: string
  groupName: string
  disabled?: string
  fields: InvokeField[]
  hard?: string
  missing: boolean
  /** How recently it was used: the tool list keeps the 40 most recent. */
  score: number
  row?: GridRow
  doc?: unknown
}

export interface ChatTool {
  name: string
  description: string
  parameters: Record<string, unknown>
  source: InvokeSource
}

// ---------------------------------------------------------------------------
// Issues

export function addIssue(list: InvokeIssue[], issue: InvokeIssue): void {
  if (!list.some((i) => i.level === issue.level && i.key === issue.key && i.reason === issue.reason)) list.push(issue)
}

const MISSING_FRAGMENTS = ['还没填写文本', '还没上传图片', '还没上传文件', '缺少文本输入', '参考图还没上传', '当前模型需要参考图', '先加图片']

/** A reason that more input would fix. */
export function isMissingInputReason(reason: string): boolean {
  if (reason.includes('缺少输入') && !reason.includes('输入源')) return true
  return MISSING_FRAGMENTS.some((f) => reason.includes(f))
}

function cellKey(cell: GridCell): string {
  return `cell-${cell.cellIndex}`
}

const isImageOrFile = (c: GridCell) => isImageKey(c.moduleKey) || isFileKey(c.moduleKey)

// ---------------------------------------------------------------------------
// Rows

function imageOf(file: { path?: string; name?: string; mimeType?: string }): ChatImage {
  return { path: file.path!, name: file.name || 'image.png', mimeType: file.mimeType || 'image/png' }
}

/** One field per input cell, in cell order. */
export function rowFields(row: GridRow, styles: PromptStyle[]): InvokeField[] {
  const fields: InvokeField[] = []
  for (const cell of [...row.cells].sort((a, b) => a.cellIndex - b.cellIndex)) {
    const base = { key: cellKey(cell), label: cell.moduleName, text: '', images: [] as ChatImage[], maxImages: 0, required: false }
    switch (cell.moduleKey) {
      case 'text-input-single':
        fields.push({ ...base, kind: 'text', text: cell.inputData[0] ?? '' })
        break
      case 'text-input-multi':
        fields.push({ ...base, kind: 'multiline', text: cell.inputData.join('\n') })
        break
      case 'image-upload-single':
      case 'image-upload-multi':
      case 'file-upload-single':
      case 'file-upload-multi':
        fields.push({
          ...base,
          kind: 'image',
          maxImages: cell.moduleKey.endsWith('single') ? 1 : 16,
          images: cell.mediaFiles.filter((f) => !!f.path).map(imageOf),
        })
        break
      case 'style-select':
        fields.push({ ...base, kind: 'style', styleName: styles.find((s) => s.id === cell.styleId)?.name ?? '未选风格' })
        break
    }
  }
  return fields
}

/** A copy of the row with the call's inputs put into its input cells. */
export function applyRowInputs(row: GridRow, inputs: InvokeInput[]): GridRow {
  const byKey = new Map(inputs.map((i) => [i.key, i]))
  const cells = row.cells.map((cell) => {
    const copy: GridCell = { ...cell, inputData: [...cell.inputData], mediaFiles: cell.mediaFiles.map((f) => ({ ...f })) }
    const input = byKey.get(cellKey(cell))
    if (!input || cell.moduleType !== 'input') return copy
    if (cell.moduleKey === 'text-input-single') copy.inputData = [input.text ?? '']
    else if (cell.moduleKey === 'text-input-multi') {
      copy.inputData = (input.text ?? '').split('\n').map((l) => l.trim()).filter((l) => l !== '')
    } else if (isImageOrFile(cell)) {
      const injected = (input.images ?? []).map((im) => ({ name: im.name, path: im.path, mimeType: im.mimeType, dataUrl: '' }))
      copy.mediaFiles = mergeMediaFiles(cell.moduleKey, copy.mediaFiles, injected)
    }
    return copy
  })
  return { ...row, cells, imageHistory: [...row.imageHistory] }
}

/** The field that can fix a missing-input reason of a cell, or null when none can. */
function fixingKey(cell: GridCell, cells: GridCell[], reason: string): string | null {
  if (cell.moduleType === 'input') return cellKey(cell)
  const feeding = cell.inputSources.map((i) => cells.find((c) => c.cellIndex === i)).filter((c): c is GridCell => !!c)
  if (['参考图', '还没上传图片', '还没上传文件', '需要参考图'].some((f) => reason.includes(f))) {
    const hit = feeding.find(isImageOrFile)
    if (hit) return cellKey(hit)
    return reason.includes('当前模型需要参考图') ? null : cellKey(cell)
  }
  if (reason.includes('文本') || reason.includes('缺少输入')) {
    const text = feeding.find((c) => isTextKey(c.moduleKey))
    if (text) return cellKey(text)
    if (reason.includes('缺少输入')) {
      const media = feeding.find(isImageOrFile)
      if (media) return cellKey(media)
    }
  }
  return cellKey(cell)
}

export function checkRowCall(row: GridRow, inputs: InvokeInput[], catalog: ModelCatalog, styles: PromptStyle[]): InvokeIssue[] {
  const applied = applyRowInputs(row, inputs)
  const issues: InvokeIssue[] = []
  if (!rowHasGeneration(applied)) {
    addIssue(issues, { level: 'hard', key: '*', reason: checkRow(applied, catalog, styles) || NO_GENERATION_MESSAGE })
    return issues
  }
  for (const cell of [...applied.cells].sort((a, b) => a.cellIndex - b.cellIndex)) {
    const reason = checkCell(cell, applied.cells, catalog, styles)
    if (!reason) continue
    if (!isMissingInputReason(reason)) {
      addIssue(issues, { level: 'hard', key: cell.moduleType === 'input' ? cellKey(cell) : '*', reason })
      continue
    }
    const key = fixingKey(cell, applied.cells, reason)
    if (key === null) addIssue(issues, { level: 'hard', key: '*', reason })
    else addIssue(issues, { level: 'soft', key, reason })
  }
  return issues
}

// ---------------------------------------------------------------------------
// Sources

export type SourceCheck = (source: InvokeSource, inputs: InvokeInput[]) => InvokeIssue[]

/** The inputs a source's fields hold now. */
export function presentInputs(fields: InvokeField[]): InvokeInput[] {
  return fields
    .filter((f) => f.kind !== 'style')
    .map((f) => (f.kind === 'image' ? { key: f.key, label: f.label, images: [...f.images] } : { key: f.key, label: f.label, text: f.text }))
}

/** Required flags, hints, the hard reason and whether something is missing. */
export function completeSource(source: InvokeSource, check: SourceCheck): InvokeSource {
  if (source.disabled) return source
  const present = presentInputs(source.fields)
  for (const field of source.fields) {
    if (field.kind === 'style') continue
    const emptied = present.map((i) => (i.key !== field.key ? i : field.kind === 'image' ? { ...i, images: [] } : { ...i, text: '' }))
    field.required = check(source, emptied).some((i) => i.level === 'soft' && i.key === field.key)
  }
  const issues = check(source, present)
  const hard = issues.find((i) => i.level === 'hard')
  source.hard = hard?.reason
  for (const field of source.fields) {
    const soft = issues.find((i) => i.level === 'soft' && i.key === field.key)
    if (soft) field.hint = soft.reason
    else delete field.hint
  }
  source.missing = issues.some((i) => i.level === 'soft')
  if (source.hard === undefined) delete source.hard
  return source
}

export function rowSource(
  row: GridRow,
  groupName: string,
  catalog: ModelCatalog,
  styles: PromptStyle[],
): InvokeSource {
  const score = row.imageHistory.reduce((m, h) => Math.max(m, h.createdAt || 0), 0)
  const source: InvokeSource = {
    kind: 'task-row',
    id: row.id,
    name: row.name.trim() || '未命名任务',
    groupName: groupName || '未分组',
    fields: rowFields(row, styles),
    missing: false,
    score,
    row,
  }
  if (!rowHasGeneration(row)) source.disabled = ROW_NO_GENERATION_TEXT
  return completeSource(source, (s, inputs) => checkRowCall(s.row!, inputs, catalog, styles))
}

// ---------------------------------------------------------------------------
// The tool list

function fieldDescription(field: InvokeField): string {
  if (field.kind === 'style') return `风格：${field.styleName || '未选风格'}（只读）`
  if (field.kind === 'image') return `${field.label}（图片${field.required ? '，必填' : ''}，最多 ${field.maxImages} 张）`
  return `${field.label}（文本${field.required ? '，必填' : ''}）`
}

export function toolDescription(source: InvokeSource): string {
  const head = `${source.kind === 'graph' ? '画布' : '多维表任务'}「${source.name}」（${source.groupName}）。`
  return head + (source.fields.length > 0 ? `输入：${source.fields.map(fieldDescription).join('、')}` : '无输入字段')
}

export function toolParameters(source: InvokeSource): Record<string, unknown> {
  const properties: Record<string, unknown> = {}
  const required: string[] = []
  for (const field of source.fields) {
    if (field.kind === 'style') continue
    properties[field.key] =
      field.kind === 'image'
        ? {
            type: 'array',
            items: { type: 'string' },
            description: `${field.label}：填对话里出现过的图片编号，如 ["img-3"]，最多 ${field.maxImages} 张`,
          }
        : { type: 'string', description: field.label }
    if (field.required) required.push(field.key)
  }
  const schema: Record<string, unknown> = { type: 'object', properties }
  if (required.length > 0) schema.required = required
  return schema
}

export interface ToolList {
  tools: ChatTool[]
  /** More sources were callable than the list holds. */
  cut: boolean
}

/** The 40 most recently used callable sources as tools, rows first, each kind numbered from 1. */
export function buildToolList(rows: InvokeSource[], graphs: InvokeSource[]): ToolList {
  const callable = [...rows, ...graphs].filter((s) => !s.disabled && !s.hard)
  const kept = callable
    .map((source, order) => ({ source, order }))
    .sort((a, b) => b.source.score - a.source.score || a.order - b.order)
    .slice(0, MAX_TOOLS)
    .sort((a, b) => a.order - b.order)
    .map((k) => k.source)
  let rowN = 0
  let graphN = 0
  const tools = kept.map((source) => ({
    name: source.kind === 'graph' ? `graph_${++graphN}` : `task_${++rowN}`,
    description: toolDescription(source),
    parameters: toolParameters(source),
    source,
  }))
  return { tools, cut: callable.length > MAX_TOOLS }
}

export function toolSpecs(list: ToolList): ToolSpec[] {
  return list.tools.map((t) => ({ name: t.name, description: t.description, parameters: t.parameters }))
}

// ---------------------------------------------------------------------------
// Parsing a call of the model

export interface ParsedCall {
  inputs: InvokeInput[]
  invalid: InvalidEntry[]
}

export function parseToolCall(name: string, argumentText: string, tools: ChatTool[], imageRefs: ImageRef[]): ParsedCall {
  const tool = tools.find((t) => t.name === name)
  if (!tool) return { inputs: [], invalid: [{ key: '*', reason: `工具不存在：${name}` }] }
  let args: unknown
  try {
    args = JSON.parse(argumentText.trim() === '' ? '{}' : argumentText)
  } catch {
    args = undefined
  }
  if (typeof args !== 'object' || args === null || Array.isArray(args)) {
    return { inputs: [], invalid: [{ key: '*', reason: '参数不是合法 JSON' }] }
  }
  const values = args as Record<string, unknown>
  const inputs: InvokeInput[] = []
  const invalid: InvalidEntry[] = []
  for (const field of tool.source.fields) {
    if (field.kind === 'style') continue
    const value = values[field.key]
    if (field.kind === 'image') {
      if (value === undefined) {
        if (field.required && field.images.length === 0) invalid.push({ key: field.key, reason: `${field.key} 不能为空` })
        inputs.push({ key: field.key, label: field.label, images: [...field.images] })
        continue
      }
      const list = (Array.isArray(value) ? value : [value]).map((v) => String(v))
      if (list.length > field.maxImages) invalid.push({ key: field.key, reason: `${field.key} 超过上限 ${field.maxImages} 张` })
      const images: ChatImage[] = []
      const unknown: string[] = []
      for (const ref of list.slice(0, field.maxImages)) {
        const hit = imageRefs.find((r) => r.ref === ref.trim())
        if (hit) images.push({ path: hit.path, name: hit.name, mimeType: hit.mimeType })
        else unknown.push(ref)
      }
      if (unknown.length > 0) invalid.push({ key: field.key, reason: `${field.key} 引用的 ${unknown.join('、')} 不存在` })
      else if (field.required && images.length === 0) invalid.push({ key: field.key, reason: `${field.key} 不能为空` })
      inputs.push({ key: field.key, label: field.label, images })
      continue
    }
    const text = value === undefined || value === null ? field.text : typeof value === 'string' ? value : JSON.stringify(value)
    if (field.required && text.trim() === '') invalid.push({ key: field.key, reason: `${field.key} 不能为空` })
    inputs.push({ key: field.key, label: field.label, text })
  }
  return { inputs, invalid }
}

/** The issues of a call record: its source's check plus its own invalid entries. */
export function checkRecord(call: InvokeRecord, source: InvokeSource | undefined, check: SourceCheck): InvokeIssue[] {
  const issues: InvokeIssue[] = source ? check(source, call.inputs) : [{ level: 'hard', key: '*', reason: SOURCE_GONE_TEXT }]
  for (const entry of call.invalid ?? []) {
    if (entry.key === '*' && (entry.reason.includes('工具不存在') || entry.reason.includes('不是合法 JSON'))) {
      addIssue(issues, { level: 'hard', key: '*', reason: entry.reason })
    } else if (!issues.some((i) => i.key === entry.key)) {
      addIssue(issues, { level: 'soft', key: entry.key, reason: entry.reason })
    }
  }
  return issues
}
