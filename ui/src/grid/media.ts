// Files of grid cells: how a file's kind is decided, the limits, how files
// reach a cell and where they are stored, releasing files no cell holds any
// more, the missing-file registry and reading a file as request data. One concern, a cell's files,
// kept whole.

import { reactive, ref } from 'vue'
import { deleteAppDataFile, errorText, invokeCommand, localFileUrl, readAppDataFile, saveLocalFile } from '../bridge'
import { isFileKey, isImageKey, isSingleKind, isTextKey, isVideoKey } from './modules'
import type { CellKey, GridCell, GridMediaFile } from './types'
import { randomBase36 } from '../widgets/names'

export const MIB = 1024 * 1024
/** Per-file limit for images, text files and other files. */
export const FILE_LIMIT_BYTES = 20 * MIB
export const VIDEO_LIMIT_BYTES = 40 * MIB
/** Characters of a text file read into a cell, and of pasted text. */
export const TEXT_LIMIT_CHARS = 200000

/** Folder of the data directory that holds the files users put into cells. */
export const GRID_FILES_DIR = 'grid-files'

export const TEXT_EXTENSIONS = ['txt', 'md', 'csv', 'json', 'log', 'tsv']
export const VIDEO_EXTENSIONS = ['mp4', 'mov', 'webm', 'mkv', 'avi', 'm4v']
export const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'avif']

/** File-picker filters (the accept attribute) by cell class. */
export const PICKER_ACCEPT = {
  image: 'image/*',
  file: 'image/*,text/*,.txt,.md,.csv,.json,.log',
  video: 'video/*',
  text: 'text/*,.txt,.md,.csv,.json,.log',
} as const

/** The filter of the native open dialog of video cells. */
export const VIDEO_DIALOG_FILTER = { name: '视频', extensions: ['mp4', 'mov', 'webm', 'mkv', 'avi', 'm4v'] }

export type MediaKind = 'image' | 'video' | 'text' | 'other'

export type GridDropTarget = 'grid-text' | 'grid-image' | 'grid-file' | 'grid-video' | 'grid-other'

/** The drop-target id of a cell by its module key. */
export function dropTargetOf(key: CellKey): GridDropTarget {
  if (isTextKey(key)) return 'grid-text'
  if (isImageKey(key)) return 'grid-image'
  if (isFileKey(key)) return 'grid-file'
  if (isVideoKey(key)) return 'grid-video'
  return 'grid-other'
}

function lastComponent(path: string): string {
  const parts = path.split(/[\\/]/)
  return parts[parts.length - 1] ?? ''
}

function extensionOf(name: string): string {
  const base = lastComponent(name)
  const dot = base.lastIndexOf('.')
  return dot < 0 ? '' : base.slice(dot + 1).toLowerCase()
}

/** Kind of a file by its MIME type first, then by its name's extension. */
export function mediaKind(file: { name?: string; mimeType?: string; type?: string }): MediaKind {
  const mime = (file.mimeType ?? file.type ?? '').toLowerCase()
  if (mime.startsWith('image/')) return 'image'
  if (mime.startsWith('video/')) return 'video'
  if (mime.startsWith('text/') || mime === 'application/json') return 'text'
  const ext = extensionOf(file.name ?? '')
  if (TEXT_EXTENSIONS.includes(ext)) return 'text'
  if (VIDEO_EXTENSIONS.includes(ext)) return 'video'
  if (IMAGE_EXTENSIONS.includes(ext)) return 'image'
  return 'other'
}

/** Whether a path lies in a folder named grid-files (either separator, any case). */
export function isGridFilePath(path: string): boolean {
  return /(^|[\\/])grid-files[\\/]/i.test(path)
}

/** Paths under grid-files held by the cells (output images are results, never released here). */
export function referencedGridFiles(cells: Iterable<GridCell>): Set<string> {
  const held = new Set<string>()
  for (const cell of cells) {
    if (cell.moduleKey === 'output-image') continue
    for (const file of cell.mediaFiles) {
      const path = (file.path ?? '').trim()
      if (path && isGridFilePath(path)) held.add(path)
    }
  }
  return held
}

