// Saving shots' pictures into the user's folders, as the downloads setting says.

import { errorText, invokeCommand } from '../bridge'
import { chooseDownloadFolder, getDownloadSettings } from '../appearance'
import { saveImage, saveImageTo } from '../widgets'
import type { StudioShot } from './draft'
import { baseName } from './paths'
import { shotPicture } from './shotView'

export interface Notify {
  success: (message: string) => void
  error: (message: string) => void
}

/** "下载": one picture, to a free name in the fixed folder or where the save dialog says. */
export async function downloadShot(shot: StudioShot, notify: Notify): Promise<void> {
  const src = shotPicture(shot)
  if (!src && !shot.path) return
  try {
    const saved = await saveImage({ src, path: shot.path ?? null, fileName: shot.path ? baseName(shot.path) : null, rotation: 0 })
    if (saved) notify.success('已保存')
  } catch (error) {
    notify.error(errorText(error) || '保存失败')
  }
}

/** "下载选中": every selected finished picture into one folder; failures are skipped. */
export async function downloadShots(shots: readonly StudioShot[], notify: Notify): Promise<void> {
  const chosen = shots.filter((s) => s.status === 'succeeded' && (s.path || s.preview))
  if (chosen.length === 0) return
  let folder: string | null
  try {
    folder = await chooseDownloadFolder(await getDownloadSettings())
  } catch (error) {
    notify.error(errorText(error) || '保存失败')
    return
  }
  if (!folder) return
  let saved = 0
  for (const shot of chosen) {
    try {
      const fileName = shot.path ? baseName(shot.path) : `image-${shot.id}.png`
      const destPath = await invokeCommand<string>('unique_user_file', { dir: folder, fileName })
      await saveImageTo({ src: shotPicture(shot), path: shot.path ?? null, destPath })
      saved++
    } catch {
      // One picture that cannot be saved does not stop the others.
    }
  }
  if (saved > 0) notify.success(`已保存 ${saved} 张`)
  else notify.error('保存失败')
}
