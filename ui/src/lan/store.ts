// The LAN store: one set of listeners for every "lan://" event, and the state the nearby page
// and the transfer dialogs read.
import { markRaw, reactive, ref, shallowReactive, watch } from 'vue'
import { invokeCommand, listen, errorText, type UnlistenFn } from '../bridge'
import { onAccountChanged } from '../account'
import { showError } from '../widgets'
import { setLanBusyProbe } from '../lifecycle'
import type { OutgoingState } from './format'

export interface LanPeer {
  id: string
  alias: string
  deviceModel?: string
  deviceType?: string
  ip: string
  port: number
  protocol: string
  lastSeenAt: number
}

export interface LanOfferFile {
  id: string
  fileName: string
  size: number
  fileType: string
}

export interface LanOffer {
  sessionId: string
  peer: LanPeer
  files: LanOfferFile[]
  expiresAt: number
}

export interface LanProgress {
  sessionId: string
  fileId: string
  received: number
  total: number
  direction: string
}

export interface LanPinRequest {
  peerId: string
  peerAlias: string
}

export interface LanTransfer {
  id: string
  direction: string
  peerAlias: string
  peerId: string
  fileName: string
  size: number
  status: string
  createdAt: number
  path?: string
  error?: string
  finishedAt?: number
}

export interface LanInfo {
  visible: boolean
  alias: string
  fingerprint: string
  ips: string[]
}

export interface LanState {
  peers: LanPeer[]
  visible: boolean
  info: LanInfo | null
  /** Why the service did not start, when it did not. */
  startError: string
  portBusy: boolean
  portBusyMessage: string
  incoming: LanOffer | null
  incomingProgress: LanProgress | null
  outgoing: OutgoingState | null
  pinRequest: LanPinRequest | null
  history: LanTransfer[]
  /** Peer id → local path of its avatar picture. */
  avatars: Record<string, string>
  /** The user's own avatar picture, if any. */
  ownAvatarPath: string
}

function emptyState(): LanState {
  return {
    peers: [],
    visible: true,
    info: null,
    startError: '',
    portBusy: false,
    portBusyMessage: '',
    incoming: null,
    incomingProgress: null,
    outgoing: null,
    pinRequest: null,
    history: [],
    avatars: {},
    ownAvatarPath: '',
  }
}

const state = reactive<LanState>(emptyState())
/** Sends queued or running from this window (never below 0). */
const pendingSends = ref(0)

/** The parts of the state that change with every transfer, piece and saved file, as the page draws them. */
export type LanView = Pick<LanState, 'incoming' | 'incomingProgress' | 'outgoing' | 'history'>

/**
 * What the dialogs and the recent list render. The state above follows every event at once (the
 * quit count and the send handlers read it); a transfer of many small files brings dozens of
 * progress and history events per frame, each history event with the whole list, and drawing each
 * of them (a window-sized composite under software rendering) kept the page's process busy. The
 * view takes the state over at most once per animation frame and at most once per progress tick: a
 * change after a quiet spell shows at once, with the rest of the batch of messages that brought it
 * (the shell may leave out a history event that a later one in the same batch replaces, so the
 * view never shows a state from the middle of a batch), the ones that follow within the tick show
 * together at the first frame after it, and nothing is drawn while the window is not (a hidden
 * page gets no frames and catches up when it shows again).
 */
const view = shallowReactive<LanView>({ incoming: null, incomingProgress: null, outgoing: null, history: [] })
let showingHeld = false
/** Ends the wait for the next showing (a reset). */
let cancelWait: (() => void) | null = null
let changedWhileHeld = false

/**
 * The recent list shows a changed history at most once per this while transfers keep changing it.
 * Each showing moves every row below the new ones, and under software rendering repainting that
 * much of the window at each progress tick was about a quarter of what the page spent on a
 * transfer of many small files; the dialogs still follow every tick.
 */
