// "整理": nodes arranged in columns along their links, the top-left corner kept,
// every position on the 8-unit grid.

export const LAYOUT_NODE_WIDTH = 240
export const LAYOUT_NODE_HEIGHT = 120
export const LAYOUT_NOTE_HEIGHT = 80
export const LAYOUT_COLUMN_GAP = 80
export const LAYOUT_ROW_GAP = 48
export const LAYOUT_GRID = 8

export interface LayoutBox {
  id: string
  x: number
  y: number
  width: number
  height: number
}

export interface LayoutLink {
  from: string
  to: string
}

/** The nearest multiple of 8; a value that is not finite snaps to 0. */
export function snap(value: number): number {
  return Number.isFinite(value) ? Math.round(value / LAYOUT_GRID) * LAYOUT_GRID : 0
}

/** A node's box for the layout: a measured side of 1 or less counts as unmeasured. */
export function layoutBoxOf(
  node: { id: string; type: string; position: { x: number; y: number }; config: Record<string, unknown> },
  measured?: { width: number; height: number },
): LayoutBox {
  const note = node.type === 'misc.note'
  const noteWidth = typeof node.config.width === 'number' && node.config.width > 0 ? node.config.width : LAYOUT_NODE_WIDTH
  const width = measured && measured.width > 1 ? measured.width : note ? noteWidth : LAYOUT_NODE_WIDTH
  const height = measured && measured.height > 1 ? measured.height : note ? LAYOUT_NOTE_HEIGHT : LAYOUT_NODE_HEIGHT
  return { id: node.id, x: node.position.x, y: node.position.y, width, height }
}

const byId = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0)

export function autoLayout(boxes: LayoutBox[], links: LayoutLink[]): Map<string, { x: number; y: number }> {
  const out = new Map<string, { x: number; y: number }>()
  if (boxes.length === 0) return out
  const box = new Map(boxes.map((b) => [b.id, b]))
  const w = (id: string) => Math.max(1, box.get(id)!.width || LAYOUT_NODE_WIDTH)
  const h = (id: string) => Math.max(1, box.get(id)!.height || LAYOUT_NODE_HEIGHT)

  // 1. Links between two different boxes, each pair once.
  const kept: LayoutLink[] = []
  const pairs = new Set<string>()
  for (const l of links) {
    if (!box.has(l.from) || !box.has(l.to) || l.from === l.to) continue
    const key = JSON.stringify([l.from, l.to])
    if (pairs.has(key)) continue
    pairs.add(key)
    kept.push(l)
  }
  const preds = new Map<string, string[]>()
  const succs = new Map<string, string[]>()
  for (const l of kept) {
    preds.set(l.to, [...(preds.get(l.to) ?? []), l.from])
    succs.set(l.from, [...(succs.get(l.from) ?? []), l.to])
  }

  // 2, 3. Isolated and connected nodes; the origin.
  const isolated = boxes.filter((b) => !preds.has(b.id) && !succs.has(b.id))
  const connected = boxes.filter((b) => preds.has(b.id) || succs.has(b.id)).map((b) => b.id)
  const x0 = snap(Math.min(...boxes.map((b) => b.x)))
  const y0 = snap(Math.min(...boxes.map((b) => b.y)))
  let cursor = x0

  // 4. The isolated column.
  if (isolated.length > 0) {
    const sorted = [...isolated].sort((a, b) => a.y - b.y || byId(a.id, b.id))
    let v = y0
    for (const b of sorted) {
      out.set(b.id, { x: cursor, y: snap(v) })
      v += h(b.id) + LAYOUT_ROW_GAP
    }
    cursor = snap(cursor + Math.max(...isolated.map((b) => w(b.id))) + LAYOUT_COLUMN_GAP)
  }
  if (connected.length === 0) return out

  // 6. Layers.
  const indegree = new Map(connected.map((id) => [id, preds.get(id)?.length ?? 0]))
  const queue = connected.filter((id) => indegree.get(id) === 0)
  for (let i = 0; i < queue.length; i++) {
    for (const next of succs.get(queue[i]!) ?? []) {
      const left = indegree.get(next)! - 1
      indegree.set(next, left)
      if (left === 0) queue.push(next)
    }
  }
  const layer = new Map<string, number>()
  for (const id of queue) {
    const p = preds.get(id) ?? []
    layer.set(id, p.length === 0 ? 0 : Math.max(...p.map((x) => layer.get(x) ?? 0)) + 1)
  }
  const maxGiven = layer.size > 0 ? Math.max(...layer.values()) : -1
  for (const id of connected) if (!layer.has(id)) layer.set(id, maxGiven + 1)
  for (const id of connected) {
    const s = succs.get(id) ?? []
    if ((preds.get(id)?.length ?? 0) > 0 || s.length === 0) continue
    const l = Math.min(...s.map((x) => layer.get(x)!))
    if (l > layer.get(id)! + 1) layer.set(id, l)
  }

  // 7. Columns, left to right.
  const placedY = new Map<string, number>()
  const top = Math.max(...connected.map((id) => layer.get(id)!))
  for (let l = 0; l <= top; l++) {
    const column = connected.filter((id) => layer.get(id) === l)
    if (column.length === 0) continue
    const target = new Map<string, number>()
    const later: string[] = []
    for (const id of column) {
      const placed = (preds.get(id) ?? []).filter((p) => layer.get(p)! < l && placedY.has(p))
      if (placed.length > 0) target.set(id, placed.reduce((sum, p) => sum + placedY.get(p)!, 0) / placed.length)
      else if ((succs.get(id) ?? []).some((s) => layer.get(s) === l)) later.push(id)
      else target.set(id, box.get(id)!.y)
    }
    for (const id of later) {
      const own = box.get(id)!.y
      const same = (succs.get(id) ?? []).filter((s) => layer.get(s) === l)
      same.sort((a, b) => Math.abs(box.get(a)!.y - own) - Math.abs(box.get(b)!.y - own) || byId(a, b))
      const next = same[0]!
      const base = target.get(next) ?? box.get(next)?.y ?? y0
      target.set(id, own <= box.get(next)!.y ? base - LAYOUT_GRID : base + LAYOUT_GRID)
    }
    const sorted = [...column].sort((a, b) => target.get(a)! - target.get(b)! || byId(a, b))
    let s = y0
    const ys = new Map<string, number>()
    for (const id of sorted) {
      const y = snap(Math.max(target.get(id)!, s))
      ys.set(id, y)
      s = y + h(id) + LAYOUT_ROW_GAP
    }
    const shift = y0 - Math.min(...ys.values())
    for (const id of sorted) ys.set(id, snap(ys.get(id)! + shift))
    for (let i = 1; i < sorted.length; i++) {
      const prev = sorted[i - 1]!
      const floor = snap(ys.get(prev)! + h(prev) + LAYOUT_ROW_GAP)
      if (ys.get(sorted[i]!)! < floor) ys.set(sorted[i]!, floor)
    }
    for (const id of sorted) {
      placedY.set(id, ys.get(id)!)
      out.set(id, { x: cursor, y: ys.get(id)! })
    }
    cursor = snap(cursor + Math.max(...column.map(w)) + LAYOUT_COLUMN_GAP)
  }
  return out
}
