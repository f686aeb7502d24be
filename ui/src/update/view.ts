// What the update entry, the notices and the About row show: plain functions of the updater state.

export type UpdatePhase = 'idle' | 'downloading' | 'ready' | 'error'

export interface UpdateEntryView {
  visible: boolean
  mode: 'hidden' | 'downloading' | 'ready' | 'error'
  title: string
  percent: number
  percentLabel: string
  indeterminate: boolean
  statusText: string
  tooltip: string
  action: 'none' | 'restart' | 'retry'
  badge: 'none' | 'primary' | 'danger'
  ringPercent: number
}

export const RING_CIRCUMFERENCE = 100.53
const PRODUCT = 'Quillomer'
const RELEASE_LABEL = 'beta'

export function bareVersion(version: string): string {
  return (version ?? '').replace(/^[vV]/, '').trim()
}

export function updatePercent(downloaded: number, total: number | null): number {
  if (total === null || !(total > 0)) return 0
  const p = Math.floor((downloaded / total) * 100 + 0.5)
  return Number.isFinite(p) ? Math.min(100, Math.max(0, p)) : 0
}

export function updateEntryView(s: {
  phase: UpdatePhase
  version: string
  downloaded: number
  total: number | null
  supported: boolean
}): UpdateEntryView {
  const b = bareVersion(s.version)
  const p = updatePercent(s.downloaded, s.total)
  const title = b ? `${PRODUCT} v${b} ${RELEASE_LABEL}` : `${PRODUCT} ${RELEASE_LABEL}`
  const view: UpdateEntryView = {
    visible: s.supported && s.phase !== 'idle',
    mode: 'hidden',
    title,
    percent: p,
    percentLabel: '',
    indeterminate: false,
    statusText: '',
    tooltip: title,
    action: 'none',
    badge: 'none',
    ringPercent: 0,
  }
  if (s.phase === 'downloading') {
    const indeterminate = s.total === null || !(s.total > 0)
    view.indeterminate = indeterminate
    view.statusText = indeterminate ? '下载中' : `下载中 ${p}%`
    view.mode = 'downloading'
    view.percentLabel = indeterminate ? '' : `${p}%`
    view.tooltip = `${title} · ${view.statusText}`
    view.ringPercent = indeterminate ? 0 : p
  } else if (s.phase === 'ready') {
    Object.assign(view, {
      mode: 'ready',
      percent: 100,
      percentLabel: '100%',
      statusText: '已下载好',
      tooltip: `${title} · 已下载好`,
      action: 'restart',
      badge: 'primary',
      ringPercent: 100,
    })
  } else if (s.phase === 'error') {
    Object.assign(view, { mode: 'error', statusText: '下载失败', tooltip: `${title} · 下载失败`, action: 'retry', badge: 'danger' })
  }
  return view
}

/** The ring's stroke offset for a percentage. */
export function ringOffset(percent: number): number {
  return RING_CIRCUMFERENCE * (1 - percent / 100)
}

export function updateNoticeHint(phase: string): string {
  if (phase === 'downloading') return '正在后台下载，进度见侧栏'
  if (phase === 'ready') return '已下载好，点侧栏「重启更新」'
  if (phase === 'error') return '下载失败，可在侧栏重试'
  return ''
}

export function isReadyVersion(phase: string, readyVersion: string, foundVersion: string): boolean {
  const found = bareVersion(foundVersion)
  return phase === 'ready' && found !== '' && found === bareVersion(readyVersion)
}

export interface CheckContext {
  available: boolean
  phase: string
  readyVersion: string
  foundVersion: string
}

export function updateCheckSummary(c: CheckContext): string {
  if (!c.available) return '已是最新版本'
  if (isReadyVersion(c.phase, c.readyVersion, c.foundVersion)) return '新版本已下载好，点侧栏「重启更新」'
  return '已在后台下载，进度见侧栏'
}
