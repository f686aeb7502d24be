// Where the keyboard goes when a dialog opens: its first field that takes typing or a choice, so the
// user can type at once. Sliders, check boxes and buttons are not fields here; a dialog that already
// put focus inside itself (autofocus, its own logic) keeps it.

const TYPED_INPUTS = new Set(['', 'text', 'search', 'email', 'number', 'password', 'url', 'tel'])

function isField(el: Element): el is HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement {
  if (el.closest('[hidden], [inert]')) return false
  if (el instanceof HTMLTextAreaElement) return !el.disabled && !el.readOnly
  if (el instanceof HTMLSelectElement) return !el.disabled
  if (el instanceof HTMLInputElement) return TYPED_INPUTS.has(el.getAttribute('type')?.toLowerCase() ?? '') && !el.disabled && !el.readOnly
  return false
}

/** Focuses the first field of `root` unless focus is already inside it; answers the focused field. */
export function focusFirstField(root: HTMLElement | null): HTMLElement | null {
  if (!root) return null
  if (document.activeElement && document.activeElement !== document.body && root.contains(document.activeElement)) return null
  const field = Array.from(root.querySelectorAll('input, textarea, select')).find(isField) ?? null
  field?.focus()
  return field
}
