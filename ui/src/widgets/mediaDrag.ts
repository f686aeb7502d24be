// Dragging media between pages: the payload travels as JSON under one data type, with a second
// "kind marker" type so that drop targets can tell the kind during dragover, when the data itself
// cannot be read yet.
import { DRAG_CHIP_OFFSET, dragChip } from './dragChip'

import { bringsOutsideFiles } from './droppedFiles'

export const MEDIA_DRAG_TYPE = 'application/x-quillomer-media'
export const MEDIA_KIND_TYPE_PREFIX = 'application/x-quillomer-kind-'

export type MediaKind = 'image' | 'video' | 'text'

export interface MediaDragPayload {
  /** Where the drag started: "history", "chat", "grid", "studio", "library", "shelf", "external", ... */
  source: string
  kind: MediaKind
  name: string
  path?: string
  mimeType?: string
  text?: string
  itemId?: string
}

const KINDS: readonly MediaKind[] = ['image', 'video', 'text']

/** Which kinds each drop target takes; a target not listed takes nothing. */
export const DROP_TARGET_KINDS: Readonly<Record<string, readonly MediaKind[]>> = Object.freeze({
  'studio-prompt': ['text'],
  'grid-text': ['text'],
  'canvas-input-text': ['text'],
  'studio-refs': ['image'],
  'grid-image': ['image'],
  'canvas-input-image': ['image'],
  'grid-file': ['image', 'text'],
  'grid-video': ['video'],
  'canvas-pane': ['image', 'text'],
  shelf: ['image', 'video', 'text'],
})

function isKind(value: unknown): value is MediaKind {
  return typeof value === 'string' && (KINDS as readonly string[]).includes(value)
}

// The drag started in this window, from its dragstart until that drag ends (or another starts).
let currentDrag: MediaDragPayload | null = null
let moveId: string | null = null
// Shelf items moved with Shift whose receivers have not answered yet: item id → whether a drop read
// it. An item leaves the shelf only once a receiver confirms that it holds its own copy, which may be
// well after the drag ended (the receiver copies first) and after other drags began. A drop that read
// the drag claims its move, so that the drag's end keeps it for that receiver until it answers; a drag
// that ended with no drop reading it lets it go, and a new drag of the same item replaces it.
const pendingMoves = new Map<string, boolean>()
const moveListeners = new Set<(itemId: string) => void>()

function dropUnclaimedMoves(): void {
  for (const [id, claimed] of pendingMoves) if (!claimed) pendingMoves.delete(id)
}

export function currentMediaDrag(): MediaDragPayload | null {
  return currentDrag
}

export function clearCurrentMediaDrag(): void {
  currentDrag = null
}

/** The shelf item being moved (a shelf drag started with Shift held), if any. */
export function shelfMoveId(): string | null {
  return moveId
}

export function clearShelfMoveId(): void {
  moveId = null
}

/** The drag that set the in-memory drag is over: nothing of it may answer a later drop. */
function endDrag(): void {
  currentDrag = null
  moveId = null
  dropUnclaimedMoves()
}

function carriesOwnPayload(types: readonly string[] | DOMStringList | null | undefined): boolean {
  return !!types && Array.from(types as ArrayLike<string>).includes(MEDIA_DRAG_TYPE)
}

function isOutsideFiles(event: DragEvent): boolean {
  return bringsOutsideFiles(event.dataTransfer) && !carriesOwnPayload(event.dataTransfer?.types)
}

// `dragend` goes to the element the drag started from; when that element left the page during the
// drag it never arrives, so the next drag of any kind, and files coming in from outside, end it too.
// Capture on the window runs before the new drag's own dragstart handler sets its payload.
if (typeof window !== 'undefined') {
  window.addEventListener('dragend', endDrag, true)
  window.addEventListener('dragstart', endDrag, true)
  window.addEventListener(
    'dragenter',
    (event) => {
      if (isOutsideFiles(event)) endDrag()
    },
    true,
  )
}

/** Starts a drag of this payload from the given drag event. */
export function startMediaDrag(event: DragEvent, payload: MediaDragPayload): void {
  currentDrag = payload
  moveId = event.shiftKey && payload.source === 'shelf' && payload.itemId ? payload.itemId : null
  dropUnclaimedMoves()
  if (payload.source === 'shelf' && payload.itemId) pendingMoves.delete(payload.itemId)
  if (moveId) pendingMoves.set(moveId, false)
  const dt = event.dataTransfer
  if (!dt) return
  dt.setData(MEDIA_DRAG_TYPE, JSON.stringify(payload))
  dt.setData(MEDIA_KIND_TYPE_PREFIX + payload.kind, '1')
  if (payload.kind === 'text' && payload.text) dt.setData('text/plain', payload.text)
  dt.effectAllowed = moveId ? 'copyMove' : 'copy'
  dt.setDragImage?.(dragChip(payload), DRAG_CHIP_OFFSET.x, DRAG_CHIP_OFFSET.y)
}