/** Deletes the files, all at once; a failure of one is ignored. */
export async function forgetGridFilePaths(paths: Iterable<string>): Promise<void> {
  await Promise.all(
    [...paths].map((path) =>
      deleteAppDataFile(path).catch(() => {
        // Deleting never fails visibly: a file left behind only costs space.
      }),
    ),
  )
}

/** Deletes the grid files held by the cells that `keep` does not name. */
export function forgetGridFiles(cells: Iterable<GridCell>, keep: Set<string>): Promise<void> {
  const gone = [...referencedGridFiles(cells)].filter((path) => !keep.has(path))
  return forgetGridFilePaths(gone)
}

/** The URL that shows a cell's file. */
export function mediaDisplayUrl(file: GridMediaFile): string {
  const dataUrl = file.dataUrl ?? ''
  if (dataUrl.startsWith('data:') || dataUrl.startsWith('blob:')) return dataUrl
  const path = file.path ?? ''
  if (path) return localFileUrl(path)
  return dataUrl
}

/** MIME type and Base64 of a data URL; any other text is taken as PNG Base64. */
export function parseDataUrl(text: string): { mimeType: string; b64: string } {
  const comma = text.indexOf(',')
  if (text.startsWith('data:') && comma >= 0) {
    const header = text.slice(5, comma)
    const mimeType = header.split(';')[0]!.trim() || 'image/png'
    return { mimeType, b64: text.slice(comma + 1) }
  }
  return { mimeType: 'image/png', b64: text }
}

const BASE64_TEXT = /^[A-Za-z0-9+/\s]+={0,2}\s*$/

/** A reference image as the adapters take it. */
export interface RefImage {
  b64: string
  mimeType?: string
}

/** Reads a cell's file as request data: its data URL, else its file on disk. */
export async function readReferenceImage(file: GridMediaFile): Promise<RefImage> {
  const dataUrl = file.dataUrl ?? ''
  const own = file.mimeType || ''
  if (dataUrl.startsWith('data:')) {
    const parsed = parseDataUrl(dataUrl)
    return { b64: parsed.b64, mimeType: own || parsed.mimeType }
  }
  const path = file.path ?? ''
  if (path) {
    const b64 = await readAppDataFile(path)
    return { b64, mimeType: own || 'image/png' }
  }
  if (dataUrl) {
    const parsed = parseDataUrl(dataUrl)
    if (BASE64_TEXT.test(parsed.b64)) return { b64: parsed.b64, mimeType: own || parsed.mimeType }
  }
  throw new Error(`参考图「${file.name || '未命名'}」缺少可用数据`)
}

/** The media list of an upload cell after other parts inject files into it. */
export function mergeMediaFiles(key: CellKey, existing: GridMediaFile[], injected: GridMediaFile[]): GridMediaFile[] {
  const texts = existing.filter((f) => f.text !== undefined)
  switch (key) {
    case 'image-upload-single':
      return injected.slice(0, 1)
    case 'file-upload-single':
      return [...texts, ...injected.slice(0, 1)]
    case 'image-upload-multi':
    case 'file-upload-multi':
      return [...texts, ...injected]
    default:
      return existing
  }
}

// ---------------------------------------------------------------------------
// Missing files

const missingPaths = reactive(new Set<string>())
const missingVersion = ref(0)

/** The set of paths found missing, with a counter views read to recompute checks. */
export const missingFileRegistry = {
  get version(): number {
    return missingVersion.value
  },
  has(path: string): boolean {
    return missingPaths.has(path)
  },
  clear(): void {
    if (missingPaths.size === 0) return
    missingPaths.clear()
    missingVersion.value++
  },
}

/** Whether the non-empty path is known to be missing. */
export function isKnownMissing(path: string | undefined): boolean {
  void missingVersion.value
  const key = (path ?? '').trim()
  return key !== '' && missingPaths.has(key)
}

