// Calls of the transfer commands. Sends go strictly one after the other: the back end refuses a
// second send while one runs, so this window never starts one before the last has settled.
import { watch } from 'vue'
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

// Who waits to hear whether a list of items reached its peer, by the list itself: a PIN re-send
// sends the very same list again.
const deliveryWatches = new Map<LanSendItem[], ((delivered: boolean) => void)[]>()
// The list that the open PIN request would send again, while someone waits for its delivery.
let itemsAwaitingPin: LanSendItem[] | null = null

function settleDelivery(items: LanSendItem[], delivered: boolean): void {
  const waiting = deliveryWatches.get(items)
  deliveryWatches.delete(items)
  if (itemsAwaitingPin === items) itemsAwaitingPin = null
  for (const settle of waiting ?? []) settle(delivered)
}

/**
 * Answers true once these very items (the list given to `lanSend`) have reached the peer, "已送达",
 * also by the re-send a PIN request asks for; false as soon as they no longer can: the send was
 * refused, failed or was cancelled, the PIN request was dismissed, or another send took its place.
 */
export function whenDelivered(items: LanSendItem[]): Promise<boolean> {
  return new Promise((resolve) => {
    deliveryWatches.set(items, [...(deliveryWatches.get(items) ?? []), resolve])
  })
}

/**
 * Runs one `lan_send` and tells how it ended. Sends go one at a time and the shell hands the page a
 * command's events before its answer, so what the state shows while this call runs is this send's.
 */
async function runSend(args: Record<string, unknown>): Promise<'done' | 'pin' | 'ended'> {
  const { state } = useLanStore()
  let end: 'done' | 'pin' | 'ended' = 'ended'
  const stop = watch(
    [() => state.outgoing, () => state.pinRequest],
    ([outgoing, pin], [wasOutgoing, wasPin]) => {
      if (pin && pin !== wasPin) end = 'pin'
      else if (outgoing && outgoing !== wasOutgoing) end = outgoing.status === 'done' ? 'done' : 'ended'
    },
    { flush: 'sync' },
  )
  try {
    await invokeCommand<null>('lan_send', args)
    return end
  } finally {
    stop()
  }
}

export function lanSend(peerId: string, items: LanSendItem[], pin?: string): Promise<void> {
  const { pendingSends } = useLanStore()
  // A PIN request answered by another send can no longer send the items it asked about.
  if (itemsAwaitingPin && itemsAwaitingPin !== items) settleDelivery(itemsAwaitingPin, false)
  itemsAwaitingPin = null
  lastItems = items
  pendingSends.value += 1
  const args: Record<string, unknown> = { peerId, files: items }
  if (pin !== undefined) args.pin = pin
  const run = tail.then(() => runSend(args))
  tail = run.catch(() => {})
  return run.then(
    (end) => {
      pendingSends.value = Math.max(0, pendingSends.value - 1)
      // Asked for a PIN, the items wait for the re-send, unless another send has come since.
      if (end !== 'pin' || lastItems !== items) settleDelivery(items, end === 'done')
      else if (deliveryWatches.has(items)) itemsAwaitingPin = items
    },
    (error: unknown) => {
      pendingSends.value = Math.max(0, pendingSends.value - 1)
      settleDelivery(items, false)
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
  if (itemsAwaitingPin) settleDelivery(itemsAwaitingPin, false)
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
  for (const items of [...deliveryWatches.keys()]) settleDelivery(items, false)
}
