// Taking images into chat: files picked in a dialog, dropped or pasted, and drag payloads of the
// application, all stored under chat-files.

import { errorText, invokeCommand, localFileUrl, readAppDataFile, saveLocalFile } from '../../bridge'
import { mimeFromAddress } from '../../adapters'
import { CHAT_FILES_DIR } from '../documents'
import { CHAT_FILE_LIMIT } from '../invoke'
import type { ChatImage } from '../types'
import { storedImageName } from './display'

export interface CopiedFile {
  path: string
  size: number
  name: string
}

export function imageUrl(path: string): string {
  return localFileUrl(path)
}

/** A file of the user's folders copied into chat-files (20 MiB at most). */
export function copyIntoChat(src: string): Promise<CopiedFile> {
  return invokeCommand<CopiedFile>('copy_into_app_data', { src, subdirectory: CHAT_FILES_DIR, maxBytes: CHAT_FILE_LIMIT })
}

export async function pickedImage(src: string): Promise<ChatImage> {
  const copy = await copyIntoChat(src)
  return { path: copy.path, name: copy.name, mimeType: mimeFromAddress(copy.path) ?? 'image/png' }
}

function readAs(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(typeof reader.result === 'string' ? reader.result : '')
    reader.onerror = () => reject(new Error('读文件失败'))
    reader.readAsDataURL(file)
  })
}

/**
 * A dropped or pasted image stored under a unique name (every pasted picture is called
 * "image.png"); the part keeps the file's own name.
 */
export async function storeDroppedImage(file: File): Promise<ChatImage> {
  const dataUrl = await readAs(file)
  const comma = dataUrl.indexOf(',')
  const b64 = comma >= 0 ? dataUrl.slice(comma + 1) : ''
  const name = file.name || 'image.png'
  const path = await saveLocalFile({ suggestedName: storedImageName(name), contentsBase64: b64, subdirectory: CHAT_FILES_DIR })
  return { path, name, mimeType: file.type || mimeFromAddress(name) || 'image/png' }
}

export async function readTextFile(path: string): Promise<string> {
  const b64 = await readAppDataFile(path)
  const bytes = Uint8Array.from(atob(b64.replace(/\s+/g, '')), (c) => c.charCodeAt(0))
  return new TextDecoder('utf-8').decode(bytes)
}

export { errorText }
