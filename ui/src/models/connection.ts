// Connection tests of the channel settings and the custom-model editor: one
// small request each, answering the name of the model used or throwing the
// text to show.

import { isValidModelName } from '../catalog/normalize'
import { loadCatalogSource } from '../catalog/store'
import { modelName } from '../catalog/models'
import { officialDeepSeekModel, requireRelayChannel } from '../relay-client/channel'
import { relayJson } from '../relay-client/relay'
import { getChannelView, getDirectChannel, normalizeBaseUrl } from '../relay'
import { NAME_REQUIRED_TEXT, NAME_RULE_TEXT, type CustomUsage } from './custom'

const PING = 'Reply with the single word ok'

/** Tests the saved relay channel with the reference catalog's Gemini model. */
export async function testRelayConnection(form: { baseUrl: string; typedKey: string }): Promise<string> {
  if (normalizeBaseUrl(form.baseUrl) !== (await getChannelView()).config.baseUrl || form.typedKey.trim() !== '') {
    throw new Error('请先保存 Base URL 和 Key，再测试连通')
  }
  await requireRelayChannel()
  const { models } = (await loadCatalogSource()).catalog
  const gemini = models.filter((m) => m.providerKind === 'gemini')
  const model = gemini.find((m) => m.mode === 'text') ?? gemini[0]
  if (!model) throw new Error('服务端清单里没有 Gemini 模型，无法测试连通')
  const name = encodeURIComponent(model.requestModel || model.id)
  await relayJson({
    path: `/v1beta/models/${name}:generateContent`,
    body: {
      contents: [{ role: 'user', parts: [{ text: PING }] }],
      generationConfig: { thinkingConfig: { includeThoughts: false, thinkingLevel: 'low' } },
    },
  })
  return modelName(model)
}

/** Tests the saved official DeepSeek key. */
export async function testDirectConnection(form: { typedKey: string }): Promise<string> {
  if (form.typedKey.trim() !== '' || !(await getDirectChannel('deepseek')).hasApiKey) throw new Error('请先保存 Key，再测试连通')
  const { models } = (await loadCatalogSource()).catalog
  const official = models.filter((m) => officialDeepSeekModel(m.id) !== undefined)
  const model = official.find((m) => officialDeepSeekModel(m.id) === 'deepseek-flash') ?? official[0]
  if (!model) throw new Error('清单里没有能走官方的 DeepSeek 型号，无法测试连通')
  await relayJson({
    channel: 'deepseek',
    path: '/chat/completions',
    body: {
      model: officialDeepSeekModel(model.id),
      messages: [{ role: 'user', content: PING }],
      max_tokens: 16,
      thinking: { type: 'disabled' },
    },
  })
  return modelName(model)
}

/** Tests a hand-typed model name through the saved relay. */
export async function testCustomModel(input: { id: string; usage: CustomUsage; thinking?: boolean }): Promise<string> {
  const model = input.id.trim()
  if (model === '') throw new Error(NAME_REQUIRED_TEXT)
  if (!isValidModelName(model)) throw new Error(NAME_RULE_TEXT)
  await requireRelayChannel()
  if (input.usage === 'image') {
    await relayJson({ path: '/images/generations', body: { model, prompt: 'ok', n: 1, size: '1024x1024' } })
  } else {
    const body: Record<string, unknown> = { model, messages: [{ role: 'user', content: PING }], max_tokens: 16 }
    if (input.thinking) {
      body.thinking = { type: 'enabled' }
      body.reasoning_effort = 'high'
    }
    await relayJson({ path: '/chat/completions', body })
  }
  return model
}
