// The pictures offered as covers when a row is saved as a template: its output pictures, then the
// pictures of its history, each file once.

import type { GridRow } from '../types'

export interface TemplateCover {
  kind: 'image'
  path: string
  mimeType: string
}

export function templateCoversOf(row: GridRow): TemplateCover[] {
  const seen = new Set<string>()
  const covers: TemplateCover[] = []
  const add = (path: string | undefined, mimeType: string | undefined) => {
    if (!path || seen.has(path)) return
    seen.add(path)
    covers.push({ kind: 'image', path, mimeType: mimeType || 'image/png' })
  }
  for (const cell of row.cells) {
    if (cell.moduleKey === 'output-image') for (const f of cell.mediaFiles) add(f.path, f.mimeType)
  }
  for (const h of row.imageHistory) add(h.path, undefined)
  return covers
}
