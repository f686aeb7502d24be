// Runs one grid row: its generation cells left to right, each cell's inputs
// expanded into requests, the results filled into the output cell that follows.

import { errorText } from '../bridge'
import { logToFile } from '../widgets/log'
import {
  composePrompt,
  extensionForMime,
  fitImageChoice,
  getAdapter,
  imageParamsFor,
  referenceCountProblem,
  relayStatusOf,
  type ImageResult,
  type ModelCatalog,
  type PromptStyle,
  type RefImage,
} from './deps'
import { mediaKind, readReferenceImage } from './media'
import { copyCell, findCellModel } from './model'
import { followerKey, isFileKey, isImageKey, isTextKey } from './modules'
import type { GridCell, GridMediaFile, GridRow } from './types'

/** One call of the model. */
export interface CellRequest {
  prompt: string
  refs: GridMediaFile[]
}

export type RowRunOutput = { kind: 'image'; path: string } | { kind: 'text'; text: string }

export interface RowRunProgress {
  activeAiIndex: number | null
  completedAiIndexes: number[]
  cells?: GridCell[]
  failedAiIndex?: number
}

export interface RowRunResult {
  cells: GridCell[]
  history: RowRunOutput[]
}

export interface SavedImage {
  path: string
  mimeType?: string
}

export type ImageSaver = (result: ImageResult) => Promise<SavedImage>

export interface RunRowOptions {
  signal?: AbortSignal
  styles?: PromptStyle[]
  onProgress?: (progress: RowRunProgress) => void
}

export const CANCELLED_TEXT = '已取消'
/** The prompt of an image request that has only reference images. */
export const REFS_ONLY_PROMPT = '根据参考图生成'
/** The prompt of a text request that has only images. */
export const IMAGES_ONLY_TEXT_PROMPT = '请识别图片内容'

/** The error that ends a failed run, with what was produced before it. */
export class RowRunError extends Error {
  noRetry: boolean
  cells?: GridCell[]
  history?: RowRunOutput[]
  /** The HTTP status of the failure behind it, when it had one. */
  status?: number

  constructor(message: string, options: { name?: string; noRetry?: boolean; cause?: unknown; status?: number } = {}) {
    super(message)
    this.name = options.name ?? 'RowRunError'
    this.noRetry = options.noRetry ?? false
    if (options.cause !== undefined) this.cause = options.cause
    if (options.status !== undefined) this.status = options.status
  }
}

export function isCancellation(error: unknown): boolean {
  return error instanceof Error && error.name === 'AbortError'
}

function cancelled(): RowRunError {
  return new RowRunError(CANCELLED_TEXT, { name: 'AbortError' })
}

/** A deep copy of a row: cells with their own lists and media files, and its image history. */
export function cloneRow(row: GridRow): GridRow {
  return {
    ...row,
    cells: row.cells.map(copyCell),
    imageHistory: row.imageHistory.map((h) => ({ ...h })),
    completedAiIndexes: row.completedAiIndexes ? [...row.completedAiIndexes] : row.completedAiIndexes,
  }
}

// ---------------------------------------------------------------------------
// Batch expansion

function cellAt(cells: GridCell[], index: number): GridCell | undefined {
  return cells.find((c) => c.cellIndex === index)
}

/** Named sources in the user's order, then every earlier result cell not named. */
function sourcesOf(cell: GridCell, cells: GridCell[]): { cell: GridCell; implicit: boolean }[] {
  const out: { cell: GridCell; implicit: boolean }[] = []
  for (const index of cell.inputSources) {
    const source = cellAt(cells, index)
    if (source) out.push({ cell: source, implicit: false })
  }
  const sorted = [...cells].sort((a, b) => a.cellIndex - b.cellIndex)
  for (const c of sorted) {
    if (c.cellIndex >= cell.cellIndex) break
    if ((c.moduleKey === 'output-image' || c.moduleKey === 'output-text') && !cell.inputSources.includes(c.cellIndex)) {
      out.push({ cell: c, implicit: true })
    }
  }
  return out
}

