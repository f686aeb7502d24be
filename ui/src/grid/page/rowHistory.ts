// The pictures of a row's "生成历史": its own image history, else the grid
// results of this row in the history of results.

import { listHistory } from '../../history/client'
import type { GridRow, RowImage } from '../types'

interface HistoryEntry {
  id?: unknown
  kind?: unknown
  title?: unknown
  createdAt?: unknown
  resultPath?: unknown
  source?: unknown
}

/** The row's pictures from the history of results; a failed read gives none. */
export async function historyImagesOfRow(rowId: string): Promise<RowImage[]> {
  let entries: unknown
  try {
    entries = await listHistory()
  } catch {
    return []
  }
  if (!Array.isArray(entries)) return []
  const prefix = `${rowId}-`
  const out: RowImage[] = []
  for (const raw of entries as HistoryEntry[]) {
    if (!raw || typeof raw !== 'object') continue
    if (raw.source !== 'grid' || raw.kind !== 'image') continue
    if (typeof raw.id !== 'string' || !raw.id.startsWith(prefix)) continue
    if (typeof raw.resultPath !== 'string' || raw.resultPath === '') continue
    const image: RowImage = {
      path: raw.resultPath,
      createdAt: typeof raw.createdAt === 'number' ? raw.createdAt : 0,
    }
    if (typeof raw.title === 'string') image.name = raw.title
    out.push(image)
  }
  return out
}

/** What the history sheet shows for the row. */
export async function rowHistoryImages(row: Pick<GridRow, 'id' | 'imageHistory'>): Promise<RowImage[]> {
  if (row.imageHistory.length > 0) return row.imageHistory
  return historyImagesOfRow(row.id)
}
