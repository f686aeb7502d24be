// The robot commands as the front end calls them, and the "webhooks-changed" notice.
import { ref } from 'vue'
import { invokeCommand } from '../bridge'

export interface WebhookApp {
  appId: string
  robotCode?: string
  conversationId?: string
}

export interface LastTest {
  ok: boolean
  at: number
  message: string
}

/** A saved robot as the commands answer it: whether each secret is stored, never the secret. */
export interface WebhookView {
  id: string
  name: string
  platform: string
  keyword: string
  hasUrl: boolean
  hasSecret: boolean
  hasAppSecret: boolean
  canSendImages: boolean
  app?: WebhookApp
  lastTest?: LastTest
}

export interface WebhookAppDraft {
  appId: string
  appSecret?: string
  robotCode?: string
  conversationId?: string
}

export interface WebhookDraft {
  id?: string
  name: string
  platform: string
  url?: string
  secret?: string
  keyword: string
  app: WebhookAppDraft | null
  lastTest?: LastTest
}

export interface SendImage {
  path: string
  mimeType?: string
  compressed?: boolean
}

export interface SendReceipt {
  receipt: string
  sentImages: number
  skipped: { index: number; reason: string }[]
}

export interface WebhookTestStep {
  label: string
  ok: boolean
  message?: string
}

export interface WebhookTestResult {
  ok: boolean
  steps: WebhookTestStep[]
}

export type TestWebhookInput = Partial<WebhookDraft> & {
  kind: 'text' | 'image'
  record: boolean
  text?: string
  imagePath?: string
}

export async function listWebhooks(): Promise<WebhookView[]> {
  const answer = await invokeCommand<{ items?: WebhookView[] } | null>('list_webhooks', {})
  return answer?.items ?? []
}

export function saveWebhook(draft: WebhookDraft): Promise<WebhookView> {
  return invokeCommand<WebhookView>('save_webhook', { input: draft })
}

export async function deleteWebhook(id: string): Promise<void> {
  await invokeCommand('delete_webhook', { id })
}

export function testWebhook(input: TestWebhookInput): Promise<WebhookTestResult> {
  return invokeCommand<WebhookTestResult>('test_webhook', { input })
}

export function sendWebhook(input: {
  id: string
  text?: string
  mentionAll?: boolean
  images?: SendImage[]
  files?: SendImage[]
}): Promise<SendReceipt> {
  return invokeCommand<SendReceipt>('send_webhook', {
    input: {
      id: input.id,
      text: input.text ?? '',
      mentionAll: input.mentionAll ?? false,
      images: input.images ?? [],
      files: input.files ?? [],
    },
  })
}

// One event target for the whole front end: the robot settings tell the rest that robots changed.
const target = new EventTarget()
const CHANGED = 'webhooks-changed'

export function emitWebhooksChanged(): void {
  target.dispatchEvent(new Event(CHANGED))
}

export function onWebhooksChanged(handler: () => void): () => void {
  const listener = () => handler()
  target.addEventListener(CHANGED, listener)
  return () => target.removeEventListener(CHANGED, listener)
}

export type RobotDialogRequest = { view: 'list' } | { view: 'create' } | { view: 'edit'; id: string }

/** The robot dialog's open flag and the view it was asked for; the dialog reads the view on opening. */
export const robotDialogOpen = ref(false)
export const robotDialogRequest = ref<RobotDialogRequest>({ view: 'list' })

export function openRobotDialog(request: RobotDialogRequest = { view: 'list' }): void {
  robotDialogRequest.value = request
  robotDialogOpen.value = true
}

export function closeRobotDialog(): void {
  robotDialogOpen.value = false
}
