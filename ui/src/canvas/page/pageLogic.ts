// What the canvas page decides without a screen: the run capsule's status
// text, the floating inspector's place, inspector number rules, the graph list
// search, the palette's port filter, deletion warnings, Escape's order and the
// node menu.

import type { CompileResult } from '../compile'
import type { PortFilter } from '../registry'
import type { Graph, GraphGroup, GraphRun, PortType } from '../types'

// ---------------------------------------------------------------------------
// Status text

export interface StatusInput {
  compiled: Pick<CompileResult, 'ok' | 'errors'>
  running: boolean
  record: GraphRun | null
  graphId: string
  titleOf: (nodeId: string) => string
}

function seconds(record: GraphRun): number {
  if (record.finishedAt === undefined) return 0
  return Math.max(1, Math.round((record.finishedAt - record.startedAt) / 1000))
}

export function statusText(input: StatusInput): string {
  const { compiled, running, record } = input
  if (!compiled.ok && !running) return compiled.errors.find((e) => !e.warning)?.message ?? '图还不能跑'
  if (!record || record.graphId !== input.graphId) return '就绪'
  const first = record.scope?.nodeIds[0]
  let prefix = ''
  if (first !== undefined && record.scope?.mode === 'upto') prefix = `到「${input.titleOf(first)}」· `
  if (first !== undefined && record.scope?.mode === 'only') prefix = `只跑「${input.titleOf(first)}」· `
  const states = Object.values(record.nodes)
  const total = states.length
  const done = states.filter((s) => s.status === 'succeeded' || s.status === 'cached').length
  if (record.status === 'running') {
    const paused = states.filter((s) => s.status === 'paused').length
    return paused > 0 ? `${prefix}等待确认 ${paused} 个` : `${prefix}${done} / ${total} 完成`
  }
  if (record.status === 'cancelled') return '已取消'
  if (record.status === 'failed') return `${prefix}失败 ${states.filter((s) => s.status === 'failed').length} 个`
  const cached = states.filter((s) => s.status === 'cached').length
  return `${prefix}完成 · ${done} / ${total}${cached > 0 ? ` · 缓存 ${cached}` : ''} · 用时 ${seconds(record)}s`
}

/** " · {s}s" style whole seconds of one node or record (at least 1; 0 without an end). */
export function wholeSeconds(startedAt?: number, finishedAt?: number): number {
  if (startedAt === undefined || finishedAt === undefined) return 0
  return Math.max(1, Math.round((finishedAt - startedAt) / 1000))
}

// ---------------------------------------------------------------------------
// Floating inspector

export const FLOAT_INSETS = { top: 52, right: 12, bottom: 72, left: 12 }
export const FLOAT_GAP = 12

export interface FloatInput {
  stage: { width: number; height: number }
  node: { x: number; y: number; width: number; height?: number }
  viewport: { x: number; y: number; zoom: number }
  measuredHeight?: number
}

export interface FloatPlace {
  left: number
  top: number
  width: number
  height: number
  maxHeight: number
}

export function floatPlacement(input: FloatInput): FloatPlace {
  const { stage, viewport } = input
  const i = FLOAT_INSETS
  const width = Math.max(0, Math.min(280, stage.width - i.left - i.right))
  const maxHeight = Math.max(160, stage.height - i.top - i.bottom)
  const height = Math.min(input.measuredHeight ?? 320, maxHeight)
  const left = input.node.x * viewport.zoom + viewport.x
  const top = input.node.y * viewport.zoom + viewport.y
  const right = left + input.node.width * viewport.zoom
  let x: number
  if (right + FLOAT_GAP + width <= stage.width - i.right) x = right + FLOAT_GAP
  else if (left - FLOAT_GAP - width >= i.left) x = left - FLOAT_GAP - width
  else x = Math.min(Math.max(right + FLOAT_GAP, i.left), stage.width - i.right - width)
  const y = Math.min(Math.max(top, i.top), stage.height - i.bottom - height)
  return { left: Math.round(x), top: Math.round(y), width: Math.round(width), height: Math.round(height), maxHeight: Math.round(maxHeight) }
}

/** Whether the node's screen box is at least partly on the stage. */
export function nodeOnScreen(input: FloatInput): boolean {
  const z = input.viewport.zoom
  const left = input.node.x * z + input.viewport.x
  const top = input.node.y * z + input.viewport.y
  const right = left + input.node.width * z
  const bottom = top + (input.node.height ?? 120) * z
  return right > 0 && bottom > 0 && left < input.stage.width && top < input.stage.height
}

