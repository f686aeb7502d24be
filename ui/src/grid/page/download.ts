// Downloading a row's output images into the user's download folder.

import {
  chooseDownloadFolder,
  errorText,
  getDownloadSettings,
  invokeCommand,
  logToFile,
  saveImageTo,
  showError,
  showSuccess,
} from './deps'
import { mediaDisplayUrl } from '../media'
import type { GridMediaFile, GridRow } from '../types'

export const NOTHING_TO_DOWNLOAD_TEXT = '没有可下载的输出图片'

/** The files of the row's output-image cells, in cell order. */
export function rowOutputImages(row: Pick<GridRow, 'cells'>): GridMediaFile[] {
  return [...row.cells]
    .sort((a, b) => a.cellIndex - b.cellIndex)
    .filter((c) => c.moduleKey === 'output-image')
    .flatMap((c) => c.mediaFiles)
}

export type DownloadOutcome = 'nothing' | 'cancelled' | 'saved' | 'partial' | 'failed'

/**
 * Saves each output image under its own name (or "输出图片-{n}.png"), made
 * unique in the target folder; shows the outcome.
 */
export async function downloadRowImages(row: Pick<GridRow, 'id' | 'cells'>): Promise<DownloadOutcome> {
  const files = rowOutputImages(row)
  if (files.length === 0) {
    showError(NOTHING_TO_DOWNLOAD_TEXT)
    return 'nothing'
  }
  let folder: string | null
  try {
    folder = await chooseDownloadFolder(await getDownloadSettings())
  } catch (error) {
    showError(errorText(error))
    return 'failed'
  }
  if (!folder) return 'cancelled'
  let failed = 0
  for (let n = 1; n <= files.length; n++) {
    const file = files[n - 1]!
    const fileName = file.name.trim() || `输出图片-${n}.png`
    try {
      const destPath = await invokeCommand<string>('unique_user_file', { dir: folder, fileName })
      await saveImageTo({ src: mediaDisplayUrl(file), path: file.path || null, fileName, destPath })
    } catch (error) {
      failed++
      void logToFile('warn', `grid download failed row=${row.id}: ${errorText(error)}`)
    }
  }
  if (failed === files.length) {
    showError('下载失败')
    return 'failed'
  }
  if (failed > 0) {
    showError(`${failed} 张下载失败`)
    return 'partial'
  }
  showSuccess('已保存')
  return 'saved'
}