function nonEmptyTrimmed(values: string[]): string[] {
  return values.map((v) => (v ?? '').trim()).filter((v) => v !== '')
}

function fileTexts(cell: GridCell): string[] {
  return nonEmptyTrimmed(cell.mediaFiles.map((f) => f.text ?? ''))
}

function imageFiles(cell: GridCell): GridMediaFile[] {
  return cell.mediaFiles.filter((f) => mediaKind(f) === 'image')
}

function joinLines(parts: string[]): string {
  return parts.filter((p) => p !== '').join('\n').trim()
}

function expandTextCell(cell: GridCell, cells: GridCell[]): CellRequest[] {
  const texts: string[] = []
  const refs: GridMediaFile[] = []
  for (const { cell: source } of sourcesOf(cell, cells)) {
    const key = source.moduleKey
    if (isTextKey(key) || key === 'output-text') texts.push(...nonEmptyTrimmed(source.inputData))
    else if (isImageKey(key) || key === 'output-image') refs.push(...source.mediaFiles)
    else if (isFileKey(key)) {
      texts.push(...fileTexts(source))
      refs.push(...imageFiles(source))
    }
  }
  return [{ prompt: texts.join('\n').trim(), refs }]
}

interface Ref {
  file: GridMediaFile
  batch: boolean
}

function expandImageCell(cell: GridCell, cells: GridCell[]): CellRequest[] {
  const fixed: string[] = []
  const batchTexts: string[] = []
  const refs: Ref[] = []
  const addRefs = (files: GridMediaFile[], batch: boolean) => refs.push(...files.map((file) => ({ file, batch })))
  for (const { cell: source, implicit } of sourcesOf(cell, cells)) {
    const key = source.moduleKey
    if (implicit) {
      if (key === 'output-image') addRefs(source.mediaFiles, false)
      else fixed.push(...nonEmptyTrimmed(source.inputData))
      continue
    }
    switch (key) {
      case 'text-input-single':
      case 'output-text':
        fixed.push(...nonEmptyTrimmed(source.inputData))
        break
      case 'text-input-multi': {
        const entries = nonEmptyTrimmed(source.inputData)
        ;(entries.length > 1 ? batchTexts : fixed).push(...entries)
        break
      }
      case 'image-upload-single':
      case 'output-image':
        addRefs(source.mediaFiles, false)
        break
      case 'image-upload-multi':
        addRefs(source.mediaFiles, source.mediaFiles.length > 1)
        break
      case 'file-upload-single':
        fixed.push(...fileTexts(source))
        addRefs(imageFiles(source), false)
        break
      case 'file-upload-multi': {
        const texts = fileTexts(source)
        ;(texts.length > 1 ? batchTexts : fixed).push(...texts)
        const images = imageFiles(source)
        addRefs(images, images.length > 1)
        break
      }
      default:
        break
    }
  }
  if (cell.outputMode === 'single') {
    return [{ prompt: joinLines([...fixed, ...batchTexts]), refs: refs.map((r) => r.file) }]
  }
  const batchRefs = refs.filter((r) => r.batch)
  const textLoop = batchTexts.length > 0 ? batchTexts : ['']
  const refLoop: (Ref | null)[] = batchRefs.length > 0 ? batchRefs : [null]
  const requests: CellRequest[] = []
  for (const text of textLoop) {
    for (const pick of refLoop) {
      requests.push({
        prompt: joinLines([...fixed, text]),
        refs: refs.filter((r) => !r.batch || r === pick).map((r) => r.file),
      })
    }
  }
  return requests
}

/** The batch expansion of one generation cell: one request per call of the model. */
export function expandCellInputs(cell: GridCell, cells: GridCell[]): CellRequest[] {
  if (cell.moduleKey === 'ai-text-generation') return expandTextCell(cell, cells)
  return expandImageCell(cell, cells)
}