// ---------------------------------------------------------------------------
// Inspector numbers

export interface NumberRule {
  fallback: number
  min?: number
  max?: number
  round?: boolean
}

/** An entered number: not a number or 0 takes the fallback, then rounding and limits. */
export function normalizeNumber(entry: unknown, rule: NumberRule): number {
  let n = typeof entry === 'number' ? entry : typeof entry === 'string' && entry.trim() !== '' ? Number(entry) : NaN
  if (!Number.isFinite(n) || n === 0) n = rule.fallback
  if (rule.round) n = Math.round(n)
  if (rule.min !== undefined) n = Math.max(rule.min, n)
  if (rule.max !== undefined) n = Math.min(rule.max, n)
  return n
}

export const NUMBER_RULES = {
  delaySeconds: { fallback: 5, min: 1, max: 3600, round: true },
  truncateMax: { fallback: 200, min: 1, max: 10_000, round: true },
  listIndex: { fallback: 1, round: true },
  extractGroup: { fallback: 0, min: 0, round: true },
  cropOffset: { fallback: 0 },
  cropSize: { fallback: 1, min: 1 },
  resizeSide: { fallback: 1, min: 1 },
  resizeScale: { fallback: 1, min: 0.01 },
  margin: { fallback: 0, min: 0 },
  columns: { fallback: 2, min: 1, round: true },
  gap: { fallback: 0, min: 0 },
  imageCount: { fallback: 1, min: 1, max: 4, round: true },
  concurrency: { fallback: 2, min: 1, max: 5, round: true },
  noteWidth: { fallback: 240, min: 200, max: 600, round: true },
} satisfies Record<string, NumberRule>

// ---------------------------------------------------------------------------
// Graph list search

export interface GroupView {
  group: GraphGroup
  graphs: Graph[]
  open: boolean
}

export function visibleGraphGroups(groups: readonly GraphGroup[], graphs: readonly Graph[], query: string): GroupView[] {
  const q = query.trim().toLowerCase()
  const inGroup = (id: string) => graphs.filter((g) => g.groupId === id)
  if (q === '') return groups.map((group) => ({ group, graphs: inGroup(group.id), open: !group.collapsed }))
  return groups.flatMap((group) => {
    const all = inGroup(group.id)
    if ((group.name || '未命名分组').toLowerCase().includes(q)) return [{ group, graphs: all, open: true }]
    const hits = all.filter((g) => (g.name || '未命名画布').toLowerCase().includes(q))
    return hits.length > 0 ? [{ group, graphs: hits, open: true }] : []
  })
}

// ---------------------------------------------------------------------------
// Palette filter

/** The palette filter for a connection dragged from a port: types with a port of that type on the other side. */
export function paletteFilterFor(port: { type: PortType; direction: 'in' | 'out' } | null): PortFilter | undefined {
  if (!port) return undefined
  return { acceptsType: port.type, direction: port.direction === 'out' ? 'in' : 'out' }
}

// ---------------------------------------------------------------------------
// Deletion texts

export function referenceWarning(referencing: readonly { name: string }[]): string {
  if (referencing.length === 0) return ''
  const names = referencing.slice(0, 3).map((g) => g.name || '未命名画布').join('、') + (referencing.length > 3 ? ' 等' : '')
  return `有 ${referencing.length} 张画布引用了它（${names}），删掉后那些「引用画布」节点会报「引用的画布已删除或不在本机」。`
}

export function deleteGraphText(name: string): string {
  return `将删除画布「${name || '未命名画布'}」，节点、连线和运行记录都会去掉，不可恢复。`
}

export function deleteGroupText(name: string, count: number): string {
  return `将删除分组「${name || '未命名分组'}」以及其中 ${count} 张画布，不可恢复。`
}

// ---------------------------------------------------------------------------
// Keyboard and menus

export type EscapeAction = 'close-menu' | 'cancel-run' | 'close-palette' | 'clear-selection'

export function escapeAction(state: { menuOpen: boolean; running: boolean; paletteOpen: boolean }): EscapeAction {
  if (state.menuOpen) return 'close-menu'
  if (state.running) return 'cancel-run'
  if (state.paletteOpen) return 'close-palette'
  return 'clear-selection'
}

