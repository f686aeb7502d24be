// Template packs, prompt templates, template runs and the templates page.
import { provideSaveTemplateOverlay } from '../grid/page/seams'
import { registerTemplateNode } from './node'
import SaveTemplateOverlay from './SaveTemplateOverlay.vue'

export * from './types'
export * from './store'
export * from './promptTemplates'
export * from './runs'
export * from './jobs'
export * from './build'
export * from './detail'
export { provideTemplatesMarket, templatesMarket, type TemplatesMarket } from './seams'
export { registerTemplateNode, runTemplateNode } from './node'
export { default as TemplatesPage } from './TemplatesPage.vue'
export { default as TemplateList } from './TemplateList.vue'
export { default as TemplateDetail } from './TemplateDetail.vue'
export { default as TemplateInputs } from './TemplateInputs.vue'
export { SaveTemplateOverlay }

/** Plugs the templates into the canvas registry and the "存为模板" dialogs of the grid, the studio and the canvas. */
export function installTemplates(): void {
  registerTemplateNode()
  provideSaveTemplateOverlay(SaveTemplateOverlay)
}
