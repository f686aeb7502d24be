// The native side as the model settings and prompt assist see it in tests:
// documents in memory, a relay channel, an account, and the relay itself.

import { vi } from 'vitest'
import { toast } from 'vue-sonner'
import { resetCatalogStoreForTests } from '../catalog/store'
import type { ModelEntry } from '../catalog/types'
import { FakeRelay } from '../test-support/fakeRelay'
import { FakeShell, withDocuments } from '../test-support/fakeShell'

export interface Fixture {
  shell: FakeShell
  relay: FakeRelay
  docs: Map<string, unknown>
  account: { email: string }
  channel: { config: { baseUrl: string }; hasApiKey: boolean; keyHint: string }
  direct: { hasApiKey: boolean; keyHint: string }
  /** Every toast shown so far, as [tone, message]. */
  toasts: () => [string, string][]
  /** Replaces the user's models document (and forgets what the store held). */
  setModels: (models: ModelEntry[]) => void
  dispose: () => void
}

export function makeFixture(): Fixture {
  resetCatalogStoreForTests()
  const shell = new FakeShell()
  const docs = withDocuments(shell)
  const relay = new FakeRelay(shell)
  const account = { email: 'me@example.com' }
  const channel = { config: { baseUrl: 'http://127.0.0.1:9' }, hasApiKey: true, keyHint: 'sk••••••abcd' }
  const direct = { hasApiKey: false, keyHint: '' }
  shell.on('get_catalog_paths', () => ({}))
  shell.on('catalog_has_remote', () => false)
  shell.on('account_get', () => ({ nickname: '', email: account.email, mode: 'local' }))
  shell.on('get_channel', () => channel)
  shell.on('get_direct_channel', () => direct)
  const custom = vi.spyOn(toast, 'custom')
  return {
    shell,
    relay,
    docs,
    account,
    channel,
    direct,
    toasts: () =>
      custom.mock.calls.map((call) => {
        const props = (call[1] as { componentProps?: { tone?: string; message?: string } } | undefined)?.componentProps
        return [props?.tone ?? '', props?.message ?? '']
      }),
    setModels: (models) => {
      docs.set('models.prefs.json', { version: 2, models })
      // The store holds what it read; the next load sees the new document.
      resetCatalogStoreForTests()
    },
    dispose: () => {
      shell.dispose()
      resetCatalogStoreForTests()
    },
  }
}

export const textModel = (id: string, extra: Partial<ModelEntry> = {}): ModelEntry => ({
  id,
  vendor: 'gpt',
  mode: 'text',
  providerKind: 'openai-chat',
  chat: true,
  ...extra,
})

export const deepseekFlash: ModelEntry = {
  id: 'deepseek-v4.1-flash',
  alias: 'DeepSeek V4.1 Flash',
  vendor: 'deepseek',
  vendorLabel: 'DeepSeek',
  mode: 'text',
  providerKind: 'openai-chat',
  chat: true,
  thinking: true,
}

/** A chat completions answer carrying the text. */
export function chatAnswer(text: string): { json: unknown } {
  return { json: { choices: [{ message: { role: 'assistant', content: text } }] } }
}
