// Models the user adds by hand: OpenAI-compatible chat or image models named
// by their call name.

import { isValidModelName, MAX_USER_MODELS } from '../catalog/normalize'
import type { ModelEntry } from '../catalog/types'

export const NAME_REQUIRED_TEXT = '请填写调用名称'
export const NAME_RULE_TEXT = '调用名称只能用字母、数字和 . _ : / -'
export const NAME_TAKEN_TEXT = '已经加过这个调用名称'
export const CONTEXT_INVALID_TEXT = '请填写有效的上下文大小，最大 5M'
export const MAX_INTRO_LENGTH = 200
export const DEFAULT_CONTEXT = 128_000
export const MAX_CONTEXT = 5_000_000

export function listFullText(max = MAX_USER_MODELS): string {
  return `型号最多 ${max} 个`
}

export const CONTEXT_PRESETS: readonly { label: string; tokens: number }[] = [
  { label: '32K', tokens: 32_000 },
  { label: '64K', tokens: 64_000 },
  { label: '128K', tokens: 128_000 },
  { label: '200K', tokens: 200_000 },
  { label: '1M', tokens: 1_000_000 },
]

function inRange(tokens: number): number | undefined {
  return tokens >= 1 && tokens <= MAX_CONTEXT ? tokens : undefined
}

/** A context size in tokens from a number or a text such as "128k" or "1.5 M"; undefined when empty or invalid. */
export function parseContextSize(value: unknown): number | undefined {
  if (value === undefined || value === null || value === '') return undefined
  if (typeof value === 'number') return Number.isFinite(value) ? inRange(Math.floor(value)) : undefined
  if (typeof value !== 'string') return undefined
  const text = value.toLowerCase().replace(/\s+/g, '')
  if (text === '') return undefined
  const match = /^(\d+(?:\.\d+)?)([km])?$/.exec(text)
  if (!match) return undefined
  const amount = Number(match[1])
  if (!match[2]) return inRange(Math.floor(amount))
  return inRange(Math.round(amount * (match[2] === 'k' ? 1_000 : 1_000_000)))
}

export type ContextUnit = 'K' | 'M'

/** How the form shows a token count: whole millions in M, anything else in thousands. */
export function formatContextSize(tokens: number): { amount: string; unit: ContextUnit } {
  if (tokens >= 1_000_000 && tokens % 1_000_000 === 0) return { amount: String(tokens / 1_000_000), unit: 'M' }
  return { amount: String(Math.max(1, Math.round(tokens / 1_000))), unit: 'K' }
}

export type CustomUsage = 'chat' | 'image'

export interface CustomModelInput {
  id: string
  intro?: string
  usage: CustomUsage
  contextWindow?: unknown
  /** Chat: the model accepts images (default on). */
  vision?: boolean
  /** Chat: the relay streams reasoning (default off). */
  thinking?: boolean
  /** Image: reference images are allowed (default on). */
  allowRefs?: boolean
}

export type BuildResult = { ok: true; model: ModelEntry } | { ok: false; error: string }

/** The entry of a hand-added model, or the reason it cannot be built. */
export function buildCustomModel(input: CustomModelInput): BuildResult {
  const id = input.id.trim()
  if (id === '') return { ok: false, error: NAME_REQUIRED_TEXT }
  if (!isValidModelName(id)) return { ok: false, error: NAME_RULE_TEXT }
  const intro = [...(input.intro ?? '').trim()].slice(0, MAX_INTRO_LENGTH).join('')
  const contextWindow = parseContextSize(input.contextWindow) ?? DEFAULT_CONTEXT
  const base = { id, vendor: 'custom', vendorLabel: '自定义' }
  let model: ModelEntry
  if (input.usage === 'image') {
    const refs = input.allowRefs !== false
    model = {
      ...base,
      mode: 'image',
      providerKind: 'openai-image',
      sizeKind: 'gpt-pixel',
      refs: refs ? 'optional' : 'none',
      maxRefs: refs ? 16 : 0,
      contextWindow,
    }
  } else {
    model = { ...base, mode: 'text', providerKind: 'openai-chat', chat: true, contextWindow }
    if (input.vision !== false) model.vision = true
    if (input.thinking === true) model.thinking = true
  }
  if (intro !== '') model.intro = intro
  return { ok: true, model }
}

/** Why a built model cannot join the user's list, or undefined when it can. */
export function addRefusal(current: readonly Pick<ModelEntry, 'id'>[], model: Pick<ModelEntry, 'id'>): string | undefined {
  if (current.some((m) => m.id === model.id)) return NAME_TAKEN_TEXT
  if (current.length >= MAX_USER_MODELS) return listFullText()
  return undefined
}