export interface NodeMenuItem {
  id: 'run-upto' | 'run-only' | 'rerun-fresh' | 'clear-cache' | 'bypass' | 'copy' | 'delete'
  label: string
}

export function nodeMenuItems(state: { running: boolean; selected: number; anyCached: boolean; anyBypassed: boolean }): NodeMenuItem[] {
  if (state.running) return [{ id: 'copy', label: '复制' }]
  const items: NodeMenuItem[] = [{ id: 'run-upto', label: '运行到这里' }]
  if (state.selected === 1) items.push({ id: 'run-only', label: '只跑这个' })
  if (state.anyCached) items.push({ id: 'rerun-fresh', label: '忽略缓存重跑' }, { id: 'clear-cache', label: '清除缓存' })
  items.push({ id: 'bypass', label: state.anyBypassed ? '旁路 ✓' : '旁路' }, { id: 'copy', label: '复制' }, { id: 'delete', label: '删除' })
  return items
}

/** The palette's place: at the pointer, held within the page margins. */
export function palettePlace(point: { x: number; y: number }, stage: { width: number; height: number }): { x: number; y: number } {
  const x = Math.min(Math.max(point.x, 12), Math.max(12, stage.width - 12 - 260))
  const y = Math.min(Math.max(point.y, 48), Math.max(48, stage.height - 12 - 360))
  return { x, y }
}

// ---------------------------------------------------------------------------
// Pictures of an input.image node

export const MAX_NODE_IMAGES = 20
export const IMAGE_LIMIT_BYTES = 20 * 1024 * 1024

const IMAGE_EXTENSIONS: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  webp: 'image/webp',
  gif: 'image/gif',
  bmp: 'image/bmp',
}

export function imageMimeOf(path: string): string | undefined {
  const ext = path.split('.').pop()?.toLowerCase() ?? ''
  return IMAGE_EXTENSIONS[ext]
}

/** Which of the chosen pictures fit: only images, within the room left. */
export function picturesToAdd(paths: readonly string[], held: number): { take: string[]; room: number; over: number } {
  const images = paths.filter((p) => imageMimeOf(p) !== undefined)
  const room = Math.max(0, MAX_NODE_IMAGES - held)
  return { take: images.slice(0, room), room, over: Math.max(0, images.length - room) }
}

/** The notice after adding pictures: none, "最多 20 张", or how many were left out. */
export function picturesNotice(chosen: number, room: number, skipped: number): string {
  if (room === 0 && chosen > 0) return '最多 20 张'
  const left = Math.max(0, chosen - room) + skipped
  return left > 0 ? `最多 20 张，多出的 ${left} 张没加` : ''
}

/** Every non-empty "path" text anywhere inside a value. */
export function pathsIn(value: unknown, into: Set<string> = new Set()): Set<string> {
  if (Array.isArray(value)) {
    for (const v of value) pathsIn(v, into)
  } else if (typeof value === 'object' && value !== null) {
    for (const [key, v] of Object.entries(value)) {
      if (key === 'path' && typeof v === 'string') {
        if (v !== '') into.add(v)
      } else pathsIn(v, into)
    }
  }
  return into
}

/** The files of "canvas-files" that a replaced graph held and no graph holds after the replacement. */
export function releasedGraphFiles(old: unknown, graphsAfter: readonly unknown[]): string[] {
  const kept = pathsIn(graphsAfter)
  return [...pathsIn(old)].filter((p) => p.includes('canvas-files') && !kept.has(p))
}

interface MiniNode {
  hidden?: boolean
  dimensions: { width: number; height: number }
  computedPosition: { x: number; y: number }
}

/** The minimap's drawing of the nodes: one rounded rectangle subpath per shown, measured node. */
export function minimapOutlines(nodes: readonly MiniNode[]): string {
  let d = ''
  for (const n of nodes) {
    const { width: w, height: h } = n.dimensions
    if (n.hidden || !w || !h) continue
    const { x, y } = n.computedPosition
    const r = Math.min(5, w / 2, h / 2)
    d += `M${x + r},${y}h${w - 2 * r}a${r},${r} 0 0 1 ${r},${r}v${h - 2 * r}a${r},${r} 0 0 1 ${-r},${r}h${2 * r - w}a${r},${r} 0 0 1 ${-r},${-r}v${2 * r - h}a${r},${r} 0 0 1 ${r},${-r}z`
  }
  return d
}
