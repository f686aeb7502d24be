// Running one call: a grid row through the row runner, or a workflow through its engine, with
// progress steps, and every generated image stored for chat.

import { deleteAppDataFile, downloadToLocal, errorText, invokeCommand, saveLocalFile } from '../bridge'
import { extensionForMime, mimeFromAddress, sniffImageMime, stripDataUrl, type ImageResult } from '../adapters'
import type { ModelCatalog, PromptStyle } from '../catalog'
import { runGridRow, type GridCell, type GridRow, type RowRunProgress } from '../grid'
import { applyWatermark } from '../watermark'
import { CHAT_FILES_DIR } from './documents'
import { applyRowInputs } from './tools'
import type { InvokeInput, InvokeResult, InvokeStep } from './types'
import type { SavedChatImage } from './workflows'

export const CHAT_FILE_LIMIT = 20 * 1024 * 1024

function randomUuid(): string {
  return globalThis.crypto?.randomUUID?.() ?? `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`
}

// Shared by every saver, so two images of one millisecond get two names.
let counter = 0

/** "chat-{ms}-{n}.{ext}": a counter keeps two images of one millisecond apart. */
export function chatImageName(mimeType: string, now = Date.now()): string {
  counter += 1
  return `chat-${now}-${counter}.${extensionForMime(mimeType)}`
}

/** The saver both runners get: marks, stores under chat-files and enters the history. */
export function chatImageSaver(title: string) {
  return async (image: { b64?: string; url?: string; mimeType?: string }): Promise<SavedChatImage> => {
    const marked = await applyWatermark(image as ImageResult)
    const b64 = typeof marked.b64 === 'string' && marked.b64 !== '' ? stripDataUrl(marked.b64).replace(/\s+/g, '') : ''
    const url = typeof marked.url === 'string' ? marked.url : ''
    const type = marked.mimeType || (b64 ? sniffImageMime(b64) : undefined) || 'image/png'
    const name = chatImageName(type)
    let saved: SavedChatImage
    if (b64) {
      const path = await saveLocalFile({ suggestedName: name, contentsBase64: b64, subdirectory: CHAT_FILES_DIR })
      saved = { preview: `data:${type};base64,${b64}`, path, mimeType: type }
    } else if (url) {
      // A generated image has no size limit, as from the grid or the canvas: only images the
      // user adds to chat are capped.
      const download = await downloadToLocal(url, name)
      const copy = await invokeCommand<{ path: string }>('copy_into_app_data', { src: download, subdirectory: CHAT_FILES_DIR })
      await deleteAppDataFile(download).catch(() => {})
      saved = { preview: copy.path, path: copy.path, mimeType: mimeFromAddress(copy.path) ?? type }
    } else {
      throw new Error('出图结果既没有 base64 也没有 URL')
    }
    const entry = {
      id: `chat-${randomUuid()}`,
      kind: 'image',
      title: title || '对话出图',
      createdAt: Date.now(),
      resultText: null,
      resultPath: saved.path,
      source: 'chat',
    }
    await invokeCommand('append_history', { entry }).catch(() => {})
    return saved
  }
}

function generationCells(row: GridRow): GridCell[] {
  return row.cells.filter((c) => c.moduleType === 'ai').sort((a, b) => a.cellIndex - b.cellIndex)
}

/** One step per generation cell, toned by the runner's progress. */
export function rowSteps(row: GridRow, progress: RowRunProgress | null): { steps: InvokeStep[]; progress: string } {
  const steps = generationCells(row).map((cell): InvokeStep => {
    let tone: InvokeStep['tone'] = 'waiting'
    if (progress?.failedAiIndex === cell.cellIndex) tone = 'error'
    else if (progress?.completedAiIndexes.includes(cell.cellIndex)) tone = 'done'
    else if (progress?.activeAiIndex === cell.cellIndex) tone = 'running'
    return { id: `cell-${cell.cellIndex}`, label: cell.moduleName || `模块${cell.cellIndex}`, tone }
  })
  const active = progress?.activeAiIndex
  return { steps, progress: active !== null && active !== undefined ? `正在跑第 ${active} 格` : '' }
}

export interface RowCallOptions {
  catalog: ModelCatalog
  styles: PromptStyle[]
  signal: AbortSignal
  onSteps: (steps: InvokeStep[], progress: string) => void
}

/** Runs a copy of the row with the call's inputs; answers its output texts and images. */
export async function runRowCall(row: GridRow, inputs: InvokeInput[], options: RowCallOptions): Promise<InvokeResult> {
  const copy = applyRowInputs(row, inputs)
  const first = rowSteps(copy, null)
  options.onSteps(first.steps, first.progress)
  const result = await runGridRow(copy, options.catalog, chatImageSaver(row.name || '对话任务'), {
    signal: options.signal,
    styles: options.styles,
    onProgress: (progress) => {
      const next = rowSteps(copy, progress)
      options.onSteps(next.steps, next.progress)
    },
  })
  const texts: string[] = []
  const images: InvokeResult['images'] = []
  for (const cell of [...result.cells].sort((a, b) => a.cellIndex - b.cellIndex)) {
    if (cell.moduleKey === 'output-text') texts.push(...cell.inputData.filter((t) => t !== ''))
    if (cell.moduleKey === 'output-image') {
      for (const f of cell.mediaFiles) {
        if (f.path) images.push({ path: f.path, name: f.name || '出图.png', mimeType: f.mimeType || 'image/png' })
      }
    }
  }
  return { texts, images }
}

export { errorText }
