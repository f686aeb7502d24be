// Pastes into the selected grid cell: when a paste is left to others, and what
// the clipboard holds.

import { isImageEditorOpen, isLightboxOpen } from './deps'

export interface PasteSituation {
  /** The row runs: the cell takes nothing. */
  running: boolean
  /** One of the cell's pickers or its settings is open. */
  sheetOpen: boolean
  /** The cell's element. */
  cell: Element | null
  /** The cell's open text viewer, if any. */
  viewer: Element | null
  target: EventTarget | null
}

export function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false
  if (target.closest('textarea, input, select')) return true
  if (target instanceof HTMLElement && target.isContentEditable) return true
  return !!target.closest('[contenteditable]:not([contenteditable="false"])')
}

function within(target: EventTarget | null, element: Element | null): boolean {
  return !!element && target instanceof Node && element.contains(target)
}

/** Whether the selected cell leaves this paste alone. */
export function pasteLeftAlone(s: PasteSituation): boolean {
  if (s.running || s.sheetOpen) return true
  if (isLightboxOpen() || isImageEditorOpen()) return true
  if (typeof document !== 'undefined' && document.querySelector('.shelf-root.is-hover')) return true
  if (s.target instanceof Element && s.target.closest('.shelf-hit')) return true
  if (isTextField(s.target) && !within(s.target, s.cell) && !within(s.target, s.viewer)) return true
  return false
}

/** Whether the paste lands in one of the cell's own text fields (or its viewer's). */
export function isOwnTextField(s: Pick<PasteSituation, 'cell' | 'viewer' | 'target'>): boolean {
  return isTextField(s.target) && (within(s.target, s.cell) || within(s.target, s.viewer))
}

/** The clipboard's files: its file list, else its items of kind file. */
export function clipboardFiles(data: DataTransfer | null): File[] {
  if (!data) return []
  const listed = Array.from(data.files ?? [])
  if (listed.length > 0) return listed
  const out: File[] = []
  for (const item of Array.from(data.items ?? [])) {
    if (item.kind !== 'file') continue
    const file = item.getAsFile()
    if (file) out.push(file)
  }
  return out
}

export function clipboardText(data: DataTransfer | null): string {
  try {
    return (data?.getData('text/plain') ?? '').trim()
  } catch {
    return ''
  }
}

/** Whether a pointer press lands on something that keeps its own focus. */
export function isInteractiveTarget(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false
  if (isTextField(target)) return true
  return !!target.closest('button, a, input, textarea, select, label, [contenteditable]:not([contenteditable="false"])')
}