const LIST_TICK_MS = 1000
let listShownAt = -Infinity
/** The view's history is older than the state's and waits for its turn. */
let listBehind = false

function takeOver(): void {
  view.incoming = state.incoming
  view.incomingProgress = state.incomingProgress
  view.outgoing = state.outgoing
  listBehind = false
  if (view.history === state.history) return
  const now = performance.now()
  if (now - listShownAt < LIST_TICK_MS) {
    listBehind = true
    return
  }
  view.history = state.history
  listShownAt = now
}

/** The back end's progress tick: showing the view more often than this shows nothing new. */
export const VIEW_TICK_MS = 200

function frameAfterTick(run: () => void): void {
  const timer = setTimeout(() => {
    if (typeof requestAnimationFrame !== 'function') return run()
    const frame = requestAnimationFrame(run)
    cancelWait = () => cancelAnimationFrame(frame)
  }, VIEW_TICK_MS)
  cancelWait = () => clearTimeout(timer)
}

/** A new offer waits for the user: it shows with the rest of its batch, not at the tick's end. */
let offerQueued = false
function showNewOffer(): void {
  offerQueued = false
  if (state.incoming && state.incoming !== view.incoming) takeOver()
}

function stateChanged(): void {
  if (showingHeld) {
    changedWhileHeld = true
    // Offers that follow each other (a peer sending many small batches) thereby replace each
    // other in the open dialog: the end of one is held to the tick, and when the next comes
    // within it, the dialog never closes and opens again, each a repaint of the whole window.
    if (state.incoming && state.incoming !== view.incoming && !offerQueued) {
      offerQueued = true
      queueMicrotask(showNewOffer)
    }
    return
  }
  showingHeld = true
  // Messages come in batches, each handled in one go: what the rest of this batch changes shows
  // with it (queued before the takeover, this runs before the render that the takeover asks for).
  queueMicrotask(() => {
    if (!changedWhileHeld) return
    changedWhileHeld = false
    takeOver()
  })
  takeOver()
  frameAfterTick(() => {
    showingHeld = false
    cancelWait = null
    if (!changedWhileHeld && !listBehind) return
    changedWhileHeld = false
    stateChanged()
  })
}

watch(() => [state.incoming, state.incomingProgress, state.outgoing, state.history], stateChanged, { flush: 'sync' })

