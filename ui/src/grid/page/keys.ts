// What the grid page provides to its cells.

import type { Ref } from 'vue'

/** The id of the cell that takes pastes (a Ref<string | null>). */
export const SELECTED_CELL_KEY = 'grid-selected-cell'
/** A function giving the grid files every row holds now (() => Set<string>). */
export const REMAINING_FILES_KEY = 'remaining-grid-file-paths'

export type SelectedCell = Ref<string | null>
export type RemainingFiles = () => Set<string>
