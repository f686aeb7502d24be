// The text-assist settings: the model choices and the channel correction.

import { modelName, modelTitle } from '../catalog/models'
import type { ModelEntry } from '../catalog/types'
import {
  canUseOfficial,
  DEFAULT_ASSIST_NAME,
  defaultAssistModel,
  type TextAssistSettings,
} from '../assist/resolve'

export interface AssistChoice {
  /** The stored modelId: "" for the default. */
  value: string
  text: string
  entry?: ModelEntry
  missing?: boolean
}

/** The items of the model list: the default, a stored model that is gone, then every chat model. */
export function assistChoices(settings: TextAssistSettings, candidates: readonly ModelEntry[]): AssistChoice[] {
  const fallback = defaultAssistModel(candidates)
  const choices: AssistChoice[] = [
    fallback
      ? { value: '', text: `默认 · ${modelName(fallback)}`, entry: fallback }
      : { value: '', text: `默认 · ${DEFAULT_ASSIST_NAME}（未加入）`, missing: true },
  ]
  const stored = settings.modelId
  if (stored !== '' && !candidates.some((m) => m.id === stored)) {
    choices.push({ value: stored, text: `${stored}（未加入）`, missing: true })
  }
  for (const model of candidates) choices.push({ value: model.id, text: modelTitle(model), entry: model })
  return choices
}

/** The settings with the official channel given up where the model cannot use it. */
export function correctAssistSettings(settings: TextAssistSettings, candidates: readonly ModelEntry[]): TextAssistSettings {
  if (settings.channel === 'deepseek' && !canUseOfficial(settings.modelId, candidates)) {
    return { ...settings, channel: 'relay' }
  }
  return settings
}