export function useLanStore(): { state: LanState; view: LanView; pendingSends: typeof pendingSends } {
  return { state, view, pendingSends }
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

function stringMap(v: unknown): Record<string, string> {
  const out: Record<string, string> = {}
  if (!isObject(v)) return out
  for (const [k, path] of Object.entries(v)) if (typeof path === 'string') out[k] = path
  return out
}

// Each event replaces its part of the state; list events carry the whole list.
const HANDLERS: Record<string, (payload: unknown) => void> = {
  'lan://peers': (p) => {
    if (isObject(p) && Array.isArray(p.peers)) state.peers = p.peers as LanPeer[]
  },
  'lan://visible': (p) => {
    if (isObject(p) && typeof p.visible === 'boolean') state.visible = p.visible
  },
  'lan://port-busy': (p) => {
    if (!isObject(p)) return
    state.portBusy = p.busy === true
    state.portBusyMessage = state.portBusy && typeof p.message === 'string' ? p.message : ''
  },
  'lan://incoming': (p) => {
    if (isObject(p) && typeof p.sessionId === 'string') state.incoming = p as unknown as LanOffer
  },
  'lan://incoming-clear': (p) => {
    const id = isObject(p) ? p.sessionId : undefined
    if (state.incoming?.sessionId === id) state.incoming = null
    if (state.incomingProgress?.sessionId === id) state.incomingProgress = null
  },
  'lan://progress': (p) => {
    if (isObject(p) && p.direction !== 'out') state.incomingProgress = p as unknown as LanProgress
  },
  'lan://outgoing': (p) => {
    if (isObject(p) && typeof p.status === 'string') state.outgoing = p as unknown as OutgoingState
  },
  'lan://pin-required': (p) => {
    if (!isObject(p)) return
    state.pinRequest = { peerId: String(p.peerId ?? ''), peerAlias: String(p.peerAlias ?? '') }
    state.outgoing = null
  },
  'lan://history': (p) => {
    // Every event brings the whole list anew, and the rows are only read: no deep watching of up to
    // 200 records per event.
    if (isObject(p) && Array.isArray(p.items)) state.history = markRaw(p.items as LanTransfer[])
  },
  'lan://avatars': (p) => {
    if (isObject(p)) state.avatars = { ...state.avatars, ...stringMap(p.items) }
  },
  'lan://error': (p) => {
    const message = isObject(p) && typeof p.message === 'string' ? p.message : ''
    if (message) showError(message)
  },
}

/** What the quit confirmation counts of the LAN: the send under way or waiting, and an open offer. */
export function lanBusyState(): { outgoingStatus: string | null; waitingSends: number; incomingOpen: boolean } {
  return { outgoingStatus: state.outgoing?.status ?? null, waitingSends: pendingSends.value, incomingOpen: state.incoming !== null }
}

let unlisteners: UnlistenFn[] = []
let stopAccountWatch: (() => void) | null = null
let generation = 0

async function loadOwnAvatar(): Promise<void> {
  try {
    state.ownAvatarPath = (await invokeCommand<string | null>('account_avatar_path')) ?? ''
  } catch {
    state.ownAvatarPath = ''
  }
}

async function loadAvatars(): Promise<void> {
  try {
    state.avatars = { ...state.avatars, ...stringMap(await invokeCommand('lan_avatars')) }
  } catch {
    // Avatars are decoration: a peer without one shows its letter.
  }
}

export async function startLan(): Promise<void> {
  const run = ++generation
  setLanBusyProbe(lanBusyState)
  if (unlisteners.length === 0) {
    const subscribed = await Promise.all(
      Object.entries(HANDLERS).map(([name, handler]) => listen(name, (e) => handler(e.payload))),
    )
    if (run !== generation) {
      for (const u of subscribed) u()
      return
    }
    unlisteners = subscribed
  }
  stopAccountWatch ??= onAccountChanged(() => {
    void loadOwnAvatar()
    void loadAvatars()
  })
  void loadOwnAvatar()
  try {
    const info = await invokeCommand<LanInfo>('lan_start')
    if (run !== generation) return
    state.info = info
    state.startError = ''
    if (typeof info?.visible === 'boolean') state.visible = info.visible
  } catch (error) {
    if (run !== generation) return
    state.startError = errorText(error)
    return
  }
  const [peers, history] = await Promise.allSettled([
    invokeCommand<LanPeer[]>('lan_peers'),
    invokeCommand<LanTransfer[]>('lan_history'),
  ])
  if (run !== generation) return
  if (peers.status === 'fulfilled' && Array.isArray(peers.value)) state.peers = peers.value
  if (history.status === 'fulfilled' && Array.isArray(history.value)) state.history = history.value
  await loadAvatars()
}

export async function stopLan(): Promise<void> {
  generation++
  for (const u of unlisteners) u()
  unlisteners = []
  stopAccountWatch?.()
  stopAccountWatch = null
  setLanBusyProbe(null)
  try {
    await invokeCommand('lan_stop')
  } catch {
    // Stopping is best effort: the program may be on its way out.
  }
}

/** Back to a fresh store (tests). */
export function resetLanStore(): void {
  Object.assign(state, emptyState())
  cancelWait?.()
  cancelWait = null
  showingHeld = false
  changedWhileHeld = false
  offerQueued = false
  // The reset's own showing does not count: a fresh store shows its first list at once.
  listShownAt = -Infinity
  takeOver()
  listShownAt = -Infinity
  pendingSends.value = 0
}
