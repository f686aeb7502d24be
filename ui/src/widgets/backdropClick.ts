// A panel or dialog over the page (feedback, notices, every shared dialog) closes on a click on its
// backdrop. When that click lands over an item of the sidebar, the user meant the item: the panel
// closes and the item acts, in one click, rather than the item only lighting up under a closing
// panel.

/** The sidebar button under the point of a click on `backdrop`, if any. */
export function sidebarItemUnder(backdrop: Element, event: MouseEvent): HTMLElement | null {
  const layer = backdrop.parentElement ?? backdrop
  if (typeof document.elementsFromPoint !== 'function') return null
  for (const el of document.elementsFromPoint(event.clientX, event.clientY)) {
    if (layer.contains(el)) continue
    // A sidebar held inert (while the agreement waits) takes no click.
    const item = el.closest<HTMLElement>('.sidebar button')
    return item && !item.closest('[inert]') ? item : null
  }
  return null
}

/**
 * Runs a panel's closing steps for a click on its backdrop, then hands the click to the sidebar
 * item under it. A panel's own entry (its accessible name begins with `panel`, "反馈" or
 * "反馈，有未读") only closes it.
 */
export function closeFromBackdrop(event: MouseEvent, close: () => void, panel?: string): void {
  const item = event.currentTarget instanceof Element ? sidebarItemUnder(event.currentTarget, event) : null
  close()
  if (item && !(panel !== undefined && (item.getAttribute('aria-label') ?? '').startsWith(panel))) item.click()
}
