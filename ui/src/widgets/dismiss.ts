import { getCurrentInstance, onBeforeUnmount, ref, watch, type Ref, type WatchSource } from 'vue'
import { useShown } from './shown'

// The one way every pop-up menu and popover of the program closes: on Escape, on a press outside it,
// and when its page or tab is left. Escape closes only the pop-up opened last and goes no further, so the
// page under it (a run that Escape would cancel, a selection it would clear, a dialog it would close)
// does not also act. Closing is all it does: a popover holding a form keeps what was typed.

interface OpenPopup {
  close: () => void
}

// Open pop-ups, the last opened at the end.
const opened: OpenPopup[] = []

function onEscape(event: KeyboardEvent): void {
  if (event.key !== 'Escape' || event.isComposing) return
  const top = opened.at(-1)
  if (!top) return
  event.preventDefault()
  event.stopImmediatePropagation()
  top.close()
}

function track(entry: OpenPopup): void {
  if (opened.includes(entry)) return
  if (opened.length === 0) window.addEventListener('keydown', onEscape, true)
  opened.push(entry)
}

function untrack(entry: OpenPopup): void {
  const at = opened.indexOf(entry)
  if (at < 0) return
  opened.splice(at, 1)
  if (opened.length === 0) window.removeEventListener('keydown', onEscape, true)
}

/**
 * Closes a pop-up by the shared rule while `open` is true. `inside` lists the elements that count as
 * the pop-up (with its trigger, so that the trigger's own click toggles it); `closeWhen` closes it too
 * whenever it turns true (its trigger became disabled).
 */
export function dismissOnOutside(
  open: WatchSource<boolean>,
  inside: () => readonly (Element | null | undefined)[],
  close: () => void,
  closeWhen?: WatchSource<boolean>,
): void {
  const entry: OpenPopup = { close }
  function onPointer(event: PointerEvent): void {
    const target = event.target
    if (!(target instanceof Node)) return
    if (inside().some((el) => el?.contains(target))) return
    close()
  }
  function unbind(): void {
    document.removeEventListener('pointerdown', onPointer, true)
    untrack(entry)
  }
  watch(
    open,
    (isOpen) => {
      unbind()
      if (isOpen) {
        document.addEventListener('pointerdown', onPointer, true)
        track(entry)
      }
    },
    { immediate: true, flush: 'sync' },
  )
  if (closeWhen)
    watch(closeWhen, (on) => {
      if (on) close()
    })
  if (getCurrentInstance()) {
    // A page or tab kept while hidden keeps its state: its pop-ups must not wait there open.
    watch(useShown(), (shown) => {
      if (!shown && opened.includes(entry)) close()
    })
    onBeforeUnmount(unbind)
  }
}

/**
 * A menu drawn as a <details> element: it follows the element's own opening and closing, closes by the
 * shared rule, and closes once one of its items (a button) is chosen.
 */
export function useDetailsMenu(element: Ref<HTMLDetailsElement | null>) {
  const open = ref(false)
  function close(): void {
    open.value = false
    element.value?.removeAttribute('open')
  }
  function onToggle(): void {
    open.value = !!element.value?.open
  }
  function onItemClick(event: MouseEvent): void {
    if ((event.target as Element | null)?.closest?.('button')) close()
  }
  dismissOnOutside(open, () => [element.value], close)
  return { open, close, onToggle, onItemClick }
}

/** The open menu under `root` that `selector` finds, with the trigger drawn just before it. */
export function menuWithTrigger(root: Element | null | undefined, selector: string): (Element | null)[] {
  const menu = root?.querySelector(selector) ?? null
  return [menu, menu?.previousElementSibling ?? null]
}
