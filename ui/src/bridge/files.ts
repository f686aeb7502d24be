import { invokeCommand } from './ipc'
import { webpQualityPercent } from './webp'

/** Downloads a web address into the data directory; answers the local path. */
export function downloadToLocal(url: string, suggestedName: string): Promise<string> {
  return invokeCommand<string>('download_to_local', { url, suggestedName })
}

/** Reads a file of the data directory; answers its contents in Base64. */
export function readAppDataFile(path: string): Promise<string> {
  return invokeCommand<string>('read_app_data_file', { path })
}

/** Deletes a file of the data directory; a blank path does nothing. */
export async function deleteAppDataFile(path: string): Promise<void> {
  const trimmed = path.trim()
  if (!trimmed) return
  await invokeCommand('delete_app_data_file', { path: trimmed })
}

export interface SaveLocalFileInput {
  suggestedName: string
  contentsBase64: string
  /** Folder below the data directory; absent means the data directory itself. */
  subdirectory?: string | null
}

/** Saves Base64 contents under a free name in the data directory; answers the new path. */
export function saveLocalFile(input: SaveLocalFileInput): Promise<string> {
  return invokeCommand<string>('save_local_file', {
    suggestedName: input.suggestedName,
    contentsBase64: input.contentsBase64,
    subdirectory: input.subdirectory ?? null,
  })
}

/**
 * WebP of a PNG (Base64 in and out). The web view cannot encode WebP (asked for it, it makes a
 * PNG), so every WebP the program writes is encoded by the native side. `quality` is 0 to 1.
 */
export function encodeWebp(pngBase64: string, quality: number): Promise<string> {
  return invokeCommand<string>('encode_webp', { pngBase64, quality: webpQualityPercent(quality) })
}
