// The two ways of sending from the nearby page: picking files and dropping onto a peer.
import { invokeCommand, saveLocalFile } from '../bridge'
import { openFileDialog } from '../shell'
import {
  bytesToBase64,
  confirmMediaReceived,
  droppedLocalFiles,
  readMediaDrag,
  releaseMediaMove,
  showError,
  type LocalFile,
} from '../widgets'
import { lanSend, whenDelivered, type LanSendItem } from './client'
import { fileBaseName, sanitizeFileName } from './format'

export const MAX_PICKED_FILES = 10
export const MAX_DROPPED_BYTES = 80 * 1024 * 1024
export const TOO_MANY_TEXT = '一次最多 10 个文件'
export const TOO_BIG_TEXT = '大文件请用「发文件」选取'
export const OUTBOX_DIR = 'lan-outbox'
export const NOTHING_TO_SEND_TEXT = '没有可发的文件'

/** "发文件": pick up to ten files and send them. */
export async function sendPicked(peerId: string): Promise<void> {
  const picked = await openFileDialog({ multiple: true })
  if (!picked) return
  const paths = Array.isArray(picked) ? picked : [picked]
  if (paths.length === 0) return
  if (paths.length > MAX_PICKED_FILES) {
    showError(TOO_MANY_TEXT)
    return
  }
  await lanSend(
    peerId,
    paths.map((path) => ({ path, name: fileBaseName(path) })),
  ).catch(() => {})
}

/** A drop on a peer: the program's own drag first, else the files of the operating system. */
export async function sendDropped(peerId: string, event: DragEvent): Promise<void> {
  const own = readMediaDrag(event.dataTransfer)
  const item: LanSendItem | null = own?.path
    ? { path: own.path, name: own.name }
    : own?.kind === 'text' && own.text
      ? { text: own.text, name: own.name || '文本.txt' }
      : null
  if (own && item) {
    const items = [item]
    // A shelf card sent by path is the shelf's own file, read while it is sent (and again after a
    // PIN): a card moved off with Shift goes only once this very send has ended "已送达".
    if (own.source === 'shelf') {
      void whenDelivered(items).then((delivered) => (delivered ? confirmMediaReceived(own) : releaseMediaMove(own)))
    }
    await lanSend(peerId, items).catch(() => {})
    return
  }
  const files = Array.from(event.dataTransfer?.files ?? [])
  const named = files.length ? null : droppedLocalFiles(event.dataTransfer)
  const items: LanSendItem[] = []
  if (named) {
    const local = await named
    if (local?.length) {
      await sendLocalFiles(peerId, local)
      return
    }
  }
  for (const file of files) {
    if (file.size > MAX_DROPPED_BYTES) {
      showError(TOO_BIG_TEXT)
      continue
    }
    const bytes = new Uint8Array(await file.arrayBuffer())
    const path = await saveLocalFile({
      suggestedName: `${Date.now().toString(36)}-${sanitizeFileName(file.name)}`,
      contentsBase64: bytesToBase64(bytes),
      subdirectory: OUTBOX_DIR,
    })
    const item: LanSendItem = { path, name: file.name }
    if (file.type) item.mime = file.type
    items.push(item)
  }
  if (items.length > 0) await lanSend(peerId, items).catch(() => {})
  else if (files.length === 0) showError(NOTHING_TO_SEND_TEXT)
}

/** Files dropped from another program by path: each is staged in the outbox, then all go in one send. */
async function sendLocalFiles(peerId: string, files: readonly LocalFile[]): Promise<void> {
  const items: LanSendItem[] = []
  for (const file of files) {
    if (file.size > MAX_DROPPED_BYTES) {
      showError(TOO_BIG_TEXT)
      continue
    }
    const copy = await invokeCommand<{ path: string }>('copy_into_app_data', {
      src: file.path,
      subdirectory: OUTBOX_DIR,
      maxBytes: MAX_DROPPED_BYTES,
    })
    items.push({ path: copy.path, name: file.name })
  }
  if (items.length > 0) await lanSend(peerId, items).catch(() => {})
}
