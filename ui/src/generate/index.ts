export { default as GeneratePage } from './GeneratePage.vue'
export { GENERATE_MODES, generateWorkbenches, setGenerateWorkbench } from './workbenches'