/** Asks which of the paths still exist and updates the registry. */
export async function checkMissingFiles(paths: Iterable<string>): Promise<void> {
  const distinct = [...new Set([...paths].map((p) => (p ?? '').trim()).filter(Boolean))]
  if (distinct.length === 0) return
  let answer: unknown
  try {
    answer = await invokeCommand('app_data_files_exist', { paths: distinct })
  } catch {
    return
  }
  if (!Array.isArray(answer) || answer.length !== distinct.length) return
  let changed = false
  distinct.forEach((path, i) => {
    if (answer[i] === true) {
      if (missingPaths.delete(path)) changed = true
    } else if (!missingPaths.has(path)) {
      missingPaths.add(path)
      changed = true
    }
  })
  if (changed) missingVersion.value++
}

// ---------------------------------------------------------------------------
// Intake

/** What an intake needs of its surroundings. */
export interface IntakeContext {
  /** Shows an error notice. */
  notify: (message: string) => void
  /**
   * The grid files every row holds at the time of the call; files released
   * by the intake stay when they are in it. The intake calls it after it has
   * changed the cell.
   */
  remaining: () => Set<string>
}

export interface PickedFile {
  name: string
  type: string
  size: number
}

function limitFor(kind: MediaKind): number {
  return kind === 'video' ? VIDEO_LIMIT_BYTES : FILE_LIMIT_BYTES
}

function tooLarge(name: string, limit: number): string {
  return `「${name}」超过 ${Math.round(limit / MIB)}MB`
}

function readAs(file: Blob, how: 'text' | 'dataUrl'): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(typeof reader.result === 'string' ? reader.result : '')
    reader.onerror = () => reject(new Error('读文件失败'))
    try {
      if (how === 'text') reader.readAsText(file)
      else reader.readAsDataURL(file)
    } catch {
      reject(new Error('读文件失败'))
    }
  })
}

/**
 * Takes in one file the user picked or pasted: a text file becomes a text
 * entry, anything else is stored under grid-files. Oversized files are refused
 * with a notice and give null; a failed read or store throws.
 */
export async function storePickedFile(
  file: File,
  kind: MediaKind,
  notify: (message: string) => void,
): Promise<GridMediaFile | null> {
  const limit = limitFor(kind)
  if (file.size > limit) {
    notify(tooLarge(file.name, limit))
    return null
  }
  if (kind === 'text') {
    const text = await readAs(file, 'text')
    if (text.length > TEXT_LIMIT_CHARS) {
      notify(`「${file.name}」文本太长`)
      return null
    }
    return { name: file.name, dataUrl: '', mimeType: file.type || 'text/plain', text }
  }
  const dataUrl = await readAs(file, 'dataUrl')
  const parsed = parseDataUrl(dataUrl)
  const now = Date.now()
  const name = file.name || `paste-${now}.png`
  const path = await saveLocalFile({
    suggestedName: `${now.toString(36)}-${randomBase36(6)}-${name}`,
    contentsBase64: parsed.b64,
    subdirectory: GRID_FILES_DIR,
  })
  return { name, dataUrl: '', mimeType: file.type || parsed.mimeType, path }
}

/** Releases files a cell let go of, unless some row still holds them. */
async function release(files: GridMediaFile[], ctx: IntakeContext): Promise<void> {
  if (files.length === 0) return
  const keep = ctx.remaining()
  const paths = new Set<string>()
  for (const f of files) {
    const p = (f.path ?? '').trim()
    if (p && isGridFilePath(p) && !keep.has(p)) paths.add(p)
  }
  await forgetGridFilePaths(paths)
}

/** Replaces a single cell's file or appends to a multiple cell's list. */
async function placeFiles(cell: GridCell, added: GridMediaFile[], ctx: IntakeContext): Promise<void> {
  if (added.length === 0) return
  if (isSingleKind(cell.moduleKey)) {
    const old = cell.mediaFiles
    cell.mediaFiles = [added[0]!]
    // Output images are results and never released here; upload cells only.
    await release(old, ctx)
  } else {
    cell.mediaFiles = [...cell.mediaFiles, ...added]
  }
}

/**
 * Stores the accepted files one by one. A failed read or store ends the
 * intake: nothing reaches the cell and the files already stored are removed.
 */
