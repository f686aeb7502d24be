// Template packs, prompt templates, template runs and the templates page.
export * from './types'
export * from './store'
export * from './promptTemplates'
export { registerTemplateNode, runTemplateNode } from './node'
export * from './runs'
export * from './jobs'
