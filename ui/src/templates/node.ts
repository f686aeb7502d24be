// The run of the template-input node: the chosen prompt template with its
// variables filled from the node's "var-" inputs.

import { nodeDefinition, registerNodeType, variableValues, type NodeRunArgs } from '../canvas'
import { fillTemplate } from './promptTemplates'

export async function runTemplateNode({ config, ctx, inputs }: Pick<NodeRunArgs, 'config' | 'ctx' | 'inputs'>) {
  const id = typeof config.templateId === 'string' ? config.templateId : ''
  const template = id === '' ? undefined : ctx.templates.find((t) => t.id === id)
  if (!template) throw new Error('模板已删除')
  return { text: { kind: 'text' as const, value: fillTemplate(template.prompt, variableValues(template.prompt, inputs)) } }
}

let registered = false

/** Puts the run into the node registry (once). */
export function registerTemplateNode(): void {
  if (registered) return
  const entry = nodeDefinition('input.template')
  if (!entry) return
  registered = true
  registerNodeType({ ...entry, run: runTemplateNode })
}
