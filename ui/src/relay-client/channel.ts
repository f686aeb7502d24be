// Channel checks and names used before AI requests.

import { getChannelView } from '../relay/channels'

export const RELAY_CHANNEL_MISSING_TEXT = '请先在「账号 › 通道」里填写 Base URL 和 Key'

const OFFICIAL_DEEPSEEK: Record<string, string> = {
  'deepseek-v4-flash': 'deepseek-flash',
  'deepseek-v4.1-flash': 'deepseek-flash',
  'deepseek-v4-flash-vision-exp': 'deepseek-flash',
  'deepseek-v4-pro': 'deepseek-v4-pro',
}

/** The name the official DeepSeek API expects for a catalog model, or undefined when it has none. */
export function officialDeepSeekModel(modelId: string): string | undefined {
  return Object.hasOwn(OFFICIAL_DEEPSEEK, modelId.trim()) ? OFFICIAL_DEEPSEEK[modelId.trim()] : undefined
}

/** Throws unless the relay channel has a base address and a stored key. */
export async function requireRelayChannel(): Promise<void> {
  const view = await getChannelView()
  const baseUrl = typeof view.config.baseUrl === 'string' ? view.config.baseUrl.trim() : ''
  if (baseUrl === '' || !view.hasApiKey) throw new Error(RELAY_CHANNEL_MISSING_TEXT)
}
