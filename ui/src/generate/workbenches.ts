import { defineAsyncComponent, markRaw, shallowReactive, type Component } from 'vue'
import type { GenerateMode } from '../appearance'

// The working area of each mode of the generate page. The canvas workbench plugs itself in here
// (with `setGenerateWorkbench`) when it exists; until then the page shows a plain note that the
// mode is not there yet. The studio's and the grid's code loads when their tab is first shown, so
// that a window that never opens them holds none of it.

export const GENERATE_MODES: readonly GenerateMode[] = ['studio', 'grid', 'canvas']

const loaders: Partial<Record<GenerateMode, () => Promise<Component>>> = {
  studio: () => import('../studio/StudioWorkbench.vue').then((m) => m.default),
  grid: () => import('../grid/page').then((m) => m.GridWorkbench),
}

export const generateWorkbenches = shallowReactive<Partial<Record<GenerateMode, Component>>>({
  studio: markRaw(defineAsyncComponent(loaders.studio!)),
  grid: markRaw(defineAsyncComponent(loaders.grid!)),
})

/** Starts fetching a built-in workbench's code ahead of its first showing. */
export function preloadGenerateWorkbench(mode: GenerateMode): void {
  void loaders[mode]?.().catch(() => {})
}

/** Plugs in (or, with null, takes out) the workbench of a mode. */
export function setGenerateWorkbench(mode: GenerateMode, component: Component | null): void {
  if (component) generateWorkbenches[mode] = markRaw(component)
  else delete generateWorkbenches[mode]
}
