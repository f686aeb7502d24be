import { getCurrentInstance, nextTick, onBeforeUnmount, watch, type Ref, type WatchSource } from 'vue'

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

/** Focuses the first field of `root`, else `root` itself (it needs a tabindex), unless focus is inside. */
export function focusDialog(root: HTMLElement | null): void {
  if (!root) return
  if (focusFirstField(root)) return
  if (!root.contains(document.activeElement)) root.focus({ preventScroll: true })
}

// Open dialogs and sheets, the last opened at the end: Escape closes only that one.
const openSheets: object[] = []
const handled = new WeakSet<Event>()

/**
 * The keyboard of a dialog or sheet: while `open`, it takes focus once drawn (its first field, else
 * itself) and Escape closes it when it is the one opened last and `escapes()` allows.
 */
export function useSheetKeys(open: WatchSource<boolean>, sheet: Ref<HTMLElement | null>, close: () => void, escapes: () => boolean = () => true): void {
  const entry = {}
  function onKeydown(event: KeyboardEvent): void {
    if (event.key !== 'Escape' || event.isComposing || handled.has(event) || openSheets.at(-1) !== entry || !escapes()) return
    handled.add(event)
    close()
  }
  function release(): void {
    const at = openSheets.indexOf(entry)
    if (at >= 0) openSheets.splice(at, 1)
    document.removeEventListener('keydown', onKeydown)
  }
  watch(
    open,
    (isOpen) => {
      release()
      if (!isOpen) return
      openSheets.push(entry)
      document.addEventListener('keydown', onKeydown)
      void nextTick(() => focusDialog(sheet.value))
    },
    { immediate: true },
  )
  if (getCurrentInstance()) onBeforeUnmount(release)
}
