// Connecting ports on the canvas: new connections from a handle, a drag released on the empty pane
// (which opens the palette), and moving or removing an edge by dragging its end. A refused
// connection says why and changes nothing.

import { type ComputedRef } from 'vue'
import type { Connection } from '@vue-flow/core'
import { checkConnection, type CompileResult } from '../compile'
import type { Graph, PortSpec } from '../types'
import type { CanvasDocumentStore } from './documentStore'
import { isEmptyPane } from './stageTargets'
import type { PendingPort } from './usePalette'
import type { Point } from './useViewport'

export interface ConnectingInput {
  doc: CanvasDocumentStore
  graph: ComputedRef<Graph | undefined>
  compiled: ComputedRef<CompileResult>
  editable: ComputedRef<boolean>
  guard: (action: () => void) => void
  notify: (message: string) => void
  stagePoint: (event: { clientX: number; clientY: number }) => Point
  openPalette: (screen: Point, from?: PendingPort) => void
}

interface FlowEdgeEnds {
  id: string
  source: string
  target: string
  sourceHandle?: string | null
  targetHandle?: string | null
}

/** What the user reads when an edge's end does not fit where it was dropped. */
function edgeEndRefusal(problem: string): string {
  return ['类型不匹配', '只能从输出口连到输入口', '端口不存在', '无法连接'].includes(problem) ? '这个口连不上' : problem
}

// The canvas hands a refused connection to no handler: where a drag ended on a handle, the page
// asks the checks itself and shows why.
function handleUnder(event: MouseEvent | TouchEvent | undefined): { nodeId: string; handleId: string } | null {
  const point = event && ('clientX' in event ? event : event.changedTouches[0])
  if (!point) return null
  const el = document.elementFromPoint(point.clientX, point.clientY)?.closest('.vue-flow__handle')
  const nodeId = el?.getAttribute('data-nodeid')
  const handleId = el?.getAttribute('data-handleid')
  return nodeId && handleId ? { nodeId, handleId } : null
}

