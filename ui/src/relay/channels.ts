// The page's side of the relay channel and the API keys. Keys live in the system's credential
// store; the page sees them only as a masked hint, except through the two reveal commands.

import { invokeCommand } from '../bridge'

export interface ChannelConfig {
  id: string
  kind: string
  name: string
  baseUrl: string
}

export interface KeyStatus {
  hasApiKey: boolean
  keyHint: string
}

export interface ChannelView extends KeyStatus {
  config: ChannelConfig
}

export const defaultChannelConfig: Readonly<ChannelConfig> = Object.freeze({
  id: 'custom-default',
  kind: 'custom',
  name: '自定义中转站',
  baseUrl: '',
})

/** Trimmed, then every trailing "/" removed. */
export function normalizeBaseUrl(text: string): string {
  return text.trim().replace(/\/+$/, '')
}

interface RawKeyStatus {
  hasApiKey?: unknown
  keyHint?: unknown
}

interface RawChannelView extends RawKeyStatus {
  config?: ChannelConfig | null
}

function keyStatus(raw: RawKeyStatus | null | undefined): KeyStatus {
  return {
    hasApiKey: Boolean(raw?.hasApiKey),
    keyHint: typeof raw?.keyHint === 'string' ? raw.keyHint : '',
  }
}

function channelView(raw: RawChannelView | null | undefined): ChannelView {
  return { config: raw?.config ?? { ...defaultChannelConfig }, ...keyStatus(raw) }
}

/** A typed key as the commands take it: trimmed, or null when blank. */
function keyArgument(apiKey: string | null | undefined): string | null {
  const trimmed = (apiKey ?? '').trim()
  return trimmed === '' ? null : trimmed
}

export async function getChannelView(): Promise<ChannelView> {
  return channelView(await invokeCommand<RawChannelView | null>('get_channel'))
}

export async function getDirectChannel(id: string): Promise<KeyStatus> {
  return keyStatus(await invokeCommand<RawKeyStatus | null>('get_direct_channel', { id }))
}

export function revealChannelKey(): Promise<string> {
  return invokeCommand<string>('reveal_channel_key')
}

export function revealDirectKey(id: string): Promise<string> {
  return invokeCommand<string>('reveal_direct_key', { id })
}

export interface ChannelSettingsInput {
  baseUrl: string
  apiKey?: string | null
  clearKey?: boolean
}

/** Saves the relay's address (under the default name) and, when one is typed, its key. */
export async function saveChannelSettings(input: ChannelSettingsInput): Promise<ChannelView> {
  const answer = await invokeCommand<RawChannelView | null>('save_channel', {
    config: { ...defaultChannelConfig, baseUrl: normalizeBaseUrl(input.baseUrl) },
    apiKey: keyArgument(input.apiKey),
    clearKey: Boolean(input.clearKey),
  })
  return channelView(answer)
}

export interface DirectKeyInput {
  id: string
  apiKey?: string | null
  clearKey?: boolean
}

export async function saveDirectKey(input: DirectKeyInput): Promise<KeyStatus> {
  const answer = await invokeCommand<RawKeyStatus | null>('save_direct_key', {
    id: input.id,
    apiKey: keyArgument(input.apiKey),
    clearKey: Boolean(input.clearKey),
  })
  return keyStatus(answer)
}

export type ChannelSavePlan =
  | { kind: 'none' }
  | { kind: 'save'; baseUrl: string; apiKey?: string }
  | { kind: 'error'; message: string }

/** What the relay channel's save button does with the form, given what is saved. */
export function planChannelSave(form: { baseUrl: string; typedKey: string }, saved: { baseUrl: string }): ChannelSavePlan {
  const baseUrl = normalizeBaseUrl(form.baseUrl)
  const key = form.typedKey.trim()
  if (baseUrl === normalizeBaseUrl(saved.baseUrl) && key === '') return { kind: 'none' }
  if (baseUrl !== '') return key === '' ? { kind: 'save', baseUrl } : { kind: 'save', baseUrl, apiKey: key }
  return { kind: 'error', message: 'Base URL 不能为空' }
}

export type DirectKeySavePlan = { kind: 'none' } | { kind: 'save'; apiKey: string }

/** What the direct channel's save button does with a typed key. */
export function planDirectKeySave(typedKey: string): DirectKeySavePlan {
  const apiKey = typedKey.trim()
  return apiKey === '' ? { kind: 'none' } : { kind: 'save', apiKey }
}
