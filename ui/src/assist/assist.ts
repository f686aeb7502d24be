// "AI 帮写": one request to the user's text-assist model that polishes a prompt
// for an image model, and the cleaning of its answer.

import { requireVerifiedEmail } from '../account'
import { getAdapter } from '../adapters/registry'
import type { TextRequest } from '../adapters/types'
import { loadAppearance } from '../appearance'
import { errorText } from '../bridge'
import { loadCatalog } from '../catalog/store'
import { getDirectChannel } from '../relay'
import { requireRelayChannel } from '../relay-client/channel'
import { errorMessageOf, friendlyRelayError } from '../relay-client/errors'
import { cleanAssistText } from './clean'
import { assistSystemText, assistUserMessage } from './instruction'
import { resolveTextAssist } from './resolve'

export const MAX_ASSIST_INPUT = 2000
export const ASSIST_TIMEOUT_MS = 60_000
export const EMPTY_PROMPT_TEXT = '先写几句想要的画面'

export interface AssistOptions {
  /** Multi-line mode: every line is a prompt of its own. */
  lines?: boolean
}

function withTimeout<T>(work: Promise<T>): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    // The request itself runs on; a late answer is simply dropped.
    const timer = setTimeout(() => reject(new Error('帮写超时了，再试一次')), ASSIST_TIMEOUT_MS)
    work.then(
      (value) => {
        clearTimeout(timer)
        resolve(value)
      },
      (error: unknown) => {
        clearTimeout(timer)
        reject(new Error(friendlyRelayError(errorMessageOf(error) || errorText(error))))
      },
    )
  })
}

/** Polishes a prompt text with the text-assist model; throws the message to show. */
export async function assistPrompt(text: string, options: AssistOptions = {}): Promise<string> {
  const prompt = [...text.trim()].slice(0, MAX_ASSIST_INPUT).join('')
  if (prompt === '') throw new Error(EMPTY_PROMPT_TEXT)
  const lines = options.lines === true

  const [appearance, { catalog }] = await Promise.all([loadAppearance(), loadCatalog()])
  const resolved = resolveTextAssist(catalog, appearance.textAssist)
  const adapter = getAdapter(resolved.model.providerKind)
  if (!adapter.generateText) throw new Error('这个模型不能用来帮写，到「账号 › 文字辅助」换一个')

  try {
    await requireVerifiedEmail()
  } catch (error) {
    throw new Error(errorText(error))
  }
  if (resolved.channel === 'deepseek') {
    if (!(await getDirectChannel('deepseek')).hasApiKey) throw new Error('请先在「账号 › DeepSeek 官方」保存 Key')
  } else {
    await requireRelayChannel()
  }

  const request: TextRequest = {
    model: resolved.requestModel,
    system: assistSystemText(lines),
    prompt: assistUserMessage(prompt),
    temperature: 0.35,
    maxTokens: 1024,
  }
  if (resolved.model.thinking) request.thinking = false
  const answer = await withTimeout(
    adapter.generateText(request, resolved.channel ? { channel: resolved.channel } : {}),
  )
  const cleaned = cleanAssistText(answer.text, { lines })
  if (cleaned === '') throw new Error('没写出来，再试一次')
  return cleaned
}
