// Texts and names shared by the nearby page and the transfer dialogs.

export interface OutgoingState {
  sessionId: string
  peerAlias: string
  status: string
  received: number
  total: number
  fileName?: string
  error?: string
}

export function outgoingStatusText(state: Pick<OutgoingState, 'status' | 'peerAlias' | 'error'>): string {
  switch (state.status) {
    case 'waiting':
      return `等待 ${state.peerAlias} 收下`
    case 'sending':
      return `正在发给 ${state.peerAlias}`
    case 'done':
      return '已送达'
    case 'rejected':
      return '对方没有收下'
    case 'cancelled':
      return state.error || '已取消'
    default:
      return state.error || '发送失败'
  }
}

export function isOutgoingActive(status: string | null | undefined): boolean {
  return status === 'waiting' || status === 'sending'
}

const KB = 1024
const MB = 1024 * 1024
const GB = 1024 * 1024 * 1024

function scaled(value: number, unit: string): string {
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${unit}`
}

export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 0) return '0 B'
  if (n < KB) return `${Math.round(n)} B`
  if (n < MB) return scaled(n / KB, 'KB')
  if (n < GB) return scaled(n / MB, 'MB')
  return `${(n / GB).toFixed(1)} GB`
}

const MAX_NAME_UNITS = 180
// White space trimmed from both ends of a file name, with the dots.
const EDGE = '[.\\u0009-\\u000D\\u0020\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000\\uFEFF]+'
const EDGES = new RegExp(`^${EDGE}|${EDGE}$`, 'g')

function trimEdges(name: string): string {
  return name.replace(EDGES, '')
}

/** A name safe to write as one file of the outbox. */
export function sanitizeFileName(name: string): string {
  const flat = name.replaceAll('\\', '/')
  let out = flat.slice(flat.lastIndexOf('/') + 1)
  // eslint-disable-next-line no-control-regex
  out = out.replace(/[<>:"/\\|?*\u0000-\u001F]/g, '_')
  out = trimEdges(out)
  out = out.replaceAll('..', '_')
  out = trimEdges(out)
  if (!out) return 'file'
  if (out.length > MAX_NAME_UNITS) {
    const dot = out.lastIndexOf('.')
    const ext = dot > 0 ? out.slice(dot) : ''
    const stem = dot > 0 ? out.slice(0, dot) : out
    out = stem.slice(0, Math.max(1, MAX_NAME_UNITS - ext.length)) + ext
  }
  return out || 'file'
}

export function fileBaseName(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
  const base = path.slice(cut + 1)
  return base || path
}

/**
 * The fill of a transfer's bar. It moves in steps, one a progress tick: easing each step into the
 * next kept the window redrawing every frame for as long as a transfer ran.
 */
export function barStyle(fill: number): { width: string; transition: string } {
  return { width: `${fill * 100}%`, transition: 'none' }
}
