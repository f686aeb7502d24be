export { default as GeneratePage } from './GeneratePage.vue'
export { GENERATE_MODES, GENERATE_VISIBLE_KEY, generateWorkbenches, setGenerateWorkbench } from './workbenches'
