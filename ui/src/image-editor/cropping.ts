// The crop over the picture: its rectangle in the picture's pixels, the ratio presets, dragging
// its edges and corners, typing its size, and the region an export takes.

import { computed, reactive, ref, type Ref } from 'vue'
import { companionSize, dragCrop, outputRegion, presetRect, sameRect, settle, sizedRect, wholeImage, type Handle, type Rect } from './rules'

export interface CropInputs {
  /** The picture's own size in pixels. */
  size: { w: number; h: number }
  /** Screen pixels per picture pixel. */
  scale: Ref<number>
  dirty: Ref<boolean>
}

export function useCropping({ size, scale, dirty }: CropInputs) {
  const crop = ref<Rect | null>(null)
  const ratio = ref<number | null>(null)
  const cropMode = ref(false)
  const cropApplied = ref(false)
  const sizeText = reactive({ w: '', h: '' })
  const sizeFocus = ref<'w' | 'h' | null>(null)
  let cropDrag: { handle: Handle; startX: number; startY: number; start: Rect } | null = null

  const region = computed(() => outputRegion(cropApplied.value ? crop.value : null, size.w, size.h))

  function enterCrop(): void {
    cropMode.value = true
    if (!crop.value) {
      ratio.value = null
      crop.value = wholeImage(size.w, size.h)
    }
  }

  function setCrop(next: Rect): void {
    if (!sameRect(next, crop.value)) dirty.value = true
    crop.value = next
    cropApplied.value = !sameRect(next, wholeImage(size.w, size.h))
  }

  function chooseRatio(next: number | null): void {
    ratio.value = next
    setCrop(presetRect(size.w, size.h, next))
  }

  function startCropDrag(event: PointerEvent, handle: Handle): void {
    if (!crop.value) return
    event.preventDefault()
    event.stopPropagation()
    cropDrag = { handle, startX: event.clientX, startY: event.clientY, start: { ...crop.value } }
    window.addEventListener('pointermove', onCropMove)
    window.addEventListener('pointerup', onCropUp)
  }

  function onCropMove(event: PointerEvent): void {
    if (!cropDrag) return
    const dx = (event.clientX - cropDrag.startX) / scale.value
    const dy = (event.clientY - cropDrag.startY) / scale.value
    setCrop(dragCrop(cropDrag.start, cropDrag.handle, dx, dy, ratio.value, size.w, size.h))
  }

  function stopListening(): void {
    window.removeEventListener('pointermove', onCropMove)
    window.removeEventListener('pointerup', onCropUp)
  }

  function onCropUp(): void {
    cropDrag = null
    stopListening()
    if (crop.value) setCrop(settle(crop.value, size.w, size.h))
  }

  const shownSize = computed(() => ({
    w: sizeFocus.value ? sizeText.w : String(crop.value?.w ?? size.w),
    h: sizeFocus.value ? sizeText.h : String(crop.value?.h ?? size.h),
  }))

  function focusSize(side: 'w' | 'h'): void {
    sizeFocus.value = side
    sizeText.w = String(crop.value?.w ?? size.w)
    sizeText.h = String(crop.value?.h ?? size.h)
  }

  function typeSize(side: 'w' | 'h', event: Event): void {
    const input = event.target as HTMLInputElement
    const digits = input.value.replace(/\D/g, '').slice(0, 5)
    input.value = digits
    sizeText[side] = digits
    const value = Number(digits)
    if (ratio.value && value > 0) sizeText[side === 'w' ? 'h' : 'w'] = String(companionSize(ratio.value, side, value))
  }

  function applySize(side: 'w' | 'h'): void {
    if (sizeFocus.value !== side) return
    sizeFocus.value = null
    const old = crop.value ?? wholeImage(size.w, size.h)
    const w = Number(sizeText.w) || old.w
    const h = Number(sizeText.h) || old.h
    setCrop(sizedRect(old, w, h, side, ratio.value, size.w, size.h))
  }

  function resetCrop(): void {
    ratio.value = null
    setCrop(wholeImage(size.w, size.h))
    cropApplied.value = false
  }

  /** Leaves crop mode; the crop counts when it is smaller than the whole picture. */
  function leaveCrop(): void {
    cropMode.value = false
    cropApplied.value = !!crop.value && !sameRect(crop.value, wholeImage(size.w, size.h))
  }

  const cropStyle = computed(() => {
    const r = crop.value
    if (!r) return {}
    const s = scale.value
    return { left: `${r.x * s}px`, top: `${r.y * s}px`, width: `${r.w * s}px`, height: `${r.h * s}px` }
  })

  return {
    crop,
    ratio,
    cropMode,
    cropApplied,
    sizeFocus,
    region,
    shownSize,
    cropStyle,
    enterCrop,
    chooseRatio,
    startCropDrag,
    focusSize,
    typeSize,
    applySize,
    resetCrop,
    leaveCrop,
    stopListening,
  }
}
