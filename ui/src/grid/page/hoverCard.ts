// A card that opens a moment after the pointer rests on its anchor and closes
// a moment after it leaves.

import { onBeforeUnmount, ref } from 'vue'
import { localFileUrl } from './deps'

export const HOVER_OPEN_MS = 220
export const HOVER_CLOSE_MS = 80

export function useHoverCard(openMs = HOVER_OPEN_MS, closeMs = HOVER_CLOSE_MS) {
  const shown = ref<string | null>(null)
  let timer: ReturnType<typeof setTimeout> | null = null
  const stop = () => {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }
  function enter(id: string): void {
    stop()
    if (shown.value === id) return
    timer = setTimeout(() => {
      timer = null
      shown.value = id
    }, openMs)
  }
  function leave(): void {
    stop()
    timer = setTimeout(() => {
      timer = null
      shown.value = null
    }, closeMs)
  }
  onBeforeUnmount(stop)
  return { shown, enter, leave }
}

/** A style's example picture: a web or data address unchanged, a file path as a local-file address. */
export function styleExampleSrc(url: string | undefined): string {
  const u = (url ?? '').trim()
  if (!u) return ''
  if (/^(https?:|data:|blob:)/i.test(u)) return u
  return localFileUrl(u)
}
