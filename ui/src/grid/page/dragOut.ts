// Dragging a cell's text or one of its files out to another page or cell.

import { startMediaDrag, type MediaDragPayload } from './deps'
import { mediaKind } from '../media'
import type { GridCell, GridMediaFile } from '../types'

/** Starts dragging `text` (named after the cell); an empty text is not dragged. */
export function dragCellText(event: DragEvent, cell: GridCell, text: string): void {
  if (!text) {
    event.preventDefault()
    return
  }
  startMediaDrag(event, { source: 'grid', kind: 'text', name: cell.moduleName || '文本', text })
}

/** Starts dragging a file the other pages know the kind of; other files are not dragged. */
export function dragCellFile(event: DragEvent, file: GridMediaFile): void {
  const kind = mediaKind(file)
  if (kind === 'other') {
    event.preventDefault()
    return
  }
  const payload: MediaDragPayload = { source: 'grid', kind, name: file.name }
  if (file.path) payload.path = file.path
  if (file.mimeType) payload.mimeType = file.mimeType
  if (file.text !== undefined) payload.text = file.text
  startMediaDrag(event, payload)
}
