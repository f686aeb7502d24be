// A row of shared work asks before it is edited here: a press or focus on its fields asks for the
// confirmation instead of starting the edit; clicks and drops wait quietly until it is given.

export function useRowShareGuard(guarded: () => boolean, ask: () => void) {
  function guardPress(event: Event): void {
    if (!guarded()) return
    event.preventDefault()
    event.stopPropagation()
    ask()
  }

  function guardQuietly(event: Event): void {
    if (!guarded()) return
    event.preventDefault()
    event.stopPropagation()
  }

  function guardFocus(event: FocusEvent): void {
    if (!guarded()) return
    ;(event.target as HTMLElement | null)?.blur?.()
    ask()
  }

  /** The run button: with the guard, a pointer press already asked; a key press asks here. */
  function guardClick(event: MouseEvent, run: () => void): void {
    if (guarded()) {
      if (event.detail === 0) ask()
      return
    }
    run()
  }

  return { guardPress, guardQuietly, guardFocus, guardClick }
}
