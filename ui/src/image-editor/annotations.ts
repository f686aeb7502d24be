// The editor's annotations on the fabric canvas: drawing rectangles, ellipses and arrows, the pen,
// the eraser and texts; restyling the selected one (colour, weight); removing one or all. Every
// change marks the edit dirty.

import type { ComputedRef, Ref, ShallowRef } from 'vue'
import { Canvas, Ellipse, FabricObject, Group, IText, Line, PencilBrush, Rect as FabricRect, Triangle, type TPointerEventInfo } from 'fabric'
import { ClippingGroup, EraserBrush } from '@erase2d/fabric'
import { TEXT_FONT, sizesFor, type ToolId, type WeightLevel } from './rules'

export interface AnnotationInputs {
  canvas: ShallowRef<Canvas | null>
  tool: Ref<ToolId>
  color: Ref<string>
  level: Ref<WeightLevel>
  fillMode: Ref<boolean>
  /** While the crop is being set, the pointer does not draw. */
  cropMode: Ref<boolean>
  hasSelection: Ref<boolean>
  dirty: Ref<boolean>
  sizes: ComputedRef<ReturnType<typeof sizesFor>>
  /** A text was just placed: the editor goes back to selecting, keeping the new text selected. */
  onTextPlaced: () => void
}

export function useAnnotations(inputs: AnnotationInputs) {
  const { canvas, tool, color, level, fillMode, cropMode, hasSelection, dirty, sizes } = inputs
  let drawing: { kind: ToolId; x: number; y: number; preview: FabricObject | null } | null = null
  let penBrush: PencilBrush | null = null
  let eraser: EraserBrush | null = null

  function annotate<T extends FabricObject>(o: T): T {
    o.set({ hasRotatingPoint: false, lockRotation: true, objectCaching: false } as Partial<FabricObject>)
    o.setControlsVisibility({ mtr: false })
    ;(o as FabricObject & { erasable?: boolean }).erasable = true
    return o
  }

  function arrow(x1: number, y1: number, x2: number, y2: number): Group {
    const s = sizes.value
    const line = new Line([x1, y1, x2, y2], { stroke: color.value, strokeWidth: s.stroke, strokeLineCap: 'round' })
    const angle = (Math.atan2(y2 - y1, x2 - x1) * 180) / Math.PI + 90
    const head = new Triangle({
      left: x2,
      top: y2,
      width: s.arrowHead,
      height: s.arrowHead,
      fill: color.value,
      originX: 'center',
      originY: 'center',
      angle,
    })
    return new Group([line, head])
  }

  function shape(kind: ToolId, x1: number, y1: number, x2: number, y2: number, shift: boolean): FabricObject {
    if (kind === 'arrow') return arrow(x1, y1, x2, y2)
    let w = x2 - x1
    let h = y2 - y1
    if (shift) {
      const m = Math.max(Math.abs(w), Math.abs(h))
      w = Math.sign(w || 1) * m
      h = Math.sign(h || 1) * m
    }
    const left = Math.min(x1, x1 + w)
    const top = Math.min(y1, y1 + h)
    const style = fillMode.value
      ? { fill: color.value, stroke: undefined, strokeWidth: 0 }
      : { fill: 'transparent', stroke: color.value, strokeWidth: sizes.value.stroke, strokeUniform: true }
    const base = { left, top, originX: 'left' as const, originY: 'top' as const, ...style }
    if (kind === 'circle') return new Ellipse({ ...base, rx: Math.max(1, Math.abs(w) / 2), ry: Math.max(1, Math.abs(h) / 2) })
    return new FabricRect({ ...base, width: Math.max(1, Math.abs(w)), height: Math.max(1, Math.abs(h)) })
  }

  // The last known size of each text, so an erased text's mask can follow it while it grows.
  const textSizes = new WeakMap<FabricObject, { w: number; h: number }>()

  /**
   * Keeps the erasure mask of a partly erased object over it after the object changed size by
   * (dw, dh) from its top-left corner: the mask (centred on the object) moves back by half the
   * change, so the erased parts stay where they were, and grows to cover the object and its stroke.
   */
  function fitMask(o: FabricObject, dw: number, dh: number): void {
    const clip = o.clipPath
    if (!(clip instanceof ClippingGroup)) return
    const left = (clip.left ?? 0) - dw / 2
    const top = (clip.top ?? 0) - dh / 2
    const stroke = o.strokeWidth ?? 0
    const width = Math.max(clip.width, o.width + stroke + 2 * Math.abs(left))
    const height = Math.max(clip.height, o.height + stroke + 2 * Math.abs(top))
    clip.set({ left, top, width, height })
    o.set({ dirty: true })
  }

  function editingText(): IText | null {
    const o = canvas.value?.getActiveObject()
    return o instanceof IText && o.isEditing ? o : null
  }

  function endTextEditing(): void {
    editingText()?.exitEditing()
  }

  /** Connects the canvas's pointer, path, text and selection events to the tools. */
  function wire(c: Canvas): void {
    c.on('mouse:down', (opt: TPointerEventInfo) => {
      if (cropMode.value) return
      const p = c.getScenePoint(opt.e)
      if (tool.value === 'text') {
        if (editingText()) return
        const t = annotate(
          new IText('', { left: p.x, top: p.y, originX: 'left', originY: 'top', fill: color.value, fontSize: sizes.value.font, fontFamily: TEXT_FONT }),
        )
        c.add(t)
        c.setActiveObject(t)
        t.enterEditing()
        inputs.onTextPlaced()
        return
      }
      if (tool.value === 'rect' || tool.value === 'circle' || tool.value === 'arrow') {
        if (editingText()) return
        c.discardActiveObject()
        drawing = { kind: tool.value, x: p.x, y: p.y, preview: null }
      }
    })
    c.on('mouse:move', (opt: TPointerEventInfo) => {
      if (!drawing) return
      const p = c.getScenePoint(opt.e)
      if (drawing.preview) c.remove(drawing.preview)
      drawing.preview = shape(drawing.kind, drawing.x, drawing.y, p.x, p.y, opt.e.shiftKey)
      drawing.preview.set({ selectable: false, evented: false })
      c.add(drawing.preview)
      c.requestRenderAll()
    })
    c.on('mouse:up', (opt: TPointerEventInfo) => {
      if (!drawing) return
      const d = drawing
      drawing = null
      if (d.preview) c.remove(d.preview)
      const p = c.getScenePoint(opt.e)
      if (Math.hypot(p.x - d.x, p.y - d.y) < 4) return
      const o = annotate(shape(d.kind, d.x, d.y, p.x, p.y, opt.e.shiftKey))
      o.set({ selectable: tool.value === 'select', evented: tool.value === 'select' })
      c.add(o)
      dirty.value = true
      c.requestRenderAll()
    })
    c.on('path:created', (e: { path: FabricObject }) => {
      annotate(e.path)
      e.path.set({ strokeLineCap: 'round', strokeLineJoin: 'round', selectable: false, evented: false })
      dirty.value = true
    })
    c.on('object:modified', () => (dirty.value = true))
    c.on('text:changed', (e: { target: IText }) => {
      const t = e.target
      const before = textSizes.get(t) ?? { w: t.width, h: t.height }
      fitMask(t, t.width - before.w, t.height - before.h)
      textSizes.set(t, { w: t.width, h: t.height })
      dirty.value = true
    })
    c.on('text:editing:entered', (e: { target: IText }) => textSizes.set(e.target, { w: e.target.width, h: e.target.height }))
    c.on('text:editing:exited', (e: { target: IText }) => {
      if (!e.target.text.trim()) c.remove(e.target)
      else dirty.value = true
    })
    c.on('selection:created', () => (hasSelection.value = true))
    c.on('selection:updated', () => (hasSelection.value = true))
    c.on('selection:cleared', () => (hasSelection.value = false))
  }

  /** The canvas side of choosing a tool: the pen or eraser brush, and whether objects can be picked. */
  function applyTool(next: ToolId, keepSelection: boolean): void {
    const c = canvas.value
    if (!c) return
    c.isDrawingMode = next === 'pen' || next === 'erase'
    if (next === 'pen') {
      penBrush = new PencilBrush(c)
      penBrush.color = color.value
      penBrush.width = sizes.value.stroke
      penBrush.strokeLineCap = 'round'
      penBrush.strokeLineJoin = 'round'
      c.freeDrawingBrush = penBrush
    } else if (next === 'erase') {
      eraser = new EraserBrush(c)
      eraser.width = sizes.value.eraser
      eraser.on('end', (e) => {
        if (e.detail.targets.length) dirty.value = true
      })
      c.freeDrawingBrush = eraser
    }
    const selecting = next === 'select'
    for (const o of c.getObjects()) o.set({ selectable: selecting, evented: selecting })
    if (!selecting && !keepSelection) c.discardActiveObject()
    c.requestRenderAll()
  }

  function restyle(apply: (o: FabricObject) => void): void {
    const c = canvas.value
    const o = c?.getActiveObject()
    if (!c || !o) return
    apply(o)
    o.setCoords()
    dirty.value = true
    c.requestRenderAll()
  }

  function chooseColor(value: string): void {
    color.value = value
    if (penBrush) penBrush.color = value
    restyle((o) => {
      if (o instanceof IText) o.set({ fill: value })
      else if (o instanceof Group) for (const part of o.getObjects()) part.set(part instanceof Line ? { stroke: value } : { fill: value })
      else if (o.fill && o.fill !== 'transparent' && !o.stroke) o.set({ fill: value })
      else o.set({ stroke: value })
    })
  }

  function chooseWeight(next: WeightLevel): void {
    level.value = next
    const s = sizes.value
    if (penBrush) penBrush.width = s.stroke
    if (eraser) eraser.width = s.eraser
    restyle((o) => {
      const center = o.getCenterPoint()
      if (o instanceof IText) o.set({ fontSize: s.font })
      else if (o instanceof Group) {
        for (const part of o.getObjects()) {
          if (part instanceof Line) part.set({ strokeWidth: s.stroke })
          else part.set({ width: s.arrowHead, height: s.arrowHead })
        }
        o.triggerLayout()
      } else if (o.stroke) o.set({ strokeWidth: s.stroke })
      o.setPositionByOrigin(center, 'center', 'center')
      // Restyled around its centre: an erased object's mask only needs to cover it again.
      fitMask(o, 0, 0)
      if (o instanceof IText) textSizes.set(o, { w: o.width, h: o.height })
    })
  }

  function removeSelected(): void {
    const c = canvas.value
    const o = c?.getActiveObject()
    if (!c || !o) return
    c.remove(o)
    c.discardActiveObject()
    dirty.value = true
    c.requestRenderAll()
  }

  function clearAll(): void {
    const c = canvas.value
    if (!c) return
    const all = c.getObjects()
    if (all.length) dirty.value = true
    c.remove(...all)
    c.discardActiveObject()
    c.requestRenderAll()
  }

  return { wire, editingText, endTextEditing, applyTool, chooseColor, chooseWeight, removeSelected, clearAll }
}
