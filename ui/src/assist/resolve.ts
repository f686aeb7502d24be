// Which model and channel prompt assist uses.

import { chatModels } from '../catalog/models'
import type { ModelCatalog, ModelEntry } from '../catalog/types'
import { officialDeepSeekModel } from '../relay-client/channel'

export interface TextAssistSettings {
  /** Empty: the default model. */
  modelId: string
  channel: 'relay' | 'deepseek'
}

/** The default model's candidates, best first. */
export const DEFAULT_ASSIST_IDS = ['deepseek-v4.1-flash', 'deepseek-v4-flash'] as const
export const DEFAULT_ASSIST_NAME = 'DeepSeek Flash'

export interface ResolvedTextAssist {
  model: ModelEntry
  /** The model name sent to the vendor. */
  requestModel: string
  /** "deepseek" for the official channel; undefined for the relay. */
  channel?: 'deepseek'
}

/** The default text-assist model among the user's chat models, if the user has one. */
export function defaultAssistModel(candidates: readonly ModelEntry[]): ModelEntry | undefined {
  for (const id of DEFAULT_ASSIST_IDS) {
    const found = candidates.find((m) => m.id === id)
    if (found) return found
  }
  return undefined
}

/** The id whose official name decides whether the official channel can serve the choice. */
export function assistModelIdOf(modelId: string, candidates: readonly ModelEntry[]): string {
  if (modelId !== '') return modelId
  // Without the default model in the list, it still stands for DeepSeek Flash.
  return defaultAssistModel(candidates)?.id ?? DEFAULT_ASSIST_IDS[0]
}

/** Whether the chosen (or default) model can go to the official DeepSeek API. */
export function canUseOfficial(modelId: string, candidates: readonly ModelEntry[]): boolean {
  return officialDeepSeekModel(assistModelIdOf(modelId, candidates)) !== undefined
}

export function resolveTextAssist(catalog: ModelCatalog, settings: TextAssistSettings): ResolvedTextAssist {
  const candidates = chatModels(catalog)
  const modelId = settings.modelId.trim()
  const model = modelId === '' ? defaultAssistModel(candidates) : candidates.find((m) => m.id === modelId)
  if (!model) {
    const name = modelId === '' ? DEFAULT_ASSIST_NAME : modelId
    throw new Error(`文字辅助模型「${name}」不在「我的模型」里。到「账号 › 我的模型」加入，或在「账号 › 文字辅助」换一个`)
  }
  if (settings.channel === 'deepseek') {
    const official = officialDeepSeekModel(model.id)
    if (!official) throw new Error('这个型号还不能走 DeepSeek 官方，到「账号 › 文字辅助」把通道切回中转')
    return { model, requestModel: official, channel: 'deepseek' }
  }
  return { model, requestModel: model.id }
}