/** The requests a run would send: the expansion, the default prompt and the picture styles. */
export function buildCellRequests(cell: GridCell, cells: GridCell[], styles: PromptStyle[]): CellRequest[] {
  const chosen: PromptStyle[] = []
  for (const index of cell.inputSources) {
    const source = cellAt(cells, index)
    if (!source || source.moduleKey !== 'style-select' || !source.styleId) continue
    const style = styles.find((s) => s.id === source.styleId)
    if (style) chosen.push(style)
  }
  const isImage = cell.moduleKey === 'ai-image-generation'
  return expandCellInputs(cell, cells).map((request) => {
    let prompt = request.prompt
    if (prompt === '' && isImage && request.refs.length > 0) prompt = REFS_ONLY_PROMPT
    for (const style of chosen) prompt = composePrompt(prompt, style)
    return { prompt, refs: request.refs }
  })
}

// ---------------------------------------------------------------------------
// Running

function refsOrder(refs: GridMediaFile[], cells: GridCell[]): string {
  if (refs.length === 0) return 'none'
  return refs
    .map((ref) => {
      const name = ref.name || 'unnamed'
      const holder = cells.find((c) => c.mediaFiles.includes(ref))
      return holder ? `模块${holder.cellIndex}:${holder.moduleName}/${name}` : `未挂格/${name}`
    })
    .join(' | ')
}

function logPrompt(prompt: string): string {
  return prompt.replace(/\s+/g, ' ').slice(0, 240)
}

function copyCells(cells: GridCell[]): GridCell[] {
  return cells.map(copyCell)
}

function fail(message: string): never {
  throw new RowRunError(message)
}

/**
 * Runs a row on a copy of its cells and answers the filled cells and the
 * results in the order produced. Never changes the row, a document or the history.
 */
