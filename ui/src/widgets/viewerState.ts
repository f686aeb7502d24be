// The root element carries "is-lightbox-open" while any full-window image viewer shows a picture,
// so dialogs underneath leave Escape to the viewer.

export const LIGHTBOX_OPEN_CLASS = 'is-lightbox-open'

let openViewers = 0

function sync(): void {
  if (typeof document === 'undefined') return
  document.documentElement.classList.toggle(LIGHTBOX_OPEN_CLASS, openViewers > 0)
}

/** Counts one open viewer; the answer undoes it (once). */
export function holdLightboxOpen(): () => void {
  openViewers++
  sync()
  let released = false
  return () => {
    if (released) return
    released = true
    openViewers = Math.max(0, openViewers - 1)
    sync()
  }
}

export function isLightboxOpen(): boolean {
  return typeof document !== 'undefined' && document.documentElement.classList.contains(LIGHTBOX_OPEN_CLASS)
}
