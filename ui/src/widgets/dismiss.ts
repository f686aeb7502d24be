import { onBeforeUnmount, watch, type WatchSource } from 'vue'

// A pop-up menu or panel that closes on a press outside it and on Escape, as menus do: listens only
// while it is open. `closeWhen` closes it too whenever it turns true (its trigger became disabled).

export function dismissOnOutside(
  open: WatchSource<boolean>,
  inside: () => readonly (Element | null | undefined)[],
  close: () => void,
  closeWhen?: WatchSource<boolean>,
): void {
  function onPointer(event: PointerEvent): void {
    const target = event.target
    if (!(target instanceof Node)) return
    if (inside().some((el) => el?.contains(target))) return
    close()
  }
  function onKey(event: KeyboardEvent): void {
    if (event.key === 'Escape') close()
  }
  function unbind(): void {
    document.removeEventListener('pointerdown', onPointer, true)
    document.removeEventListener('keydown', onKey)
  }
  watch(
    open,
    (isOpen) => {
      unbind()
      if (isOpen) {
        document.addEventListener('pointerdown', onPointer, true)
        document.addEventListener('keydown', onKey)
      }
    },
    { immediate: true },
  )
  if (closeWhen)
    watch(closeWhen, (on) => {
      if (on) close()
    })
  onBeforeUnmount(unbind)
}
