import { markRaw, reactive, shallowRef, type Component } from 'vue'
import { loadImageBytes, provideImageEditor, showError, type ImageRef } from '../widgets'
import { useShelf } from '../shelf'
import type { ImageEditorSource } from './rules'

// Opening the image editor: the picture's bytes load while the editor's own code (a separate
// chunk with the drawing library) loads; the shelf is suspended while the editor is open.

export const imageEditorState = reactive({
  open: false,
  session: 0,
  source: null as ImageEditorSource | null,
  pending: false,
  pendingName: '',
})

/** The editor component once its chunk has loaded. */
export const editorComponent = shallowRef<Component | null>(null)

type Loader = () => Promise<{ default: Component }>
let loader: Loader = () => import('./ImageEditor.vue')
let chunk: Promise<Component> | null = null

/** Replaces the chunk loader (tests); null restores the real one and forgets what was loaded. */
export function setEditorLoader(next: Loader | null): void {
  loader = next ?? (() => import('./ImageEditor.vue'))
  chunk = null
  editorComponent.value = null
}

/** Loads the editor's code once and keeps it; a failed load is tried again next time. */
export function loadEditorChunk(): Promise<Component> {
  chunk ??= loader().then(
    (m) => {
      editorComponent.value = markRaw(m.default)
      return m.default
    },
    (error: unknown) => {
      chunk = null
      throw error
    },
  )
  return chunk
}

const IMAGE_SRC = /\.(png|jpe?g|webp|gif|bmp)$/i

function lastSegment(text: string): string {
  return text.split(/[\\/]/).pop() ?? ''
}

export function pendingNameOf(ref: ImageRef): string {
  const name = (ref.fileName ?? '').trim()
  if (name) return name
  if (ref.path) return lastSegment(ref.path)
  const bare = (ref.src ?? '').split(/[?#]/)[0] ?? ''
  let segment = lastSegment(bare)
  try {
    segment = lastSegment(decodeURIComponent(segment))
  } catch {
    // keep it as it is
  }
  return IMAGE_SRC.test(segment) ? segment : ''
}

export async function openEditor(ref: ImageRef): Promise<boolean> {
  if (!ref.src && !ref.path) {
    showError('读不到这张图')
    return false
  }
  if (imageEditorState.pending) return false
  imageEditorState.pending = true
  imageEditorState.pendingName = pendingNameOf(ref)
  try {
    const [loaded] = await Promise.all([loadImageBytes(ref), loadEditorChunk()])
    const path = ref.path ?? ''
    imageEditorState.source = {
      src: ref.src ?? '',
      path,
      fileName: ref.fileName ?? '',
      mime: loaded.mime,
      bytes: loaded.bytes,
      fromOriginal: !!path && (loaded.origin === 'file' || loaded.origin === 'asset'),
    }
    imageEditorState.session += 1
    imageEditorState.open = true
    useShelf().setSuspended(true)
    return true
  } catch {
    showError('读不到这张图')
    return false
  } finally {
    imageEditorState.pending = false
  }
}

export function closeImageEditor(): void {
  if (!imageEditorState.open) return
  imageEditorState.open = false
  imageEditorState.source = null
  useShelf().setSuspended(false)
}

export function isImageEditorBusy(): boolean {
  if (imageEditorState.open || imageEditorState.pending) return true
  return typeof document !== 'undefined' && document.documentElement.classList.contains('is-image-editor-open')
}

/** Hands the opener to the frame's viewers (their "编辑" buttons). */
export function installImageEditor(): void {
  provideImageEditor({
    open: openEditor,
    isOpen: isImageEditorBusy,
    preload: () => void loadEditorChunk().catch(() => {}),
  })
}
