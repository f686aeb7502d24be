import { inject, type InjectionKey } from 'vue'
import type { StudioStore } from './store'

export const STUDIO_STORE_KEY: InjectionKey<StudioStore> = Symbol('studio-store')

export function useStudioStore(): StudioStore {
  const store = inject(STUDIO_STORE_KEY, null)
  if (!store) throw new Error('studio store missing')
  return store
}
