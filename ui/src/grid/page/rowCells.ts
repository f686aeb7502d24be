// The twelve cells of a grid row: kept at twelve, in order; what each cell is shown (the cells it
// may take inputs from, whether it is generating, the row's pictures to compare with); configuring,
// clearing and reordering them. Editing the cells clears a failure of the last run.

import { computed, watch, type ComputedRef, type Ref } from 'vue'
import type { CompareImage, ModelCatalog, PromptStyle } from './deps'
import type { LampContext } from '../checks'
import { forgetGridFiles, mediaDisplayUrl, mediaKind } from '../media'
import { clearCell, configureCell, padCells, renumberCells, CELLS_PER_ROW } from '../model'
import { isFileKey, isImageKey } from '../modules'
import { clearFailureOnEdit } from '../rowRun'
import type { GridCell, GridRow, ModuleKey } from '../types'
import { moveItem, useSortable } from './sortable'

export interface RowCellsInputs {
  row: Ref<GridRow>
  catalog: () => ModelCatalog
  styles: () => PromptStyle[]
  running: ComputedRef<boolean>
  /** Whether cells may be dragged to another place now. */
  reorderable: ComputedRef<boolean>
  /** The element holding the cells, whose cells are dragged by their handles. */
  track: Ref<HTMLElement | null>
  /** The files the grid still refers to. */
  remaining: () => Set<string>
}

function asCompare(file: GridCell['mediaFiles'][number]): CompareImage {
  return { src: mediaDisplayUrl(file), path: file.path ?? null, fileName: file.name }
}

export function useRowCells(inputs: RowCellsInputs) {
  const { row, running } = inputs

  // A row shown with fewer than twelve cells is padded at once.
  watch(
    () => row.value.cells.length,
    (n) => {
      if (n < CELLS_PER_ROW) row.value.cells = padCells(row.value.cells)
    },
    { immediate: true },
  )

  // Editing the cells clears a failure of the last run.
  watch(
    () => row.value.cells,
    () => clearFailureOnEdit(row.value),
    { deep: true },
  )

  const cells = computed(() => [...row.value.cells].sort((a, b) => a.cellIndex - b.cellIndex))

  const lampContext = computed<LampContext>(() => ({
    cells: row.value.cells,
    status: row.value.status,
    error: row.value.error,
    activeAiIndex: row.value.activeAiIndex,
    completedAiIndexes: row.value.completedAiIndexes,
    failedAiIndex: row.value.failedAiIndex,
    styles: inputs.styles(),
  }))

  const compareImages = computed(() =>
    row.value.cells.filter((c) => c.moduleKey === 'output-image').flatMap((c) => c.mediaFiles.map(asCompare)),
  )
  const inputImages = computed(() =>
    row.value.cells
      .filter((c) => isImageKey(c.moduleKey) || isFileKey(c.moduleKey))
      .flatMap((c) => c.mediaFiles.filter((f) => mediaKind(f) === 'image').map(asCompare)),
  )

  function candidatesOf(cell: GridCell): GridCell[] {
    return cells.value.filter((c) => c.cellIndex < cell.cellIndex && c.moduleKey !== '' && c.moduleType !== 'ai')
  }

  function generatingCell(cell: GridCell): boolean {
    return running.value && cell.moduleType === 'ai' && row.value.activeAiIndex === cell.cellIndex
  }

  function replaceCell(next: GridCell): void {
    row.value.cells = row.value.cells.map((c) => (c.id === next.id ? next : c))
  }

  /** Replaces the cell at `cell`'s place with what `change` makes of the cells; its old files are released. */
  function changeCellAt(cell: GridCell, change: (cells: GridCell[], index: number) => GridCell[]): void {
    const old = row.value.cells.find((c) => c.cellIndex === cell.cellIndex)
    row.value.cells = change(row.value.cells, cell.cellIndex)
    if (old) void forgetGridFiles([old], inputs.remaining())
  }

  function onConfigure(cell: GridCell, key: ModuleKey): void {
    changeCellAt(cell, (all, i) => configureCell(all, i, key, inputs.catalog()))
  }

  function onClear(cell: GridCell): void {
    changeCellAt(cell, clearCell)
  }

  useSortable(inputs.track, {
    handle: '.cell-reorder-handle',
    draggable: '.grid-cell',
    animation: 320,
    disabled: () => !inputs.reorderable.value,
    onStart: () => document.body.classList.add('is-cell-reordering'),
    onMove: (from, to) => {
      row.value.cells = renumberCells(moveItem(cells.value, from, to))
    },
    onFinish: () => document.body.classList.remove('is-cell-reordering'),
  })

  return { cells, lampContext, compareImages, inputImages, candidatesOf, generatingCell, replaceCell, onConfigure, onClear }
}
