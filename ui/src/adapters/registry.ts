// The adapter of each protocol kind.

import { geminiAdapter } from './gemini'
import { doubaoImageAdapter, openAIImageAdapter, qwenImageAdapter, wanImageAdapter } from './imagesApi'
import { klingAdapter } from './kling'
import { openaiChatAdapter } from './openaiChat'
import type { Adapter } from './types'

export const ASYNC_JOB_PENDING_TEXT = '异步任务适配尚未接入，后续按中转站视频/任务接口补齐'

const asyncJobAdapter: Adapter = {
  kind: 'async-job',
  submitJob: () => Promise.reject(new Error(ASYNC_JOB_PENDING_TEXT)),
  pollJob: () => Promise.reject(new Error(ASYNC_JOB_PENDING_TEXT)),
}

const ADAPTERS = new Map<string, Adapter>(
  [
    openaiChatAdapter,
    geminiAdapter,
    openAIImageAdapter,
    qwenImageAdapter,
    wanImageAdapter,
    doubaoImageAdapter,
    klingAdapter,
    asyncJobAdapter,
  ].map((a) => [a.kind, a]),
)

export function getAdapter(providerKind: string): Adapter {
  const adapter = ADAPTERS.get(providerKind)
  if (!adapter) throw new Error(`未知协议适配: ${providerKind}`)
  return adapter
}
