import { provideSaveTemplateOverlay } from '../grid/page/seams'
import { registerTemplateNode } from './node'
import SaveTemplateOverlay from './SaveTemplateOverlay.vue'

/** Plugs the templates into the canvas registry and the "存为模板" dialogs of the grid, the studio and the canvas. */
export function installTemplates(): void {
  registerTemplateNode()
  provideSaveTemplateOverlay(SaveTemplateOverlay)
}