export async function runGridRow(
  row: GridRow,
  catalog: ModelCatalog,
  saveImage: ImageSaver,
  options: RunRowOptions = {},
): Promise<RowRunResult> {
  const { signal, onProgress } = options
  const styles = options.styles && options.styles.length > 0 ? options.styles : catalog.styles
  const cells = copyCells(row.cells)
  for (const cell of cells) {
    if (cell.moduleKey === 'output-text') cell.inputData = []
    if (cell.moduleKey === 'output-image') cell.mediaFiles = []
  }
  const history: RowRunOutput[] = []
  const completed: number[] = []
  const report = (progress: RowRunProgress) => onProgress?.(progress)

  const generators = cells.filter((c) => c.moduleType === 'ai').sort((a, b) => a.cellIndex - b.cellIndex)
  if (generators.length === 0) {
    const error = new RowRunError('这一行还没有「生成」单元格')
    error.cells = copyCells(cells)
    error.history = []
    throw error
  }

  // Each result shows in its output cell as soon as it is there, so that a run cancelled or stalled
  // later keeps it in the row.
  const reportResult = (cell: GridCell) =>
    report({ activeAiIndex: cell.cellIndex, completedAiIndexes: [...completed], cells: copyCells(cells) })

  for (const cell of generators) {
    if (signal?.aborted) {
      const error = cancelled()
      // Cancelled between two cells: what the earlier cells made goes with it.
      if (history.length > 0) {
        error.cells = copyCells(cells)
        error.history = [...history]
      }
      throw error
    }
    report({ activeAiIndex: cell.cellIndex, completedAiIndexes: [...completed] })
    let produced = 0
    try {
      const name = cell.moduleName
      const output = cellAt(cells, cell.cellIndex + 1)
      if (!output || output.moduleKey !== followerKey(cell.moduleKey)) fail(`${name} 后面必须紧跟对应的输出格`)
      if (cell.inputSources.length === 0) fail(`${name}还没有输入源，请点「+ 添加」`)
      const requests = buildCellRequests(cell, cells, styles)
      const model = findCellModel(cell, catalog)
      if (!model) fail(`${name} 的模型不在清单里`)
      const adapter = getAdapter(model.providerKind)
      const checkAbort = () => {
        if (signal?.aborted) throw cancelled()
      }

      if (cell.moduleKey === 'ai-text-generation') {
        const generateText = adapter.generateText
        if (!generateText) fail('该模型不能生文')
        if (!requests.some((r) => r.prompt !== '' || r.refs.length > 0)) fail('生成文本缺少文本输入')
        output.inputData = []
        for (const request of requests) {
          checkAbort()
          if (request.refs.length > 0 && model.vision !== true) fail(`${name} 的模型不能看图，换一个识图型号`)
          const images: RefImage[] = []
          for (const ref of request.refs) images.push(await readReferenceImage(ref))
          const prompt = request.prompt || IMAGES_ONLY_TEXT_PROMPT
          void logToFile(
            'info',
            `grid text model=${model.id} kind=${model.providerKind} vision=${model.vision === true} order=${refsOrder(request.refs, cells)} prompt=${logPrompt(prompt)}`,
          )
          const answer = await generateText({ model: model.id, prompt, ...(images.length > 0 ? { images } : {}) })
          output.inputData.push(answer.text)
          history.push({ kind: 'text', text: answer.text })
          produced++
          reportResult(cell)
          checkAbort()
        }
      } else {
        const generateImage = adapter.generateImage
        if (!generateImage) fail('该模型不能出图')
        if (!requests.some((r) => r.prompt !== '' || r.refs.length > 0)) fail('生成图片缺少输入')
        output.mediaFiles = []
        for (const request of requests) {
          checkAbort()
          const prompt = request.prompt || REFS_ONLY_PROMPT
          const images: RefImage[] = []
          for (const ref of request.refs) images.push(await readReferenceImage(ref))
          void logToFile(
            'info',
            `grid refs model=${model.id} kind=${model.providerKind} order=${refsOrder(request.refs, cells)} prompt=${logPrompt(prompt)}`,
          )
          const params = imageParamsFor(model, { hasRefs: images.length > 0 })
          const problem = referenceCountProblem(params, images.length)
          if (problem) fail(problem)
          const choice = fitImageChoice(
            { aspectRatio: cell.aspectRatio, imageResolution: cell.imageResolution, imageQuality: cell.imageQuality },
            params,
          )
          const result = await generateImage(
            {
              model: model.id,
              prompt,
              aspectRatio: choice.aspectRatio,
              imageResolution: choice.imageResolution,
              imageQuality: choice.imageQuality,
              requestModel: model.requestModel,
              apiPath: model.apiPath,
              referenceImages: images,
            },
            { signal },
          )
          const saved = await saveImage(result)
          const mimeType = saved.mimeType || result.mimeType || ''
          const file: GridMediaFile = { name: `out-${Date.now()}.${extensionForMime(mimeType)}`, dataUrl: '', path: saved.path }
          if (mimeType) file.mimeType = mimeType
          output.mediaFiles.push(file)
          history.push({ kind: 'image', path: saved.path })
          produced++
          reportResult(cell)
          checkAbort()
        }
      }
    } catch (caught) {
      const wasCancelled = isCancellation(caught) || signal?.aborted === true
      let error: RowRunError
      if (wasCancelled) {
        error = cancelled()
      } else {
        let message = caught instanceof RowRunError ? caught.message : errorText(caught)
        if (produced > 0) {
          message += cell.moduleKey === 'ai-text-generation' ? `（已完成 ${produced} 条）` : `（已完成 ${produced} 张）`
        }
        error = new RowRunError(message, { cause: caught, status: relayStatusOf(caught) })
      }
      error.noRetry = completed.length > 0 || (produced > 0 && !wasCancelled)
      error.cells = copyCells(cells)
      error.history = [...history]
      if (error.noRetry && error.status !== undefined && [429, 502, 503].includes(error.status)) {
        void logToFile(
          'warn',
          `row retry skipped row=${row.id} failedCell=${cell.cellIndex} status=${error.status} done=${completed.length} produced=${history.length}`,
        )
      }
      report({ activeAiIndex: null, completedAiIndexes: [...completed], cells: copyCells(cells), failedAiIndex: cell.cellIndex })
      throw error
    }
    completed.push(cell.cellIndex)
    report({ activeAiIndex: cell.cellIndex, completedAiIndexes: [...completed], cells: copyCells(cells) })
  }

  report({ activeAiIndex: null, completedAiIndexes: [...completed] })
  return { cells, history }
}
