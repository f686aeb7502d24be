import { invokeCommand } from '../bridge'
import { loadAppearance, type DownloadMode } from './appearance'
import { openDialog, saveDialog } from './dialogs'

// Where a saved picture goes: ask every time, or a fixed folder (by default the system's
// download folder) where a free name is picked automatically.

export interface DownloadSettings {
  mode: DownloadMode
  folder: string
}

export const IMAGE_SAVE_FILTERS = [
  { name: 'PNG', extensions: ['png'] },
  { name: 'JPEG', extensions: ['jpg', 'jpeg'] },
  { name: '图片', extensions: ['png', 'jpg', 'jpeg', 'webp'] },
]

export async function getDownloadSettings(): Promise<DownloadSettings> {
  const a = await loadAppearance()
  return { mode: a.downloadMode, folder: a.downloadFolder }
}

/** The user's download folder as the system names it. */
export function systemDownloadDir(): Promise<string> {
  return invokeCommand<string>('system_download_dir')
}

/** The folder itself, or the system download folder when it is empty. */
export async function resolveDownloadFolder(folder: string): Promise<string> {
  const own = folder.trim()
  if (own) return own
  return systemDownloadDir()
}

/**
 * A folder joined with a file name: trailing separators of the folder removed, joined with "\"
 * when the folder holds backslashes and no slash, else with "/".
 */
export function joinFolder(folder: string, fileName: string): string {
  const base = folder.replace(/[\\/]+$/, '')
  const sep = base.includes('\\') && !base.includes('/') ? '\\' : '/'
  return `${base}${sep}${fileName}`
}

export interface ChooseSavePathInput {
  fileName: string
  forceAsk?: boolean
  mode: DownloadMode
  folder: string
}

/** The path to save one file to, or null when the user cancelled the dialog. */
export async function chooseSavePath(input: ChooseSavePathInput): Promise<string | null> {
  if (input.forceAsk || input.mode === 'ask') {
    let folder: string | null = null
    try {
      folder = await resolveDownloadFolder(input.folder)
    } catch {
      folder = null
    }
    const defaultPath = folder ? joinFolder(folder, input.fileName) : input.fileName
    return saveDialog({ defaultPath, filters: IMAGE_SAVE_FILTERS })
  }
  const folder = await resolveDownloadFolder(input.folder)
  return invokeCommand<string>('unique_user_file', { dir: folder, fileName: input.fileName })
}

/** The folder dialog, one folder; null when cancelled. */
export async function pickFolder(): Promise<string | null> {
  const chosen = await openDialog({ directory: true, multiple: false })
  if (Array.isArray(chosen)) return chosen[0] ?? null
  return chosen
}

/** Where a save of several files goes: the fixed folder, or one the user picks now. */
export async function chooseDownloadFolder(settings: DownloadSettings): Promise<string | null> {
  if (settings.mode === 'folder') return resolveDownloadFolder(settings.folder)
  return pickFolder()
}
