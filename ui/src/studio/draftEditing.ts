// The studio's draft: its fields, the model, and the references added from files, from other pages
// or removed. A change of references that replaces the model says so.

import { errorText } from '../bridge'
import type { GridMediaFile } from '../grid'
import { kindByExtension, type LocalFile } from '../widgets'
import { clampShotCount, modelSwitchNotice, normalizeStudioDraft, type StudioDraft } from './draft'
import { copyReferenceFile, storeDataUrlReference } from './refs'
import { copyDraft, type StudioCore } from './storeCore'

function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(typeof reader.result === 'string' ? reader.result : '')
    reader.onerror = () => reject(new Error('读图失败'))
    try {
      reader.readAsDataURL(file)
    } catch {
      reject(new Error('读图失败'))
    }
  })
}

export type DraftEditing = ReturnType<typeof useDraftEditing>

export function useDraftEditing(core: StudioCore) {
  const { state, catalog, maxRefs, deps } = core

  /** Sets fields that need no normalisation: prompt, style, ratio, resolution, quality, count. */
  function setField<K extends 'prompt' | 'styleId' | 'aspectRatio' | 'imageResolution' | 'imageQuality'>(
    key: K,
    value: StudioDraft[K],
  ): void {
    state.draft = { ...state.draft, [key]: value }
  }

  function setCount(value: unknown): void {
    state.draft = { ...state.draft, count: clampShotCount(value) }
  }

  function pickModel(vendor: string, model: string): void {
    state.draft = normalizeStudioDraft({ ...copyDraft(state.draft), vendor, model }, catalog.value)
  }

  /** A whole-draft change; answers whether the model asked for was replaced. */
  function replaceDraft(next: Partial<StudioDraft>): boolean {
    const normal = normalizeStudioDraft(next, catalog.value)
    state.draft = normal
    return !!next.model && (normal.vendor !== next.vendor || normal.model !== next.model)
  }

  /** A change of the references: the draft is normalised and a replaced model is announced. */
  function changeRefs(refs: GridMediaFile[]): void {
    const before = { vendor: state.draft.vendor, model: state.draft.model }
    replaceDraft({ ...copyDraft(state.draft), refs })
    const notice = modelSwitchNotice(before, state.draft, catalog.value)
    if (notice) deps.notifyError(notice)
  }

  function removeRef(index: number): void {
    changeRefs(state.draft.refs.filter((_, i) => i !== index))
  }

  /** "清除": prompt, style and references. */
  function clearDraft(): void {
    state.draft = { ...state.draft, prompt: '', styleId: '' }
    changeRefs([])
  }

  /** Stores as many of the pictures as fit, one after another, and adds those that were stored. */
  async function addRefs<T>(images: readonly T[], store: (image: T) => Promise<GridMediaFile>): Promise<void> {
    const max = maxRefs.value
    const free = max - state.draft.refs.length
    if (images.length > free) deps.notifyError(`最多 ${max} 张参考图`)
    if (free <= 0) return
    const stored: GridMediaFile[] = []
    for (const image of images.slice(0, free)) {
      try {
        stored.push(await store(image))
      } catch (error) {
        deps.notifyError(errorText(error) || '参考图保存失败')
      }
    }
    if (stored.length === 0) return
    changeRefs([...state.draft.refs, ...stored].slice(0, maxRefs.value))
  }

  /** Files chosen or dropped from the system: the images that fit are stored under refs and added. */
  async function addRefFiles(files: readonly File[]): Promise<void> {
    const images = files.filter((f) => (f.type ?? '').startsWith('image/'))
    if (images.length === 0) return
    await addRefs(images, async (file) =>
      storeDataUrlReference({ name: file.name, dataUrl: await readAsDataUrl(file), mimeType: file.type || 'image/png' }),
    )
  }

  /** Pictures dropped from another program by path: each copied into refs, as many as fit. */
  async function addRefLocalFiles(files: readonly LocalFile[]): Promise<void> {
    const images = files.filter((f) => kindByExtension(f.name) === 'image')
    if (images.length === 0) {
      deps.notifyError(`不支持「${files[0]?.name ?? ''}」`)
      return
    }
    await addRefs(images, (file) => copyReferenceFile(file.path, file.name))
  }

  /** Whether one more reference fits; says so when it does not. */
  function roomForRef(): boolean {
    const max = maxRefs.value
    if (state.draft.refs.length < max) return true
    deps.notifyError(`最多 ${max} 张参考图`)
    return false
  }

  /** An image dragged from another page: copied into refs and added; true once the copy is there. */
  async function addRefPath(path: string, name?: string): Promise<boolean> {
    if (!roomForRef()) return false
    try {
      const ref = await copyReferenceFile(path, name)
      changeRefs([...state.draft.refs, ref])
      return true
    } catch (error) {
      deps.notifyError(errorText(error) || '参考图保存失败')
      return false
    }
  }

  return { setField, setCount, pickModel, replaceDraft, changeRefs, removeRef, clearDraft, addRefFiles, addRefLocalFiles, addRefPath, roomForRef }
}
