import { bytesToBase64, type LocalFile } from '../widgets'
import { libraryClient } from './client'
import { IMPORT_LIMIT_BYTES, failureText } from './helpers'

// Files dropped or picked from the computer, imported into one library folder one after another.
// The web view's File objects carry no path here, so they travel as bytes; files dropped from
// another program arrive as paths (named by their URIs) and are copied from where they lie.

export interface ImportProgress {
  name: string
  index: number
  total: number
  /** Of the current file, 0 to 1. */
  fraction: number
}

class Aborted extends Error {}

async function readBytes(file: File, signal: AbortSignal, progress: (fraction: number) => void): Promise<Uint8Array> {
  if (typeof file.stream !== 'function') return new Uint8Array(await file.arrayBuffer())
  const reader = file.stream().getReader()
  const chunks: Uint8Array[] = []
  let read = 0
  const stop = () => void reader.cancel().catch(() => {})
  signal.addEventListener('abort', stop)
  try {
    for (;;) {
      if (signal.aborted) throw new Aborted()
      const { done, value } = await reader.read()
      if (signal.aborted) throw new Aborted()
      if (done) break
      chunks.push(value)
      read += value.length
      progress(file.size ? (0.9 * read) / file.size : 0.9)
    }
  } finally {
    signal.removeEventListener('abort', stop)
  }
  const out = new Uint8Array(read)
  let at = 0
  for (const c of chunks) {
    out.set(c, at)
    at += c.length
  }
  return out
}

/**
 * Imports `files` into `relative`; answers the notes of the files that failed ("「name」error").
 * An abort ends the loop at once, without a note for the file it interrupted.
 */
export async function importFiles(
  files: readonly (File | LocalFile)[],
  relative: string,
  signal: AbortSignal,
  onProgress: (progress: ImportProgress) => void,
): Promise<string[]> {
  const notes: string[] = []
  for (let index = 0; index < files.length; index++) {
    if (signal.aborted) break
    const file = files[index]!
    const report = (fraction: number) => onProgress({ name: file.name, index, total: files.length, fraction })
    report(0)
    if (file.size > IMPORT_LIMIT_BYTES) {
      notes.push(`「${file.name}」超过 50MB`)
      continue
    }
    try {
      if (file instanceof Blob) {
        const bytes = await readBytes(file, signal, report)
        report(0.92)
        await libraryClient.import(relative, { fileName: file.name, bytesBase64: bytesToBase64(bytes) })
      } else {
        await libraryClient.import(relative, { srcPath: file.path })
      }
      if (signal.aborted) break
      report(1)
    } catch (error) {
      if (signal.aborted || error instanceof Aborted) break
      notes.push(`「${file.name}」${failureText(error)}`)
    }
  }
  return notes
}
