// What the pointer's menus and the keyboard both act with: the stores, the shown graph and its
// state, the page clipboard and the page's actions on the graph and its view.

import type { ComputedRef, Ref } from 'vue'
import type { Graph, RunScope } from '../types'
import type { CanvasDocumentStore, Clip } from './documentStore'
import type { CanvasRunStore } from './runStore'
import type { Point } from './useViewport'

export interface CanvasActions {
  doc: CanvasDocumentStore
  runs: CanvasRunStore
  graph: ComputedRef<Graph | undefined>
  running: ComputedRef<boolean>
  locked: ComputedRef<boolean>
  clip: Ref<Clip | null>
  guard: (action: () => void) => void
  flowPoint: (screen: Point) => Point
  run: (scope?: RunScope, options?: { ignoreCache?: boolean }) => Promise<void>
  openPalette: (screen: Point) => void
  addNote: (screen: Point) => void
  fit: () => void
  arrange: () => void
}
