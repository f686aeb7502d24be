// The palette that adds a node at a point: opened by a double click, Tab, the pane's menu or a
// connection dragged onto the empty pane (then filtered to types that fit the dragged port, and
// the new node is connected at once).

import { ref, type ComputedRef } from 'vue'
import { nodeDefinition, type NodeContext, type PortFilter } from '../registry'
import type { PortSpec } from '../types'
import { typesCompatible } from '../values'
import type { CanvasDocumentStore } from './documentStore'
import { paletteFilterFor, palettePlace } from './pageLogic'
import type { Point } from './useViewport'

/** The port a connection drag started from. */
export interface PendingPort {
  node: string
  port: string
  type: PortSpec['type']
  direction: 'in' | 'out'
}

export interface PaletteInput {
  doc: CanvasDocumentStore
  ctx: ComputedRef<NodeContext>
  stageSize: { width: number; height: number }
  flowPoint: (screen: Point) => Point
  guard: (action: () => void) => void
}

export function usePalette({ doc, ctx, stageSize, flowPoint, guard }: PaletteInput) {
  const palette = ref<{ x: number; y: number; at: Point; filter?: PortFilter; from?: PendingPort } | null>(null)

  function openPalette(screen: Point, from?: PendingPort): void {
    const place = palettePlace(screen, stageSize)
    const filter = from ? paletteFilterFor({ type: from.type, direction: from.direction }) : undefined
    palette.value = { ...place, at: flowPoint(screen), ...(filter ? { filter } : {}), ...(from ? { from } : {}) }
  }

  function pickFromPalette(type: string): void {
    const p = palette.value
    palette.value = null
    guard(() => {
      const node = doc.addNode(type, p?.at ?? { x: 160, y: 120 }, ctx.value)
      if (!node || !p?.from) return
      const def = nodeDefinition(type)
      if (!def) return
      const ports = def.ports(node.config, ctx.value)
      if (p.from.direction === 'out') {
        const target = ports.inputs.find((x) => typesCompatible(p.from!.type, x.type))
        if (target) doc.addEdge({ node: p.from.node, port: p.from.port }, { node: node.id, port: target.id })
      } else {
        const source = ports.outputs.find((x) => typesCompatible(x.type, p.from!.type))
        if (source) doc.addEdge({ node: node.id, port: source.id }, { node: p.from.node, port: p.from.port })
      }
    })
  }

  return { palette, openPalette, pickFromPalette }
}
