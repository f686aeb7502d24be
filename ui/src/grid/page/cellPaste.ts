// Pasting into the selected cell: files or text from the clipboard, taken the way the cell's module
// takes them; an empty cell is first configured for what was pasted.

import { nextTick, type Ref } from 'vue'
import { showError, useShownListener } from './deps'
import { pastedFilesPlan, pastedTextPlan, takePastedFiles, takePastedText, type IntakeContext } from '../media'
import type { CellKey, GridCell, ModuleKey } from '../types'
import { clipboardFiles, clipboardText, isOwnTextField, pasteLeftAlone } from './paste'

export interface CellPasteInputs {
  cell: Ref<GridCell>
  /** The cell listens to pastes only while it is selected. */
  isSelected: Ref<boolean>
  running: () => boolean
  /** A sheet other than the text viewer is open over the cell. */
  sheetOpen: () => boolean
  root: Ref<HTMLElement | null>
  /** The open text viewer, whose fields take their own pastes. */
  viewerRoot: () => HTMLElement | null
  ctx: IntakeContext
  /** Asks the row to configure the cell with a module. */
  configure: (key: ModuleKey) => void
}

export function useCellPaste(inputs: CellPasteInputs): void {
  const { cell, ctx } = inputs

  /** Asks for the module and waits (up to two rendering ticks) until the row applied it. */
  async function configureAndWait(next: CellKey): Promise<boolean> {
    if (next === '') return true
    inputs.configure(next as ModuleKey)
    for (let tick = 0; tick < 2; tick++) {
      await nextTick()
      if (cell.value.moduleKey === next) return true
    }
    return false
  }

  async function pasteFiles(files: File[]): Promise<void> {
    const plan = pastedFilesPlan(cell.value, files)
    if ('refuse' in plan) {
      showError(plan.refuse)
      return
    }
    if (!(await configureAndWait(plan.configure))) return
    await takePastedFiles(cell.value, files, ctx)
  }

  async function pasteText(text: string): Promise<void> {
    const plan = pastedTextPlan(cell.value, text)
    if ('refuse' in plan) {
      showError(plan.refuse)
      return
    }
    if (!(await configureAndWait(plan.configure))) return
    await takePastedText(cell.value, text, ctx)
  }

  function onWindowPaste(event: ClipboardEvent): void {
    const situation = {
      running: inputs.running(),
      sheetOpen: inputs.sheetOpen(),
      cell: inputs.root.value,
      viewer: inputs.viewerRoot(),
      target: event.target,
    }
    if (pasteLeftAlone(situation)) return
    const files = clipboardFiles(event.clipboardData)
    if (files.length === 0 && isOwnTextField(situation)) return
    if (files.length > 0) {
      event.preventDefault()
      void pasteFiles(files)
      return
    }
    const text = clipboardText(event.clipboardData)
    if (!text) return
    event.preventDefault()
    void pasteText(text)
  }

  // Only while the grid is on screen: a cell left selected on a hidden tab takes no paste meant for
  // the page the user sees.
  useShownListener('paste', onWindowPaste, { capture: true, when: () => inputs.isSelected.value })
}