function movedItemId(payload: Pick<MediaDragPayload, 'source' | 'itemId'> | null | undefined): string | undefined {
  return payload?.source === 'shelf' ? payload.itemId : undefined
}

/**
 * A receiver calls this once its own copy of a dropped payload exists. When the payload is a shelf
 * item moved with Shift, the shelf lets it go then; a receiver that refuses or fails never calls
 * it, and the item stays.
 */
export function confirmMediaReceived(payload: Pick<MediaDragPayload, 'source' | 'itemId'> | null | undefined): void {
  const id = movedItemId(payload)
  if (!id || !pendingMoves.delete(id)) return
  for (const listener of [...moveListeners]) listener(id)
}

/** A receiver that waited for its copy gave up (it was refused, failed or cancelled): the item stays. */
export function releaseMediaMove(payload: Pick<MediaDragPayload, 'source' | 'itemId'> | null | undefined): void {
  const id = movedItemId(payload)
  if (id) pendingMoves.delete(id)
}

/**
 * The drop effect a receiver answers: a copy, except while a shelf item is being moved with Shift.
 * The window system makes a drag with Shift held a move and drops a drop answered otherwise, so such
 * a drag is answered "move", although the receiver still makes its own copy and the shelf lets the
 * item go only once it has.
 */
export function mediaDropEffect(): 'copy' | 'move' {
  return moveId ? 'move' : 'copy'
}

/** A receiver's dragover: lets the drop happen here with the drop effect above. */
export function acceptMediaDrop(event: DragEvent): void {
  event.preventDefault()
  if (event.dataTransfer) event.dataTransfer.dropEffect = mediaDropEffect()
}

/** Hears confirmed moves of shelf items (the shelf); the answer stops listening. */
export function onShelfMoveConfirmed(listener: (itemId: string) => void): () => void {
  moveListeners.add(listener)
  return () => moveListeners.delete(listener)
}

function parsePayload(text: string): MediaDragPayload | null {
  if (!text) return null
  try {
    const value: unknown = JSON.parse(text)
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return null
    const v = value as Record<string, unknown>
    if (!isKind(v.kind)) return null
    return v as unknown as MediaDragPayload
  } catch {
    return null
  }
}

/**
 * The payload of a drop: the media data when valid, else the drag under way in this page, if any.
 * A drop that reads a Shift-moved shelf card claims its move for the receiver's later confirmation.
 */
export function readMediaDrag(dataTransfer: DataTransfer | null | undefined): MediaDragPayload | null {
  let text = ''
  try {
    text = dataTransfer?.getData(MEDIA_DRAG_TYPE) ?? ''
  } catch {
    text = ''
  }
  const payload = parsePayload(text) ?? currentDrag
  const id = movedItemId(payload)
  if (id && pendingMoves.has(id)) pendingMoves.set(id, true)
  return payload
}

/** The kind a drag carries, from its data types alone (readable during dragover). */
export function dragKindFromTypes(types: readonly string[] | DOMStringList | null | undefined): MediaKind | null {
  if (!types) return null
  const list = Array.from(types as ArrayLike<string>)
  for (const kind of KINDS) {
    if (list.includes(MEDIA_KIND_TYPE_PREFIX + kind)) return kind
  }
  if (list.includes('text/plain')) return 'text'
  return null
}

export function dropTargetAccepts(target: string, kind: MediaKind | null | undefined): boolean {
  if (!kind) return false
  const kinds = Object.prototype.hasOwnProperty.call(DROP_TARGET_KINDS, target) ? DROP_TARGET_KINDS[target] : undefined
  return !!kinds && kinds.includes(kind)
}

/** A text dropped from outside the program, as a payload; null when it is empty. */
export function externalTextPayload(dataTransfer: DataTransfer | null | undefined): MediaDragPayload | null {
  let text = ''
  try {
    text = dataTransfer?.getData('text/plain') ?? ''
  } catch {
    text = ''
  }
  const trimmed = text.trim()
  if (!trimmed) return null
  return { source: 'external', kind: 'text', name: '文本', text: trimmed }
}

/** Whether an element lies inside a node on the canvas or an entry of the graph library. */
export function isCanvasNodeTarget(element: Element | EventTarget | null | undefined): boolean {
  if (!element || !(element instanceof Element)) return false
  return !!element.closest('.vue-flow__node, [data-canvas-node], [data-graph-library-item]')
}

/** Whether an element lies inside an entry of the canvas's node library. */
export function isCanvasLibraryTarget(element: Element | EventTarget | null | undefined): boolean {
  if (!element || !(element instanceof Element)) return false
  return !!element.closest('[data-graph-library-item], .graph-library-item')
}
