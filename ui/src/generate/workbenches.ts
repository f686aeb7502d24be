import { markRaw, shallowReactive, type Component } from 'vue'
import type { GenerateMode } from '../appearance'
import StudioWorkbench from '../studio/StudioWorkbench.vue'
import { GridWorkbench } from '../grid/page'

// The working area of each mode of the generate page. The canvas workbench plugs itself in here
// (with `setGenerateWorkbench`) when it exists; until then the page shows a plain note that the
// mode is not there yet.

export const GENERATE_MODES: readonly GenerateMode[] = ['studio', 'grid', 'canvas']

export const generateWorkbenches = shallowReactive<Partial<Record<GenerateMode, Component>>>({
  studio: markRaw(StudioWorkbench),
  grid: markRaw(GridWorkbench),
})

/** Plugs in (or, with null, takes out) the workbench of a mode. */
export function setGenerateWorkbench(mode: GenerateMode, component: Component | null): void {
  if (component) generateWorkbenches[mode] = markRaw(component)
  else delete generateWorkbenches[mode]
}

/** The key under which the page provides whether it is shown (the frame may keep it hidden). */
export const GENERATE_VISIBLE_KEY = 'generateVisible'
