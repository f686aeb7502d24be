// Checks of every configured cell against its neighbours, its model and its
// files, the row check that gates a run, and the status lamp of each cell.
// Chat tools match fragments of these messages: keep the wording exact.

import { errorText } from '../bridge'
import { getAdapter, imageParamsFor, referenceCountProblem, type ModelCatalog, type PromptStyle } from './deps'
import { isKnownMissing, mediaKind } from './media'
import { findCellModel } from './model'
import { followerKey, isFileKey, isImageKey, isTextKey, isVideoKey } from './modules'
import { buildCellRequests, expandCellInputs } from './runner'
import type { GridCell, GridRow, RowStatus } from './types'

export type LampTone = 'idle' | 'invalid' | 'failed' | 'ready' | 'running' | 'waiting'

export interface CellLamp {
  tone: LampTone
  message: string
}

/** What a cell's lamp reads of its row. */
export interface LampContext {
  cells: GridCell[]
  status: RowStatus
  error?: string
  activeAiIndex?: number | null
  completedAiIndexes?: number[]
  failedAiIndex?: number | null
  styles: PromptStyle[]
}

export const NO_GENERATION_MESSAGE = '先配置一个生成格，后面紧跟输出格'

/** A cell's display name in messages. */
export function cellDisplayName(cell: GridCell): string {
  return cell.moduleName || `模块${cell.cellIndex}`
}

function cellAt(cells: GridCell[], index: number): GridCell | undefined {
  return cells.find((c) => c.cellIndex === index)
}

function lacksInput(requests: { prompt: string; refs: unknown[] }[]): boolean {
  return requests.every((r) => r.prompt === '' && r.refs.length === 0)
}

function checkOutputCell(cell: GridCell, cells: GridCell[]): string {
  const left = cellAt(cells, cell.cellIndex - 1)
  if (cell.moduleKey === 'output-image' && left?.moduleKey !== 'ai-image-generation') {
    return '输出图片前面要紧跟「生成图片」'
  }
  if (cell.moduleKey === 'output-text' && left?.moduleKey !== 'ai-text-generation') {
    return '输出文本前面要紧跟「生成文本」'
  }
  return ''
}

function checkGenerationCell(cell: GridCell, cells: GridCell[], catalog: ModelCatalog, styles: PromptStyle[]): string {
  const n = cellDisplayName(cell)
  if (!cell.vendor || !cell.model) return `${n}还没有选模型`
  const model = findCellModel(cell, catalog)
  if (!model) return `${n} 的模型不在清单里`
  if (cellAt(cells, cell.cellIndex + 1)?.moduleKey !== followerKey(cell.moduleKey)) {
    return `${n} 后面必须紧跟对应的输出格`
  }
  if (cell.inputSources.length === 0) return `${n}还没有输入源，请点「+ 添加」`
  const gone = cell.inputSources.find((index) => !cellAt(cells, index))
  if (gone !== undefined) return `${n} 的输入源模块${gone}已经不在了`
  const requests = buildCellRequests(cell, cells, styles)
  let adapter: ReturnType<typeof getAdapter>
  try {
    adapter = getAdapter(model.providerKind)
  } catch (error) {
    return errorText(error)
  }

  if (cell.moduleKey === 'ai-text-generation') {
    if (!adapter.generateText) return `${n} 的模型不能生文`
    if (requests.some((r) => r.refs.length > 0) && model.vision !== true) return `${n} 的模型不能看图，换一个识图型号`
    if (lacksInput(requests)) return `${n} 缺少文本输入`
    return ''
  }

  if (!adapter.generateImage) return `${n} 的模型不能出图`
  const sources = cell.inputSources.map((i) => cellAt(cells, i)).filter((c): c is GridCell => c !== undefined)
  const explicitImages = sources.some(
    (s) =>
      isImageKey(s.moduleKey) ||
      s.moduleKey === 'output-image' ||
      (isFileKey(s.moduleKey) && s.mediaFiles.some((f) => mediaKind(f) === 'image')),
  )
  const earlierOutputFeeds = cells.some(
    (c) =>
      c.cellIndex < cell.cellIndex &&
      c.moduleKey === 'output-image' &&
      cellAt(cells, c.cellIndex - 1)?.moduleKey === 'ai-image-generation' &&
      !cell.inputSources.includes(c.cellIndex),
  )
  const someRefs = requests.some((r) => r.refs.length > 0)
  const willHaveRefs = explicitImages || someRefs || earlierOutputFeeds
  const mostRefs = requests.reduce((m, r) => Math.max(m, r.refs.length), 0)
  const params = imageParamsFor(model, { hasRefs: willHaveRefs })
  if (willHaveRefs && (params.refs === 'none' || params.maxRefs === 0)) {
    return explicitImages
      ? referenceCountProblem(params, Math.max(1, mostRefs))
      : '前面的输出图会当作参考图，当前模型不支持参考图，请换模型或去掉前面的出图'
  }
  if (someRefs) {
    const problem = referenceCountProblem(params, mostRefs)
    if (problem) return problem
  }
  if (params.refs === 'required' && !willHaveRefs) return referenceCountProblem(params, 0)
  if (lacksInput(requests) && !willHaveRefs) return `${n} 缺少输入`
  return ''
}

