// Frame-wide behaviour: the background that follows the pointer, and the guard that keeps drops
// and the context menu from doing anything outside text fields.

/** The background's offset for one axis: ((pointer − start) / size − 0.5) × 0.35, four decimals. */
export function atmosphereOffset(pointer: number, start: number, size: number): string {
  if (!(size > 0)) return '0'
  return (((pointer - start) / size - 0.5) * 0.35).toFixed(4)
}

export function isEditableTarget(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false
  if (target.closest('textarea, input')) return true
  if (target instanceof HTMLElement && target.isContentEditable) return true
  return !!target.closest('[contenteditable]:not([contenteditable="false"])')
}

/**
 * Prevents the default of dragover, drop and contextmenu in the capture phase unless the target is
 * a text field, so files dropped outside a drop zone never make the web view navigate.
 */
export function installDropGuard(target: Document = document): () => void {
  const guard = (event: Event) => {
    if (!isEditableTarget(event.target)) event.preventDefault()
  }
  const types = ['dragover', 'drop', 'contextmenu'] as const
  for (const type of types) target.addEventListener(type, guard, true)
  return () => {
    for (const type of types) target.removeEventListener(type, guard, true)
  }
}
