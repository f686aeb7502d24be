// What the canvas page takes from areas that plug themselves in: the LAN work
// exchange for graphs, the group robots, and inspectors of node types other
// areas own. Until an area is plugged in, the page leaves its part out: no
// share toggles or colleagues' graphs, an empty robot list, and a plain note
// in place of a missing inspector. The template dialog comes through the
// grid's slot (`saveTemplateOverlay`), which carries a graph as well.

import { computed, markRaw, shallowReactive, shallowRef, type Component } from 'vue'
import type { CloneMode, LanWorkSeam, WorkCloneAnswer, WorkCloneRequest } from '../../grid/page/seams'
import type { WebhookView } from '../registry'
import type { Graph } from '../types'

export type GraphCloneRequest = WorkCloneRequest<'canvas-graph'>
export type GraphCloneAnswer = WorkCloneAnswer

/** The LAN work exchange as the canvas uses it. */
export interface CanvasLanWork extends LanWorkSeam<'canvas-graph'> {
  /** The graph of a clone answer, ready for `importGraph`. */
  graphFromClone(answer: WorkCloneAnswer, mode: CloneMode, overwriteId: string | undefined, names: string[], groupId: string): Graph
}

const lanWork = shallowRef<CanvasLanWork | null>(null)

export function provideCanvasLanWork(impl: CanvasLanWork | null): void {
  lanWork.value = impl
}

export const canvasLanWork = computed(() => lanWork.value)

/** The group robots as the canvas reads them. */
export interface CanvasRobots {
  list(): Promise<WebhookView[]>
  /** Calls back on "webhooks-changed"; answers the unsubscribe. */
  onChanged(listener: () => void): () => void
}

const robots = shallowRef<CanvasRobots | null>(null)

export function provideCanvasRobots(impl: CanvasRobots | null): void {
  robots.value = impl
}

export const canvasRobots = computed(() => robots.value)

/**
 * Inspectors other areas supply for a node type. The component gets v-model
 * (the node's configuration) and the props `disabled`, `webhooks` and `imageLinked`.
 */
const inspectors = shallowReactive(new Map<string, Component>())

export function provideNodeInspector(type: string, component: Component | null): void {
  if (component) inspectors.set(type, markRaw(component))
  else inspectors.delete(type)
}

export function nodeInspectorFor(type: string): Component | undefined {
  return inspectors.get(type)
}
