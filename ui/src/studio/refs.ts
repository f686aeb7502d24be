// Reference images of the studio draft: copied or written into the data directory's refs folder.

import { invokeCommand, saveLocalFile } from '../bridge'
import type { GridMediaFile } from '../grid'
import { baseName, mimeTypeFromPath, referenceFileName } from './paths'

export const REFS_DIR = 'refs'

interface CopiedFile {
  path: string
  size: number
  name: string
}

/** Copies a file from anywhere into refs (no size limit) and answers it as a reference. */
export async function copyReferenceFile(path: string, name?: string): Promise<GridMediaFile> {
  const copy = await invokeCommand<CopiedFile>('copy_into_app_data', { src: path, subdirectory: REFS_DIR })
  return { name: name || baseName(path), dataUrl: '', mimeType: mimeTypeFromPath(path), path: copy.path }
}

const DATA_URL = /^data:([^;,]*);base64,(.*)$/s

/** Writes a reference held as a data URL into a file; a reference with a path, or no usable data URL, is answered as it is. */
export async function storeDataUrlReference(file: GridMediaFile, subdirectory = REFS_DIR): Promise<GridMediaFile> {
  if (file.path) {
    const kept: GridMediaFile = { name: file.name, dataUrl: '', path: file.path }
    if (file.mimeType) kept.mimeType = file.mimeType
    return kept
  }
  const match = DATA_URL.exec(file.dataUrl ?? '')
  if (!match) return file
  const path = await saveLocalFile({
    suggestedName: referenceFileName(file.name),
    contentsBase64: match[2]!,
    subdirectory,
  })
  return { name: file.name, dataUrl: '', path, mimeType: file.mimeType || match[1] || 'image/png' }
}
