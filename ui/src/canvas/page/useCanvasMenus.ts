// The context menus of the stage: the pane's (add, undo, redo, note, fit, arrange, template) and a
// node's (run up to it, run only it, run again without the cache, clear the cache, bypass, copy,
// delete); a right click opens them unless the pointer moved (a pan). Also the presses on the
// stage that close a menu, hide the floating inspector during a pan or ask to confirm editing.

import { computed, nextTick, ref } from 'vue'
import { dismissOnOutside } from '../../widgets/dismiss'
import type { CanvasActions } from './canvasActions'
import { nodeMenuItems } from './pageLogic'
import { EDIT_TARGETS, isEmptyPane } from './stageTargets'
import type { Point } from './useViewport'

export interface CanvasMenusInput extends CanvasActions {
  stagePoint: (event: { clientX: number; clientY: number }) => Point
  openTemplate: () => void
}

/** A right click that moved further than this was a pan, not a click. */
const CLICK_SLOP_PX = 6

export function useCanvasMenus(input: CanvasMenusInput) {
  const { doc, runs, graph, running, locked, clip, guard, stagePoint, flowPoint, run } = input
  const menu = ref<{ kind: 'pane' | 'node'; x: number; y: number; at: Point } | null>(null)
  /** True while the pane is pressed (a pan may be under way): the floating inspector stays hidden. */
  const panning = ref(false)
  const menuEl = ref<HTMLElement | null>(null)
  let rightDown: Point | null = null

  function onStagePointerDown(event: PointerEvent): void {
    if (event.button === 0 && locked.value && !running.value && (event.target as Element | null)?.closest?.(EDIT_TARGETS)) guard(() => {})
    if (event.button === 2) rightDown = { x: event.clientX, y: event.clientY }
    if (event.button === 2 || (event.button === 0 && isEmptyPane(event.target))) {
      panning.value = true
      window.addEventListener('pointerup', () => (panning.value = false), { once: true })
    }
  }
  function movedTooFar(event: MouseEvent): boolean {
    if (!rightDown) return false
    return Math.hypot(event.clientX - rightDown.x, event.clientY - rightDown.y) > CLICK_SLOP_PX
  }
  function openMenu(kind: 'pane' | 'node', event: MouseEvent): void {
    event.preventDefault()
    if (movedTooFar(event)) return
    const p = stagePoint(event)
    menu.value = { kind, x: p.x, y: p.y, at: flowPoint(p) }
    void nextTick(() => menuEl.value?.querySelector<HTMLButtonElement>('button:not(:disabled)')?.focus())
  }
  /** Right clicks on the stage: the pane's menu, or a node's (the node becomes the selection unless it is in it). */
  function onStageContextMenu(event: MouseEvent): void {
    const target = event.target as Element | null
    const nodeId = target?.closest?.('.vue-flow__node')?.getAttribute('data-id')
    if (nodeId) {
      if (!doc.state.selectedIds.includes(nodeId)) doc.setSelection([nodeId])
      openMenu('node', event)
    } else if (isEmptyPane(target)) openMenu('pane', event)
  }
  function onMenuKey(event: KeyboardEvent): void {
    const items = [...(menuEl.value?.querySelectorAll<HTMLButtonElement>('button:not(:disabled)') ?? [])]
    const at = items.indexOf(document.activeElement as HTMLButtonElement)
    let next = -1
    if (event.key === 'ArrowDown') next = (at + 1) % items.length
    else if (event.key === 'ArrowUp') next = (at - 1 + items.length) % items.length
    else if (event.key === 'Home') next = 0
    else if (event.key === 'End') next = items.length - 1
    if (next >= 0) {
      event.preventDefault()
      items[next]?.focus()
    }
  }

  const nodeMenu = computed(() => {
    const g = graph.value
    const ids = doc.state.selectedIds
    return nodeMenuItems({
      running: running.value,
      selected: ids.length,
      anyCached: !!g && ids.some((id) => runs.hasCache(g.id, id)),
      anyBypassed: !!g && g.nodes.some((n) => ids.includes(n.id) && n.bypass),
    })
  })

  function onNodeMenuItem(id: string): void {
    menu.value = null
    const ids = [...doc.state.selectedIds]
    const g = graph.value
    if (!g) return
    switch (id) {
      case 'run-upto':
        void run({ mode: 'upto', nodeIds: ids })
        break
      case 'run-only':
        void run({ mode: 'only', nodeIds: ids })
        break
      case 'rerun-fresh':
        void run({ mode: ids.length === 1 ? 'only' : 'upto', nodeIds: ids }, { ignoreCache: true })
        break
      case 'clear-cache':
        void runs.clearCache(g.id, ids)
        break
      case 'bypass':
        guard(() => doc.toggleBypass(ids))
        break
      case 'copy':
        clip.value = doc.copySelection() ?? clip.value
        break
      case 'delete':
        guard(() => doc.removeNodes(ids))
        break
    }
  }

  function onPaneMenuItem(id: string): void {
    const at = menu.value
    menu.value = null
    if (!at) return
    switch (id) {
      case 'palette':
        guard(() => input.openPalette({ x: at.x, y: at.y }))
        break
      case 'undo':
        guard(() => doc.undo())
        break
      case 'redo':
        guard(() => doc.redo())
        break
      case 'note':
        input.addNote({ x: at.x, y: at.y })
        break
      case 'fit':
        input.fit()
        break
      case 'arrange':
        guard(input.arrange)
        break
      case 'template':
        input.openTemplate()
        break
    }
  }

  dismissOnOutside(
    () => menu.value !== null,
    () => [menuEl.value],
    () => (menu.value = null),
  )

  return { menu, panning, menuEl, onStagePointerDown, onStageContextMenu, onMenuKey, nodeMenu, onNodeMenuItem, onPaneMenuItem }
}