async function storeAll(files: File[], cell: GridCell, ctx: IntakeContext): Promise<GridMediaFile[] | null> {
  const stored: GridMediaFile[] = []
  const single = isSingleKind(cell.moduleKey)
  for (const file of files) {
    let media: GridMediaFile | null
    try {
      media = await storePickedFile(file, mediaKind(file), ctx.notify)
    } catch (error) {
      ctx.notify(errorText(error))
      await forgetGridFilePaths(stored.map((f) => f.path ?? '').filter(Boolean))
      return null
    }
    if (media) {
      stored.push(media)
      if (single) break
    }
  }
  return stored
}

const VIDEO_BY_DIALOG = '视频请点格子用系统对话框选择'

/** Files picked with the cell's file picker, or dropped from the system onto its upload area. */
export async function takePickedFiles(cell: GridCell, files: File[], ctx: IntakeContext): Promise<void> {
  const key = cell.moduleKey
  let accepted: File[]
  if (isImageKey(key)) {
    accepted = files.filter((f) => mediaKind(f) === 'image')
  } else if (isFileKey(key)) {
    accepted = []
    for (const f of files) {
      const kind = mediaKind(f)
      if (kind === 'other' || kind === 'video') ctx.notify(`「${f.name}」不能当提示词或参考图`)
      else accepted.push(f)
    }
  } else if (isVideoKey(key)) {
    if (files.length > 0) ctx.notify(`${VIDEO_BY_DIALOG}，避免再走内存拷贝`)
    return
  } else {
    return
  }
  const stored = await storeAll(accepted, cell, ctx)
  if (stored) await placeFiles(cell, stored, ctx)
}

/**
 * The key an unconfigured cell takes before pasted files go in, or a refusal.
 * All videos are refused whatever the cell.
 */
export function pastedFilesPlan(cell: GridCell, files: File[]): { refuse: string } | { configure: CellKey } {
  if (files.length > 0 && files.every((f) => mediaKind(f) === 'video')) return { refuse: VIDEO_BY_DIALOG }
  if (cell.moduleKey !== '') return { configure: '' }
  const allImages = files.every((f) => mediaKind(f) === 'image')
  if (allImages) return { configure: files.length > 1 ? 'image-upload-multi' : 'image-upload-single' }
  return { configure: files.length > 1 ? 'file-upload-multi' : 'file-upload-single' }
}

/** Files pasted into the selected (already configured) cell. */
export async function takePastedFiles(cell: GridCell, files: File[], ctx: IntakeContext): Promise<void> {
  if (files.length > 0 && files.every((f) => mediaKind(f) === 'video')) {
    ctx.notify(VIDEO_BY_DIALOG)
    return
  }
  const key = cell.moduleKey
  if (isTextKey(key)) return takeTextFiles(cell, files, ctx)
  if (isVideoKey(key)) {
    ctx.notify(VIDEO_BY_DIALOG)
    return
  }
  if (!isImageKey(key) && !isFileKey(key)) {
    ctx.notify('这个格子不能粘贴文件')
    return
  }
  const accepted: File[] = []
  for (const f of files) {
    const kind = mediaKind(f)
    if (kind === 'video') ctx.notify(VIDEO_BY_DIALOG)
    else if (isImageKey(key) && kind !== 'image') ctx.notify(`「${f.name}」不是图片`)
    else if (isFileKey(key) && kind === 'other') ctx.notify(`「${f.name}」不能当提示词或参考图`)
    else accepted.push(f)
  }
  const stored = await storeAll(accepted, cell, ctx)
  if (stored) await placeFiles(cell, stored, ctx)
}

/** Text files for a text cell (its upload button, or files pasted into it). */
export async function takeTextFiles(cell: GridCell, files: File[], ctx: IntakeContext): Promise<void> {
  const texts: string[] = []
  for (const f of files) {
    if (mediaKind(f) !== 'text') {
      ctx.notify(`「${f.name}」不是文本`)
      continue
    }
    if (f.size > FILE_LIMIT_BYTES) {
      ctx.notify(tooLarge(f.name, FILE_LIMIT_BYTES))
      continue
    }
    let text: string
    try {
      text = await readAs(f, 'text')
    } catch (error) {
      ctx.notify(errorText(error))
      return
    }
    if (text.length > TEXT_LIMIT_CHARS) {
      ctx.notify(`「${f.name}」文本太长`)
      continue
    }
    texts.push(text)
  }
  if (texts.length === 0) return
  if (cell.moduleKey === 'text-input-single') {
    cell.inputData = [texts[0]!]
  } else {
    cell.inputData = [...cell.inputData.filter((t) => t.trim() !== ''), ...texts]
  }
}

