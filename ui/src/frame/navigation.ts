import { inject, ref, type InjectionKey, type Ref } from 'vue'
import { isPageId, type PageId, type StartMode } from './pages'

export interface Navigation {
  page: Ref<PageId>
  startMode: Ref<StartMode>
  /** Changes whenever the home page must be created afresh. */
  homeVersion: Ref<number>
  goPage(page: PageId, startMode?: StartMode): void
  /** The brand: to the home page, or a fresh home page when it is already shown. */
  goHome(): void
}

export const NAVIGATION_KEY: InjectionKey<Navigation> = Symbol('navigation')

export function createNavigation(): Navigation {
  const page = ref<PageId>('home')
  const startMode = ref<StartMode>(null)
  const homeVersion = ref(0)
  return {
    page,
    startMode,
    homeVersion,
    goPage(next, mode = null) {
      if (!isPageId(next)) return
      startMode.value = next === 'generate' ? mode : null
      page.value = next
    },
    goHome() {
      if (page.value === 'home') homeVersion.value++
      else {
        startMode.value = null
        page.value = 'home'
      }
    },
  }
}

/** `goPage` for any page inside the frame. */
export function useGoPage(): (page: PageId, startMode?: StartMode) => void {
  const nav = inject(NAVIGATION_KEY, null)
  return nav ? nav.goPage : () => {}
}
