// Saving the edited picture: the canvas exported at the picture's own resolution (the crop's region
// only), then written over the original, into the shelf, or to a file the user picks.

import { ref, type ComputedRef, type Ref, type ShallowRef } from 'vue'
import type { Canvas } from 'fabric'
import { saveDialog } from '../appearance'
import { bumpFileVersion, encodeWebp, invokeCommand, saveLocalFile } from '../bridge'
import { showError, showSuccess } from '../widgets'
import { useShelf, SHELF_DIR } from '../shelf'
import { saveAsName, shelfCopyName, type ImageEditorSource, type OutputFormat, type Rect } from './rules'

export type SaveKind = 'overwrite' | 'shelf' | 'file'

/**
 * The canvas at zoom 1 over `region`, in `format`; fails when the browser made another format.
 * WebP, which the web view cannot encode, is drawn as PNG and encoded by the native side.
 */
export async function exportCanvas(c: Canvas, format: OutputFormat, region: Rect): Promise<{ base64: string; w: number; h: number }> {
  if (format.format === 'webp') {
    const png = await exportCanvas(c, { format: 'png', ext: 'png', mime: 'image/png' }, region)
    return { ...png, base64: await encodeWebp(png.base64, format.quality ?? 0.92) }
  }
  const vpt = [...c.viewportTransform] as typeof c.viewportTransform
  const background = c.backgroundColor
  c.setViewportTransform([1, 0, 0, 1, 0, 0])
  if (format.format === 'jpeg') c.backgroundColor = '#FFFFFF'
  let url: string
  try {
    url = c.toDataURL({
      format: format.format,
      quality: format.quality,
      left: region.x,
      top: region.y,
      width: region.w,
      height: region.h,
      multiplier: 1,
      enableRetinaScaling: false,
    })
  } finally {
    c.backgroundColor = background
    c.setViewportTransform(vpt)
    c.requestRenderAll()
  }
  if (!url.startsWith(`data:${format.mime};`)) throw new Error(`导出的不是 ${format.ext.toUpperCase()}，没有保存`)
  return { base64: url.slice(url.indexOf(',') + 1), w: region.w, h: region.h }
}

export interface SavingInputs {
  source: () => ImageEditorSource
  canvas: ShallowRef<Canvas | null>
  format: ComputedRef<OutputFormat>
  region: ComputedRef<Rect>
  loaded: Ref<boolean>
  /** Why the original cannot be overwritten, or empty. */
  blockReason: ComputedRef<string>
  dirty: Ref<boolean>
  saveMenu: Ref<boolean>
  /** Ends a text being typed, so that it is in the picture. */
  endTextEditing: () => void
  close: () => void
}

function failed(error: unknown): void {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : ''
  showError(text || '出错了')
}

export function useImageSaving(inputs: SavingInputs) {
  const { canvas, format, region, loaded, blockReason, dirty, saveMenu } = inputs
  const saving = ref<SaveKind | null>(null)

  async function exportImage(): Promise<{ base64: string; w: number; h: number }> {
    inputs.endTextEditing()
    const c = canvas.value
    if (!c) throw new Error('画布还没准备好')
    return exportCanvas(c, format.value, region.value)
  }

  /** The edit is kept: nothing is left to lose and the menu closes. */
  function saved(message: string): void {
    dirty.value = false
    saveMenu.value = false
    showSuccess(message)
  }

  async function save(kind: SaveKind): Promise<void> {
    if (saving.value || !loaded.value) return
    if (kind === 'overwrite' && blockReason.value) return
    const source = inputs.source()
    saving.value = kind
    try {
      if (kind === 'overwrite') {
        const out = await exportImage()
        await invokeCommand('image_overwrite', { path: source.path, contentsBase64: out.base64 })
        bumpFileVersion(source.path)
        dirty.value = false
        showSuccess('已覆盖原图')
        inputs.close()
      } else if (kind === 'shelf') {
        const shelf = useShelf()
        if (!shelf.enabled) {
          showError('请先到「账号」打开侧边文件中转站')
          return
        }
        await shelf.ensureLoaded()
        const slotId = shelf.firstSlotWithRoom()
        if (!slotId) {
          showError('中转站满了，先清理一下')
          return
        }
        const out = await exportImage()
        const name = saveAsName(source.path, source.fileName, format.value.ext, new Date())
        const path = await saveLocalFile({ suggestedName: shelfCopyName(name), contentsBase64: out.base64, subdirectory: SHELF_DIR })
        shelf.addToSlot(slotId, { kind: 'image', name, path, mimeType: format.value.mime, width: out.w, height: out.h })
        saved('已放进中转站')
      } else {
        const out = await exportImage()
        const f = format.value
        const target = await saveDialog({
          defaultPath: saveAsName(source.path, source.fileName, f.ext, new Date()),
          filters: [{ name: f.ext.toUpperCase(), extensions: [f.ext] }],
        })
        if (!target) return
        await invokeCommand('write_user_file', { path: target, contentsBase64: out.base64 })
        saved('已保存')
      }
    } catch (error) {
      failed(error)
    } finally {
      saving.value = null
    }
  }

  return { saving, save }
}
