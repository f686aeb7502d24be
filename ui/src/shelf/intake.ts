import { deleteAppDataFile, errorText, invokeCommand, localFileUrl, readAppDataFile, saveLocalFile } from '../bridge'
import { base64ToBytes, bytesToBase64, kindByExtension, showError, type LocalFile, type MediaDragPayload } from '../widgets'
import {
  FILE_LIMIT_BYTES,
  SHELF_DIR,
  TEXT_LIMIT,
  VIDEO_LIMIT_BYTES,
  type NewShelfItem,
  type Shelf,
  type ShelfKind,
} from './store'

// What lands on the shelf: files from the computer, payloads dragged inside the program, and
// pasted images and texts.

export type FileKind = ShelfKind | 'other'

/** A file's kind by its MIME type first, then by the extension of its name. */
export function fileKindOf(name: string, mimeType: string): FileKind {
  const mime = mimeType.toLowerCase()
  if (mime.startsWith('image/')) return 'image'
  if (mime.startsWith('video/')) return 'video'
  if (mime.startsWith('text/') || mime === 'application/json') return 'text'
  return kindByExtension(name) ?? 'other'
}

export function limitOf(kind: FileKind): number {
  return kind === 'video' ? VIDEO_LIMIT_BYTES : FILE_LIMIT_BYTES
}

export interface Measured {
  width?: number
  height?: number
  duration?: number
}

/** The natural size of an image or the length of a video, from its file; empty when unreadable. */
export function measureFile(kind: ShelfKind, path: string, timeoutMs = 4000): Promise<Measured> {
  return new Promise((resolve) => {
    const url = localFileUrl(path)
    if (kind === 'text' || !url) return resolve({})
    const timer = setTimeout(() => resolve(kind === 'video' ? { duration: 0 } : {}), timeoutMs)
    const done = (m: Measured) => {
      clearTimeout(timer)
      resolve(m)
    }
    if (kind === 'image') {
      const img = new Image()
      img.onload = () => done({ width: img.naturalWidth, height: img.naturalHeight })
      img.onerror = () => done({})
      img.src = url
    } else {
      const video = document.createElement('video')
      video.preload = 'metadata'
      video.muted = true
      video.onloadedmetadata = () => done({ duration: Number.isFinite(video.duration) ? video.duration : 0 })
      video.onerror = () => done({ duration: 0 })
      video.src = url
    }
  })
}

export interface IntakeDeps {
  measure: (kind: ShelfKind, path: string) => Promise<Measured>
}

export const defaultIntake: IntakeDeps = { measure: (kind, path) => measureFile(kind, path) }

function addText(shelf: Shelf, slotId: string, text: string, name: string): void {
  const trimmed = text.trim()
  if (!trimmed) return
  if (trimmed.length > TEXT_LIMIT) {
    showError('文本太长')
    return
  }
  shelf.addToSlot(slotId, { kind: 'text', name, text: trimmed })
}

async function addFile(shelf: Shelf, slotId: string, item: NewShelfItem, deps: IntakeDeps): Promise<void> {
  const measured = item.path ? await deps.measure(item.kind, item.path) : {}
  shelf.addToSlot(slotId, { ...item, ...measured })
}

/** The kind a file from the computer lands as, or null (said in a notice) when the shelf cannot take it. */
function acceptedKind(name: string, mimeType: string, size: number): ShelfKind | null {
  const kind = fileKindOf(name, mimeType)
  if (kind === 'other') {
    showError(`不支持「${name}」`)
    return null
  }
  const limit = limitOf(kind)
  if (size > limit) {
    showError(`「${name}」超过 ${limit / 1024 / 1024}MB`)
    return null
  }
  return kind
}

