// Prompt assist ("AI 帮写").
export { default as PromptAssist } from './PromptAssist.vue'
export { assistPrompt } from './assist'
export type { AssistOptions } from './assist'
export { cleanAssistText } from './clean'
export { resolveTextAssist, defaultAssistModel } from './resolve'
export type { ResolvedTextAssist, TextAssistSettings } from './resolve'
