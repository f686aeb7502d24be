// Calls of the transfer commands. Sends go strictly one after the other: the back end refuses a
// second send while one runs, so this window never starts one before the last has settled.
import { invokeCommand, errorText } from '../bridge'
import { showError, showSuccess } from '../widgets'
import { useShelf, fileKindOf, SLOT_LIMIT } from '../shelf'
import { useLanStore } from './store'

/** One thing to send: a file by its path, or a text. */
export interface LanSendItem {
  path?: string
  name?: string
  mime?: string
  text?: string
}

export const SHELF_OFF_TEXT = '请先到「账号」打开侧边文件中转站'
export const SHELF_FULL_TEXT = '这一叠满了（20）'
export const SHELF_DONE_TEXT = '已放入中转站'

let lastItems: LanSendItem[] = []
let tail: Promise<unknown> = Promise.resolve()

export function lanSend(peerId: string, items: LanSendItem[], pin?: string): Promise<void> {
  const { pendingSends } = useLanStore()
  lastItems = items
  pendingSends.value += 1
  const args: Record<string, unknown> = { peerId, files: items }
  if (pin !== undefined) args.pin = pin
  const run = tail.then(() => invokeCommand<null>('lan_send', args))
  tail = run.catch(() => {})
  return run.then(
    () => {
      pendingSends.value = Math.max(0, pendingSends.value - 1)
    },
    (error: unknown) => {
      pendingSends.value = Math.max(0, pendingSends.value - 1)
      showError(errorText(error))
      throw error
    },
  )
}

export function lanRespond(sessionId: string, accept: boolean): Promise<unknown> {
  return invokeCommand('lan_respond', { sessionId, accept })
}

export function lanCancel(sessionId: string): Promise<unknown> {
  return invokeCommand('lan_cancel', { sessionId })
}

export function lanResendWithPin(pin: string): Promise<void> {
  const { state } = useLanStore()
  const request = state.pinRequest
  state.pinRequest = null
  if (!request || lastItems.length === 0) return Promise.resolve()
  return lanSend(request.peerId, lastItems, pin)
}

export function lanDismissPin(): void {
  useLanStore().state.pinRequest = null
}

export async function lanAddToShelf(transferId: string): Promise<void> {
  const shelf = useShelf()
  if (!shelf.enabled) {
    showError(SHELF_OFF_TEXT)
    return
  }
  await shelf.ensureLoaded()
  const slot = shelf.slots.find((s) => s.items.length < SLOT_LIMIT)
  if (!slot) {
    showError(SHELF_FULL_TEXT)
    return
  }
  const copy = await invokeCommand<{ path: string; size: number; name: string }>('lan_add_to_shelf', { transferId })
  const kind = fileKindOf(copy.name, '')
  const itemKind = kind === 'video' ? 'video' : kind === 'image' ? 'image' : 'text'
  if (shelf.addToSlot(slot.id, { kind: itemKind, name: copy.name, path: copy.path })) showSuccess(SHELF_DONE_TEXT)
}

export function lanOpenInbox(): Promise<unknown> {
  return invokeCommand('lan_open_inbox')
}

/** Forgets the last items and the queue (tests). */
export function resetLanClient(): void {
  lastItems = []
  tail = Promise.resolve()
}
