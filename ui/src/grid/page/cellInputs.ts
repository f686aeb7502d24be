// What a cell's inputs take in place: the texts of a text cell (changed by the cell and by its wide
// viewer), and the files chosen in a hidden file input.

import type { GridCell } from '../types'

export function setCellEntry(cell: GridCell, index: number, text: string): void {
  const next = [...cell.inputData]
  next[index] = text
  cell.inputData = next
}

/** Removes one entry; the last one stays (an empty field to type in). */
export function removeCellEntry(cell: GridCell, index: number): void {
  if (cell.inputData.length <= 1) return
  cell.inputData = cell.inputData.filter((_, i) => i !== index)
}

/** The files chosen in a hidden file input; the input is emptied so the same file can be chosen again. */
export function takeInputFiles(input: HTMLInputElement): File[] {
  const files = Array.from(input.files ?? [])
  input.value = ''
  return files
}
