// What lands on the canvas: texts and pictures dropped onto the stage or onto
// an input node, and pictures picked for an input node. Pictures are copied
// into the data directory first, so a graph never points at a moved file.

import { errorText, invokeCommand } from '../../bridge'
import { confirmMediaReceived, type MediaDragPayload } from '../../widgets/mediaDrag'
import type { NodeContext } from '../registry'
import type { ImageItem, NodeRecord } from '../types'
import type { CanvasDocumentStore } from './documentStore'
import { IMAGE_LIMIT_BYTES, MAX_NODE_IMAGES, imageMimeOf, picturesNotice, picturesToAdd } from './pageLogic'

/** The drag type of a node type dragged out of the library. */
export const NODE_DRAG_TYPE = 'application/x-quillomer-node'
export const CANVAS_FILES_DIR = 'canvas-files'
export const RUNNING_GRAPH_TEXT = '运行中不能改图'
export const RUNNING_NODE_TEXT = '运行中不能改节点'

interface Copied {
  path: string
  name?: string
}

/** Copies a picture into "canvas-files" (at most 20 MiB); the command's message on failure. */
export async function copyCanvasImage(path: string, subdirectory = CANVAS_FILES_DIR): Promise<string> {
  const copy = await invokeCommand<Copied>('copy_into_app_data', { src: path, subdirectory, maxBytes: IMAGE_LIMIT_BYTES })
  return copy.path
}

function imageOf(path: string, mimeType?: string): ImageItem {
  return { kind: 'image', path, mimeType: mimeType || imageMimeOf(path) || 'image/png' }
}

export interface DropDeps {
  store: CanvasDocumentStore
  ctx: () => Pick<NodeContext, 'catalog'>
  running: () => boolean
  notify: (message: string) => void
}

// A drop that made the canvas's own copy (a node holding the text, or a picture copied into
// "canvas-files") confirms it, so that a card moved off the shelf with Shift may go.

/** A drop onto the stage at a canvas position: a node type, a text or a picture. */
export async function dropOnStage(deps: DropDeps, payload: MediaDragPayload | { nodeType: string }, at: { x: number; y: number }): Promise<NodeRecord | undefined> {
  if (deps.running()) {
    deps.notify(RUNNING_GRAPH_TEXT)
    return undefined
  }
  if ('nodeType' in payload) return deps.store.addNode(payload.nodeType, at, deps.ctx())
  if (payload.kind === 'text' && typeof payload.text === 'string') {
    const node = deps.store.addNode('input.text', at, deps.ctx())
    if (node) {
      deps.store.setConfig(node.id, { ...node.config, value: payload.text, multiline: payload.text.includes('\n') })
      confirmMediaReceived(payload)
    }
    return node
  }
  if (payload.kind === 'image' && payload.path) {
    let path: string
    try {
      path = await copyCanvasImage(payload.path)
    } catch (error) {
      deps.notify(errorText(error))
      return undefined
    }
    const node = deps.store.addNode('input.image', at, deps.ctx())
    if (node) {
      deps.store.setConfig(node.id, { ...node.config, files: [imageOf(path, payload.mimeType)] })
      confirmMediaReceived(payload)
    }
    return node
  }
  return undefined
}

/** A drop onto an input node: a text replaces the text, a picture is appended. */
export async function dropOnNode(deps: DropDeps, nodeId: string, payload: MediaDragPayload): Promise<boolean> {
  if (deps.running()) {
    deps.notify(RUNNING_NODE_TEXT)
    return false
  }
  const node = deps.store.current.value?.nodes.find((n) => n.id === nodeId)
  if (!node) return false
  if (node.type === 'input.text' && payload.kind === 'text' && typeof payload.text === 'string') {
    deps.store.setConfig(node.id, { ...node.config, value: payload.text, multiline: payload.text.includes('\n') })
    confirmMediaReceived(payload)
    return true
  }
  if (node.type === 'input.image' && payload.kind === 'image' && payload.path) {
    const files = Array.isArray(node.config.files) ? (node.config.files as ImageItem[]) : []
    if (files.length >= MAX_NODE_IMAGES) {
      deps.notify('最多 20 张')
      return false
    }
    let path: string
    try {
      path = await copyCanvasImage(payload.path)
    } catch (error) {
      deps.notify(errorText(error))
      return false
    }
    const now = deps.store.current.value?.nodes.find((n) => n.id === nodeId)
    if (!now) return false
    const held = Array.isArray(now.config.files) ? (now.config.files as ImageItem[]) : []
    deps.store.setConfig(nodeId, { ...now.config, files: [...held, imageOf(path, payload.mimeType)] })
    confirmMediaReceived(payload)
    return true
  }
  return false
}

/** Pictures picked in the file dialog for an input.image node. */
export async function addPickedPictures(deps: Pick<DropDeps, 'store' | 'notify'>, nodeId: string, paths: readonly string[]): Promise<void> {
  const node = deps.store.current.value?.nodes.find((n) => n.id === nodeId)
  if (!node) return
  const held = Array.isArray(node.config.files) ? (node.config.files as ImageItem[]) : []
  const chosen = paths.filter((p) => imageMimeOf(p) !== undefined).length
  const { take, room } = picturesToAdd(paths, held.length)
  const added: ImageItem[] = []
  let skipped = 0
  for (const path of take) {
    try {
      added.push(imageOf(await copyCanvasImage(path)))
    } catch (error) {
      const text = errorText(error)
      if (/MiB|太大|超过/.test(text)) skipped++
      else deps.notify(text || '参考图保存失败')
    }
  }
  if (added.length > 0) {
    const now = deps.store.current.value?.nodes.find((n) => n.id === nodeId)
    if (now) {
      const files = Array.isArray(now.config.files) ? (now.config.files as ImageItem[]) : []
      deps.store.setConfig(nodeId, { ...now.config, files: [...files, ...added] })
    }
  }
  const notice = picturesNotice(chosen, room, skipped)
  if (notice) deps.notify(notice)
}
