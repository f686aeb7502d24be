import { updateAppearance, type SidebarState, type Theme } from '../appearance'

export const APPEARANCE_SAVE_DELAY_MS = 300

/** Writes theme and sidebar 300 ms after the last change; failures are ignored. */
export function createAppearanceSaver(read: () => { theme: Theme; sidebar: SidebarState }) {
  let timer: ReturnType<typeof setTimeout> | null = null
  return {
    schedule() {
      if (timer !== null) clearTimeout(timer)
      timer = setTimeout(() => {
        timer = null
        const { theme, sidebar } = read()
        updateAppearance(() => ({ theme, sidebar })).catch(() => {})
      }, APPEARANCE_SAVE_DELAY_MS)
    },
    cancel() {
      if (timer !== null) clearTimeout(timer)
      timer = null
    },
  }
}
