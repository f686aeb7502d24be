// The built-in node types, registered in their table slots.
import { registerNodeType, type NodeDefinition } from '../registry'
import { aiImage, aiText } from './ai'
import {
  inputImage,
  inputStyle,
  inputTemplate,
  inputText,
  listPick,
  logicConfirm,
  logicDelay,
  logicMerge,
  logicRoute,
  logicSwitch,
  miscNote,
  outputPreview,
  outputWebhook,
  textExtract,
  textJoin,
  textReplace,
  textTemplate,
  textTruncate,
} from './basic'
import { outputSave } from './save'

export const BASIC_NODE_TYPES: NodeDefinition[] = [
  inputText,
  inputImage,
  inputStyle,
  inputTemplate,
  aiImage,
  aiText,
  textJoin,
  textReplace,
  textExtract,
  textTruncate,
  textTemplate,
  listPick,
  logicRoute,
  logicMerge,
  logicSwitch,
  logicConfirm,
  logicDelay,
  miscNote,
  outputPreview,
  outputSave,
  outputWebhook,
]

for (const def of BASIC_NODE_TYPES) registerNodeType(def)

export { aiImage, aiText, normalizedConcurrency, MODEL_MISSING_TEXT } from './ai'
export { replaceText, routeRules, ruleMatches, variableValues, wait } from './basic'
export type { RouteRule } from './basic'
export { outputSave, saveFileStem, dateStamp, extensionOf, DEFAULT_NAME_PATTERN } from './save'
