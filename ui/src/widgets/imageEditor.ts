import { shallowRef } from 'vue'
import { showError } from './toast'
import type { ImageRef } from './images'

// The image editor belongs to the material library; it plugs itself in here with
// `provideImageEditor`. Until an editor is provided the viewers show their "编辑" buttons disabled.

export interface ImageEditorService {
  /** Opens the editor on the picture; true when it opened. */
  open(ref: ImageRef): Promise<boolean>
  /** True while the editor is open or opening. */
  isOpen(): boolean
  /** Loads the editor's code in the background. */
  preload(): void
}

const service = shallowRef<ImageEditorService | null>(null)

export function provideImageEditor(editor: ImageEditorService | null): void {
  service.value = editor
}

/** Whether an image editor is available (reactive). */
export function hasImageEditor(): boolean {
  return service.value !== null
}

export async function openImageEditor(ref: Partial<ImageRef>): Promise<boolean> {
  if (!ref.src && !ref.path) {
    showError('读不到这张图')
    return false
  }
  const editor = service.value
  if (!editor) return false
  return editor.open({ src: ref.src ?? '', path: ref.path ?? null, fileName: ref.fileName ?? null })
}

export function isImageEditorOpen(): boolean {
  if (service.value?.isOpen()) return true
  return typeof document !== 'undefined' && document.documentElement.classList.contains('is-image-editor-open')
}

export function preloadImageEditor(): void {
  service.value?.preload()
}
