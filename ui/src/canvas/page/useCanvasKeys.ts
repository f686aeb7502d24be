// The keyboard of the canvas: Escape (menu, run, palette, selection, in that order), undo and redo,
// the palette, fit and arrange, runs, bypass, notes, delete, select all, copy, paste and duplicate.
// Keys are heard only while the canvas is on screen (the generate page shown, its canvas tab chosen),
// are ignored while an overlay is open, and (but Escape) while typing or in the graph list.

import type { Ref } from 'vue'
import { isImageEditorOpen, isLightboxOpen, useShownListener } from '../../widgets'
import type { CanvasActions } from './canvasActions'
import { escapeAction } from './pageLogic'
import type { Point } from './useViewport'

export interface CanvasKeysInput extends CanvasActions {
  menu: Ref<unknown>
  palette: Ref<unknown>
  /** A dialog or overlay of the page is open. */
  blocked: () => boolean
  pointer: Point
  runAll: (ignoreCache?: boolean) => void
  trackCtrl: (event: KeyboardEvent) => void
}

function inTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false
  const el = target
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable || !!el.closest('[data-graph-list]')
}

export function useCanvasKeys(input: CanvasKeysInput) {
  const { doc, runs, graph, running, locked, clip, menu, palette, pointer, flowPoint, guard, run } = input

  function onKey(event: KeyboardEvent): void {
    if (isLightboxOpen() || isImageEditorOpen() || input.blocked()) return
    if (event.key === 'Escape') {
      const action = escapeAction({ menuOpen: menu.value !== null, running: running.value, paletteOpen: palette.value !== null })
      if (action === 'close-menu') menu.value = null
      else if (action === 'cancel-run') runs.cancel()
      else if (action === 'close-palette') palette.value = null
      else doc.setSelection([], [])
      return
    }
    if (inTextField(event.target)) return
    const mod = event.ctrlKey || event.metaKey
    const key = event.key.toLowerCase()
    const known =
      (mod && ['z', 'y', 'a', 'c', 'v', 'd', 'enter'].includes(key)) ||
      (!mod && ['tab', 'f', 'enter', 'b', 'n', 'delete', 'backspace'].includes(key))
    if (!known) return
    event.preventDefault()
    if (locked.value && !(mod && key === 'c')) {
      guard(() => undefined)
      return
    }
    const busy = running.value
    const ids = doc.state.selectedIds
    if (mod && key === 'z') {
      if (!busy) event.shiftKey ? doc.redo() : doc.undo()
    } else if (mod && key === 'y') {
      if (!busy) doc.redo()
    } else if (mod && key === 'enter') input.runAll(event.shiftKey)
    else if (mod && key === 'a') doc.setSelection(graph.value?.nodes.map((n) => n.id) ?? [], [])
    else if (mod && key === 'c') clip.value = doc.copySelection() ?? clip.value
    else if (mod && key === 'v') {
      if (busy || !clip.value || clip.value.nodes.length === 0) return
      const first = clip.value.nodes[0]!.position
      const at = flowPoint(pointer)
      doc.pasteSelection(clip.value, { x: at.x + 24 - first.x, y: at.y + 24 - first.y })
    } else if (mod && key === 'd') {
      if (busy) return
      const copy = doc.copySelection()
      if (copy) doc.pasteSelection(copy, { x: 24, y: 24 })
    } else if (key === 'tab') input.openPalette({ ...pointer })
    else if (key === 'f') event.shiftKey ? input.arrange() : input.fit()
    else if (key === 'enter' && event.shiftKey) {
      if (ids.length > 0) void run({ mode: 'upto', nodeIds: ids })
    } else if (key === 'enter' && event.altKey) {
      if (ids.length === 1) void run({ mode: 'only', nodeIds: ids })
    } else if (key === 'b') {
      if (!busy) doc.toggleBypass(ids)
    } else if (key === 'n') {
      if (!busy) input.addNote({ ...pointer })
    } else if (key === 'delete' || key === 'backspace') {
      if (busy) return
      doc.removeEdges(doc.state.selectedEdgeIds)
      doc.removeNodes(ids)
    }
  }

  useShownListener('keydown', onKey)
  useShownListener('keydown', input.trackCtrl, { capture: true })
  useShownListener('keyup', input.trackCtrl, { capture: true })
}