export function useConnecting({ doc, graph, compiled, editable, guard, notify, stagePoint, openPalette }: ConnectingInput) {
  function portOf(nodeId: string, handle: string | null | undefined): { port: PortSpec; direction: 'in' | 'out' } | undefined {
    if (!handle) return undefined
    const [dir, ...rest] = handle.split(':')
    const id = rest.join(':')
    const ports = compiled.value.ports[nodeId]
    const list = dir === 'out' ? ports?.outputs : ports?.inputs
    const port = list?.find((p) => p.id === id)
    return port ? { port, direction: dir as 'in' | 'out' } : undefined
  }

  function connectionProblem(c: Connection, replacing?: string): string {
    if (!c.sourceHandle?.startsWith('out:') || !c.targetHandle?.startsWith('in:')) return '只能从输出口连到输入口'
    const from = portOf(c.source, c.sourceHandle)
    const to = portOf(c.target, c.targetHandle)
    if (!from || !to) return '端口不存在'
    const toPort = c.targetHandle.slice(3)
    const edges = (graph.value?.edges ?? []).filter((e) => e.id !== replacing && !(e.to.node === c.target && e.to.port === toPort))
    const check = checkConnection({ fromType: from.port.type, toType: to.port.type, fromNode: c.source, toNode: c.target, edges })
    return check.ok ? '' : check.message || '无法连接'
  }

  // The canvas asks this of every edge it is handed as well as of the user's drags: the graph's own
  // edges are already checked (and must stay shown while the graph cannot be edited), so only a new
  // connection, which has no id yet, is judged.
  const isValidConnection = (c: Connection | { id: string }) => 'id' in c || (editable.value && connectionProblem(c) === '')

  let pendingConnection: PendingPort | null = null
  let connected = false
  function onConnectStart(params: { nodeId?: string; handleId?: string | null; handleType?: string }): void {
    connected = false
    pendingConnection = null
    if (!params.nodeId || !params.handleId) return
    const found = portOf(params.nodeId, params.handleId)
    if (!found) return
    if (found.direction === 'out' && found.port.type === 'same') notify('先连输入口确定类型')
    pendingConnection = { node: params.nodeId, port: found.port.id, type: found.port.type, direction: found.direction }
  }

  function onConnect(c: Connection): void {
    connected = true
    const problem = connectionProblem(c)
    if (problem) {
      notify(problem)
      return
    }
    guard(() => doc.addEdge({ node: c.source, port: c.sourceHandle!.slice(4) }, { node: c.target, port: c.targetHandle!.slice(3) }))
  }

  function onConnectEnd(event?: MouseEvent | TouchEvent): void {
    const from = pendingConnection
    pendingConnection = null
    if (connected || !from || !event || !editable.value) return
    const dropped = handleUnder(event)
    if (dropped) {
      const own = `${from.direction}:${from.port}`
      if (dropped.nodeId === from.node && dropped.handleId === own) return
      const c: Connection =
        from.direction === 'out'
          ? { source: from.node, sourceHandle: own, target: dropped.nodeId, targetHandle: dropped.handleId }
          : { source: dropped.nodeId, sourceHandle: dropped.handleId, target: from.node, targetHandle: own }
      notify(connectionProblem(c) || '无法连接')
      return
    }
    const point0 = 'clientX' in event ? event : event.changedTouches[0]
    const target = point0 ? document.elementFromPoint(point0.clientX, point0.clientY) : null
    if (!isEmptyPane(target)) return
    if (from.direction === 'out' && from.type === 'same') return
    const point = 'clientX' in event ? event : event.changedTouches[0]
    if (point) openPalette(stagePoint(point), from)
  }

  let edgeUpdated = false
  let movingEnd: 'source' | 'target' = 'target'
  /** Ctrl (or Cmd) held: an edge end dropped on another handle adds an edge and keeps the old one. */
  let ctrlHeld = false
  function trackCtrl(event: KeyboardEvent): void {
    ctrlHeld = event.ctrlKey || event.metaKey
  }

  function onEdgeUpdateStart({ event }: { event?: Event }): void {
    edgeUpdated = false
    const target = event?.target instanceof Element ? event.target : null
    movingEnd = target?.closest('.vue-flow__edgeupdater-source') ? 'source' : 'target'
  }
  function onEdgeUpdate({ edge, connection }: { edge: { id: string }; connection: Connection }): void {
    edgeUpdated = true
    const problem = connectionProblem(connection, ctrlHeld ? undefined : edge.id)
    if (problem) {
      notify(edgeEndRefusal(problem))
      return
    }
    const from = { node: connection.source, port: connection.sourceHandle!.slice(4) }
    const to = { node: connection.target, port: connection.targetHandle!.slice(3) }
    guard(() => (ctrlHeld ? doc.addEdge(from, to) : doc.replaceEdge(edge.id, from, to)))
  }
  function onEdgeUpdateEnd({ edge, event }: { edge: FlowEdgeEnds; event?: MouseEvent | TouchEvent }): void {
    if (edgeUpdated || !editable.value) return
    const dropped = handleUnder(event)
    // Dropped on empty space the edge goes; dropped on a handle it cannot join, it stays as it was.
    if (!dropped) {
      doc.removeEdges([edge.id])
      return
    }
    const c: Connection =
      movingEnd === 'target'
        ? { source: edge.source, sourceHandle: edge.sourceHandle ?? null, target: dropped.nodeId, targetHandle: dropped.handleId }
        : { source: dropped.nodeId, sourceHandle: dropped.handleId, target: edge.target, targetHandle: edge.targetHandle ?? null }
    notify(edgeEndRefusal(connectionProblem(c, ctrlHeld ? undefined : edge.id) || '无法连接'))
  }

  return { isValidConnection, onConnectStart, onConnect, onConnectEnd, onEdgeUpdateStart, onEdgeUpdate, onEdgeUpdateEnd, trackCtrl }
}