function checkInputCell(cell: GridCell, cells: GridCell[], styles: PromptStyle[]): string {
  if (cell.moduleKey === 'style-select' && cell.styleId && styles.length > 0 && !styles.some((s) => s.id === cell.styleId)) {
    return '该风格已删除，请重新选择'
  }
  const consumers = cells.filter((c) => c.moduleType === 'ai' && c.inputSources.includes(cell.cellIndex))
  if (consumers.length === 0) return ''
  const missing = cell.mediaFiles.find((f) => isKnownMissing(f.path))
  if (missing) return `「${missing.name || '文件'}」在本机找不到了，请重新上传`
  const imageConsumerLacksInput = () =>
    consumers.some((c) => c.moduleKey === 'ai-image-generation' && lacksInput(expandCellInputs(c, cells)))
  if (isImageKey(cell.moduleKey) && cell.mediaFiles.length === 0 && imageConsumerLacksInput()) return '还没上传图片'
  if (isFileKey(cell.moduleKey)) {
    if (cell.mediaFiles.length === 0) return '还没上传文件'
    const usable = cell.mediaFiles.some((f) => mediaKind(f) === 'image' || (f.text ?? '').trim() !== '')
    if (!usable) return '这些文件不能当提示词或参考图'
  }
  if (isVideoKey(cell.moduleKey)) return '当前模型不能把视频当输入，先不要挂到生成格'
  if (isTextKey(cell.moduleKey) && !cell.inputData.some((t) => (t ?? '').trim() !== '')) {
    const needed =
      consumers.some((c) => c.moduleKey === 'ai-text-generation') || imageConsumerLacksInput()
    if (needed) return '还没填写文本'
  }
  return ''
}

/** The first problem of a cell, or "" when it is fine. */
export function checkCell(cell: GridCell, cells: GridCell[], catalog: ModelCatalog, styles: PromptStyle[]): string {
  switch (cell.moduleType) {
    case 'output':
      return checkOutputCell(cell, cells)
    case 'ai':
      return checkGenerationCell(cell, cells, catalog, styles)
    case 'input':
      return checkInputCell(cell, cells, styles)
    default:
      return ''
  }
}

/** The message that stops a row from running, or "" when it may run. */
export function checkRow(row: Pick<GridRow, 'cells'>, catalog: ModelCatalog, styles: PromptStyle[]): string {
  if (!row.cells.some((c) => c.moduleType === 'ai')) return NO_GENERATION_MESSAGE
  const sorted = [...row.cells].sort((a, b) => a.cellIndex - b.cellIndex)
  for (const cell of sorted) {
    const message = checkCell(cell, row.cells, catalog, styles)
    if (message) return message
  }
  return ''
}

/** The step a cell belongs to: its own index for a generation cell, the one before for an output. */
function stepIndexOf(cell: GridCell): number | null {
  if (cell.moduleType === 'ai') return cell.cellIndex
  if (cell.moduleType === 'output') return cell.cellIndex - 1
  return null
}

/** The status lamp of a cell. */
export function cellLamp(cell: GridCell, context: LampContext, catalog: ModelCatalog): CellLamp {
  const message = checkCell(cell, context.cells, catalog, context.styles)
  if (message) return { tone: 'invalid', message }
  const step = stepIndexOf(cell)
  const failed = context.failedAiIndex
  if (context.status === 'failed' && failed !== undefined && failed !== null && step !== null && step === failed) {
    return { tone: 'failed', message: context.error || '生成失败' }
  }
  if (cell.moduleKey === '') return { tone: 'idle', message: '' }
  if (context.status === 'queued' || context.status === 'running') {
    if (step === null) return { tone: 'ready', message: '输入已就绪' }
    if ((context.completedAiIndexes ?? []).includes(step)) return { tone: 'ready', message: '这一步已完成' }
    if (context.activeAiIndex === step) return { tone: 'running', message: '正在生成' }
    return { tone: 'waiting', message: '等待生成' }
  }
  return { tone: 'idle', message: '' }
}
