import { computed, onBeforeUnmount, ref, type Ref } from 'vue'
import {
  acceptMediaDrop,
  bytesToBase64,
  confirmMediaReceived,
  droppedLocalFiles,
  externalTextPayload,
  readMediaDrag,
  type LocalFile,
} from '../widgets'
import { libraryClient } from './client'
import { failureText, planDrop } from './helpers'
import { importFiles, type ImportProgress } from './importer'
import type { BusyRun } from './useBusyRun'

// What reaches a library folder from outside the listing: files picked or dropped from the
// computer (imported one after another, with progress and a cancel), entries of the library
// dropped onto another folder (moved), and media or text dragged in from the rest of the program
// (copied in).

export interface DropInputs {
  root: Ref<string>
  message: Ref<string>
  run: BusyRun['run']
  refresh: () => Promise<void>
  reloadFavorites: () => Promise<void>
}

export function useLibraryDrops({ root, message, run, refresh, reloadFavorites }: DropInputs) {
  const progress = ref<ImportProgress | null>(null)
  const dragOver = ref(false)
  let importAbort: AbortController | null = null

  /** The whole import's share done, 0 to 1. */
  const overall = computed(() => {
    const p = progress.value
    return p ? (p.index + p.fraction) / p.total : 0
  })

  async function importInto(relative: string, files: readonly (File | LocalFile)[]): Promise<void> {
    if (importAbort || files.length === 0) return
    const controller = new AbortController()
    importAbort = controller
    message.value = ''
    try {
      const notes = await importFiles(files, relative, controller.signal, (p) => (progress.value = p))
      message.value = notes.join(' ')
    } finally {
      importAbort = null
      progress.value = null
      await refresh()
    }
  }

  function cancelImport(): void {
    importAbort?.abort()
  }

  async function onDrop(event: DragEvent, target: string): Promise<void> {
    event.preventDefault()
    dragOver.value = false
    if (importAbort) return
    message.value = ''
    const own = readMediaDrag(event.dataTransfer)
    const files = Array.from(event.dataTransfer?.files ?? [])
    // Files from another program come before any text of the same drop, which would only be
    // their URIs; the web view gives the page only their URIs.
    if (!own && files.length) {
      await importInto(target, files)
      return
    }
    const named = own ? null : droppedLocalFiles(event.dataTransfer)
    const payload = own ?? externalTextPayload(event.dataTransfer)
    if (named) {
      let local: LocalFile[] | null
      try {
        local = await named
      } catch (error) {
        message.value = failureText(error)
        return
      }
      if (local?.length) {
        await importInto(target, local)
        return
      }
      if (local) {
        message.value = '没有可拷的文件'
        return
      }
    }
    if (payload && (payload.path || typeof payload.text === 'string')) {
      const plan = planDrop(payload, root.value, target)
      if (plan.type === 'nothing') return
      if (plan.type === 'error') {
        message.value = plan.text
        return
      }
      if (plan.type === 'move') {
        if (await run(() => libraryClient.move(plan.relative, target).then(() => {}))) {
          await reloadFavorites()
          await refresh()
        }
        return
      }
      const imported = await run(async () => {
        if (plan.type === 'text') {
          const bytes = new TextEncoder().encode(plan.text)
          await libraryClient.import(target, { fileName: plan.fileName, bytesBase64: bytesToBase64(bytes) })
        } else {
          await libraryClient.import(target, { srcPath: plan.srcPath })
        }
      })
      if (imported) {
        confirmMediaReceived(payload)
        await refresh()
      }
      return
    }
    message.value = '没有可拷的文件'
  }

  function onDragOver(event: DragEvent): void {
    acceptMediaDrop(event)
    dragOver.value = true
  }

  onBeforeUnmount(() => importAbort?.abort())

  return { progress, overall, dragOver, importInto, cancelImport, onDrop, onDragOver }
}
