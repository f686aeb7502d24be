// How a shot is described on its card and in its detail dialog.

import { displayUrl } from '../bridge'
import { findModel, listVendors, modelName, type ModelCatalog, type PromptStyle } from '../catalog'
import { qualityLabel } from '../image-params'
import { friendlyRelayError } from '../relay-client'
import type { StudioShot } from './draft'
import { formatDateTime, relativeTime } from './paths'

export const STATUS_BADGES: Partial<Record<StudioShot['status'], string>> = {
  queued: '排队',
  running: '生成中',
  failed: '失败',
  cancelled: '已取消',
}

/** The address that shows the shot's picture: its file, else its preview. */
export function shotPicture(shot: StudioShot): string {
  return displayUrl(shot.path ?? '', shot.preview ?? '')
}

export function shotPromptLine(shot: StudioShot): string {
  return shot.rawPrompt || '根据参考图生成'
}

export function shotError(shot: StudioShot): string {
  return friendlyRelayError(shot.error ?? '')
}

export function styleName(styles: readonly PromptStyle[], id: string): string {
  return styles.find((s) => s.id === id)?.name ?? '原始提示词'
}

export function shotModelName(catalog: ModelCatalog, shot: StudioShot): string {
  return modelName(findModel(catalog, shot.vendor, 'image', shot.model), shot.model)
}

/** The card's meta line. */
export function shotMeta(shot: StudioShot, catalog: ModelCatalog, styles: readonly PromptStyle[], now: number): string {
  return [
    shot.refPaths.length > 0 ? `参考 ${shot.refPaths.length} 张` : '文生图',
    styleName(styles, shot.styleId),
    shot.aspectRatio,
    relativeTime(shot.createdAt, now),
    shotModelName(catalog, shot),
  ]
    .filter((part) => part !== '')
    .join(' · ')
}

/** The rows of the detail dialog. */
export function shotRows(shot: StudioShot, catalog: ModelCatalog, styles: readonly PromptStyle[]): { label: string; value: string }[] {
  const rows = [{ label: '风格', value: styleName(styles, shot.styleId) }]
  if (shot.aspectRatio) rows.push({ label: '比例', value: shot.aspectRatio })
  if (shot.imageResolution) rows.push({ label: '分辨率', value: shot.imageResolution })
  if (shot.imageQuality && shot.imageQuality !== 'auto') rows.push({ label: '品质', value: qualityLabel(shot.imageQuality) })
  if (shot.vendor) {
    const vendor = listVendors(catalog).find((v) => v.id === shot.vendor)
    rows.push({ label: '厂商', value: vendor?.label || shot.vendor })
  }
  if (shot.model) rows.push({ label: '模型', value: shotModelName(catalog, shot) })
  if (shot.createdAt) rows.push({ label: '时间', value: formatDateTime(shot.createdAt) })
  return rows
}
