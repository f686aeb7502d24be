// What the composer takes in: dropped or pasted files, files picked in the dialog, and drag
// payloads of the application, each checked against the limits of one message.

import { readMediaDrag, externalTextPayload, type MediaDragPayload } from '../../widgets/mediaDrag'
import type { ChatImage } from '../types'
import { MAX_IMAGES, MAX_TEXT_CHARS, NO_VIDEO_TEXT, fileKind, refusal } from './display'
import { copyIntoChat, errorText, pickedImage, readTextFile, storeDroppedImage } from './images'

export interface Attachments {
  images: ChatImage[]
  files: { name: string; text: string }[]
}

export const TEXT_TOO_LONG = '文本超过 50k 字'
const TOO_MANY = `一次最多 ${MAX_IMAGES} 张图`

function readText(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(typeof reader.result === 'string' ? reader.result : '')
    reader.onerror = () => reject(new Error('读文件失败'))
    reader.readAsText(file)
  })
}

function addText(into: Attachments, name: string, text: string, notify: (m: string) => void): void {
  if (text.length > MAX_TEXT_CHARS) notify(TEXT_TOO_LONG)
  else into.files.push({ name, text })
}

/** Dropped or pasted files: images stored under unique names, text files read, the rest refused. */
export async function takeFiles(files: File[], into: Attachments, notify: (message: string) => void): Promise<void> {
  const told = new Set<string>()
  const tell = (m: string) => {
    if (!told.has(m)) notify(m)
    told.add(m)
  }
  for (const file of files) {
    const refused = refusal(file, into.images.length)
    if (refused) {
      tell(refused)
      continue
    }
    try {
      if (fileKind(file) === 'image') into.images.push(await storeDroppedImage(file))
      else addText(into, file.name, await readText(file), tell)
    } catch (error) {
      tell(errorText(error))
    }
  }
}

/** Files chosen in the dialog "附件": copied into chat-files; text files read back as UTF-8. */
export async function takePicked(paths: string[], into: Attachments, notify: (message: string) => void): Promise<void> {
  for (const path of paths) {
    const lower = path.toLowerCase()
    try {
      if (lower.endsWith('.txt') || lower.endsWith('.md')) {
        const copy = await copyIntoChat(path)
        addText(into, copy.name, await readTextFile(copy.path), notify)
      } else if (into.images.length >= MAX_IMAGES) {
        notify(TOO_MANY)
        return
      } else {
        into.images.push(await pickedImage(path))
      }
    } catch (error) {
      notify(errorText(error))
    }
  }
}

/** A drag payload of the application, or plain text from elsewhere; null when it is neither. */
export function payloadOf(dataTransfer: DataTransfer | null): MediaDragPayload | null {
  return readMediaDrag(dataTransfer) ?? externalTextPayload(dataTransfer)
}

export type PayloadOutcome = { text: string } | { image: ChatImage } | { refused: string } | null

export async function takePayload(payload: MediaDragPayload, imagesSoFar: number): Promise<PayloadOutcome> {
  if (payload.kind === 'video') return { refused: NO_VIDEO_TEXT }
  if (payload.kind === 'text' && typeof payload.text === 'string') return { text: payload.text }
  if (payload.kind === 'image' && payload.path) {
    if (imagesSoFar >= MAX_IMAGES) return { refused: TOO_MANY }
    try {
      const copy = await copyIntoChat(payload.path)
      return { image: { path: copy.path, name: payload.name || copy.name, mimeType: payload.mimeType || 'image/png' } }
    } catch (error) {
      return { refused: errorText(error) }
    }
  }
  return null
}
