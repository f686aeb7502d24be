// Template packs, prompt templates, template runs and the templates page.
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

export { installTemplates } from './install'