/** Files dropped from the computer, one after another. */
export async function takeFiles(shelf: Shelf, slotId: string, files: readonly File[], deps = defaultIntake): Promise<void> {
  for (const file of files) {
    const kind = acceptedKind(file.name, file.type, file.size)
    if (!kind) continue
    try {
      if (kind === 'text') {
        addText(shelf, slotId, await file.text(), file.name)
        continue
      }
      let bytes: Uint8Array
      try {
        bytes = new Uint8Array(await file.arrayBuffer())
      } catch {
        showError(`读不了「${file.name}」`)
        continue
      }
      const path = await saveLocalFile({
        suggestedName: `${Date.now().toString(36)}-${file.name}`,
        contentsBase64: bytesToBase64(bytes),
        subdirectory: SHELF_DIR,
      })
      const item: NewShelfItem = { kind, name: file.name, path }
      if (file.type) item.mimeType = file.type
      await addFile(shelf, slotId, item, deps)
    } catch (error) {
      showError(errorText(error))
    }
  }
}

interface CopiedFile {
  path: string
  size: number
  name: string
}

/**
 * Files of the computer named by path (dropped from another program), one after another: each is
 * copied into the shelf's folder within its kind's limit; a text file's copy is read into a text
 * item and then removed, as texts keep no file.
 */
export async function takeLocalFiles(shelf: Shelf, slotId: string, files: readonly LocalFile[], deps = defaultIntake): Promise<void> {
  for (const file of files) {
    const kind = acceptedKind(file.name, '', file.size)
    if (!kind) continue
    try {
      const copy = await invokeCommand<CopiedFile>('copy_into_app_data', { src: file.path, subdirectory: SHELF_DIR, maxBytes: limitOf(kind) })
      if (kind === 'text') {
        try {
          addText(shelf, slotId, new TextDecoder().decode(base64ToBytes(await readAppDataFile(copy.path))), file.name)
        } finally {
          await deleteAppDataFile(copy.path).catch(() => {})
        }
        continue
      }
      await addFile(shelf, slotId, { kind, name: file.name, path: copy.path }, deps)
    } catch (error) {
      showError(errorText(error))
    }
  }
}

/** A payload dragged inside the program (or a text from outside). */
export async function takePayload(
  shelf: Shelf,
  slotId: string,
  payload: MediaDragPayload,
  deps = defaultIntake,
): Promise<void> {
  // A card from the shelf itself only changes stacks: nothing is copied and nothing deleted.
  if (payload.source === 'shelf' && payload.itemId) {
    shelf.moveItem(payload.itemId, slotId)
    return
  }
  if (payload.kind === 'text' && typeof payload.text === 'string') {
    addText(shelf, slotId, payload.text, payload.name || '文本')
    return
  }
  const path = (payload.path ?? '').trim()
  if (!path) {
    showError('没有可拷的文件')
    return
  }
  try {
    const copy = await invokeCommand<CopiedFile>('copy_into_app_data', {
      src: path,
      subdirectory: SHELF_DIR,
      maxBytes: limitOf(payload.kind),
    })
    const item: NewShelfItem = { kind: payload.kind, name: payload.name || copy.name, path: copy.path }
    if (payload.mimeType) item.mimeType = payload.mimeType
    await addFile(shelf, slotId, item, deps)
  } catch (error) {
    showError(errorText(error))
  }
}

/** Ctrl+V over the panel: an image first, else plain text. */
export async function takePaste(shelf: Shelf, slotId: string, data: DataTransfer | null, deps = defaultIntake): Promise<void> {
  if (!data) return
  const image = Array.from(data.files ?? []).find((f) => f.type.startsWith('image/'))
  if (image) {
    if (image.size > FILE_LIMIT_BYTES) {
      showError('超过 20MB')
      return
    }
    let bytes: Uint8Array
    try {
      bytes = new Uint8Array(await image.arrayBuffer())
    } catch {
      showError('读剪贴板失败')
      return
    }
    try {
      const path = await saveLocalFile({
        suggestedName: `paste-${Date.now()}.png`,
        contentsBase64: bytesToBase64(bytes),
        subdirectory: SHELF_DIR,
      })
      await addFile(shelf, slotId, { kind: 'image', name: '截图.png', path, mimeType: image.type }, deps)
    } catch (error) {
      showError(errorText(error))
    }
    return
  }
  addText(shelf, slotId, data.getData('text/plain') ?? '', '文本')
}