/** The key an unconfigured cell takes before pasted text goes in, or a refusal. */
export function pastedTextPlan(cell: GridCell, text: string): { refuse: string } | { configure: CellKey } {
  if (text.length > TEXT_LIMIT_CHARS) return { refuse: '文本太长' }
  return { configure: cell.moduleKey === '' ? 'text-input-single' : '' }
}

/** Text pasted into the selected (already configured) cell. */
export async function takePastedText(cell: GridCell, text: string, ctx: IntakeContext): Promise<void> {
  if (text.length > TEXT_LIMIT_CHARS) {
    ctx.notify('文本太长')
    return
  }
  if (!isTextKey(cell.moduleKey) && !isFileKey(cell.moduleKey)) {
    ctx.notify('这个格子不能粘贴文字')
    return
  }
  await takeDroppedPayload(cell, { source: 'external', kind: 'text', name: '文本', text }, ctx)
}

/** The media payload of the drag-and-drop protocol, as far as cells read it. */
export interface DroppedMedia {
  source?: string
  kind: 'image' | 'video' | 'text'
  name?: string
  path?: string
  mimeType?: string
  text?: string
}

interface CopiedFile {
  path: string
  size: number
  name: string
}

/**
 * A drag payload dropped on a cell whose drop target accepts its kind: a text
 * goes into a text cell's entries or becomes a text file of a file cell; a
 * file is copied into grid-files.
 */
export async function takeDroppedPayload(cell: GridCell, payload: DroppedMedia, ctx: IntakeContext): Promise<boolean> {
  const key = cell.moduleKey
  const path = (payload.path ?? '').trim()
  if (isTextKey(key)) {
    if (typeof payload.text !== 'string') return false
    if (key === 'text-input-single') cell.inputData = [payload.text]
    else cell.inputData = [...cell.inputData.filter((t) => t.trim() !== ''), payload.text]
    return true
  }
  if (!isImageKey(key) && !isFileKey(key) && !isVideoKey(key)) return false
  if (!path) {
    if (isFileKey(key) && typeof payload.text === 'string') {
      const media: GridMediaFile = { name: payload.name || '文本.txt', dataUrl: '', mimeType: 'text/plain', text: payload.text }
      await placeFiles(cell, [media], ctx)
      return true
    }
    return false
  }
  let copy: CopiedFile
  try {
    copy = await invokeCommand<CopiedFile>('copy_into_app_data', {
      src: path,
      subdirectory: GRID_FILES_DIR,
      maxBytes: payload.kind === 'video' ? VIDEO_LIMIT_BYTES : FILE_LIMIT_BYTES,
    })
  } catch (error) {
    ctx.notify(errorText(error))
    return false
  }
  const media: GridMediaFile = { name: payload.name || copy.name, dataUrl: '', path: copy.path }
  if (payload.mimeType) media.mimeType = payload.mimeType
  await placeFiles(cell, [media], ctx)
  return true
}

/** Paths chosen in the native video dialog of a video cell. */
export async function takeVideoPaths(cell: GridCell, paths: string[], ctx: IntakeContext): Promise<void> {
  const chosen = isSingleKind(cell.moduleKey) ? paths.slice(0, 1) : paths
  for (const path of chosen) {
    const name = lastComponent(path.trim()) || 'video.mp4'
    await takeDroppedPayload(cell, { source: 'external', kind: 'video', name, path, mimeType: 'video/mp4' }, ctx)
  }
}

/** Removes one file from a cell (its × button) and releases it. */
export async function removeMediaFile(cell: GridCell, index: number, ctx: IntakeContext): Promise<void> {
  const file = cell.mediaFiles[index]
  if (!file) return
  cell.mediaFiles = cell.mediaFiles.filter((_, i) => i !== index)
  if (cell.moduleKey === 'output-image') return
  await release([file], ctx)
}
