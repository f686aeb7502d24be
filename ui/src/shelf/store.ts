import { computed, reactive, ref } from 'vue'
import { deleteAppDataFile, invokeCommand } from '../bridge'
import { onShelfMoveConfirmed, showError } from '../widgets'

// The shelf ("中转站"): three stacks of at most 20 items that park images, videos and texts between
// pages. Its content is the data document shelf.json; files on it are the shelf's own copies in
// the data directory's "shelf" folder.

export const SHELF_FILE = 'shelf.json'
export const SHELF_DIR = 'shelf'
export const SLOT_COUNT = 3
export const SLOT_LIMIT = 20
export const VIDEO_LIMIT_BYTES = 41_943_040
export const FILE_LIMIT_BYTES = 20_971_520
export const TEXT_LIMIT = 200_000
export const SAVE_DELAY_MS = 300
export const OPEN_DELAY_MS = 120
export const CLOSE_DELAY_MS = 400
export const FULL_TEXT = '这一叠满了（20）'

export type ShelfKind = 'image' | 'video' | 'text'

export interface ShelfItem {
  id: string
  kind: ShelfKind
  name: string
  createdAt: number
  path?: string
  mimeType?: string
  text?: string
  width?: number
  height?: number
  duration?: number
}

export interface ShelfSlotEntry {
  id: string
  items: ShelfItem[]
}

export interface ShelfFile {
  version: 1
  slots: ShelfSlotEntry[]
}

/** What a caller hands to addToSlot: the id and time are made when missing. */
export type NewShelfItem = Omit<ShelfItem, 'id' | 'createdAt'> & { id?: string; createdAt?: number }

const DEFAULT_IDS = ['slot-1', 'slot-2', 'slot-3']

export function newShelfItemId(now = Date.now()): string {
  let suffix = ''
  while (suffix.length < 5) suffix += Math.floor(Math.random() * 36).toString(36)
  return `shelf-${now.toString(36)}-${suffix}`
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

function readItem(raw: unknown, index: number, now: number): ShelfItem | null {
  if (!isObject(raw)) return null
  if (raw.kind !== 'image' && raw.kind !== 'video' && raw.kind !== 'text') return null
  const item: ShelfItem = {
    id: typeof raw.id === 'string' && raw.id ? raw.id : `item-${index}`,
    kind: raw.kind,
    name: typeof raw.name === 'string' ? raw.name : '',
    createdAt: typeof raw.createdAt === 'number' && Number.isFinite(raw.createdAt) ? raw.createdAt : now,
  }
  for (const key of ['path', 'mimeType', 'text'] as const) if (typeof raw[key] === 'string') item[key] = raw[key] as string
  for (const key of ['width', 'height', 'duration'] as const)
    if (typeof raw[key] === 'number' && Number.isFinite(raw[key])) item[key] = raw[key] as number
  return item
}

function readItems(raw: unknown, now: number): ShelfItem[] {
  const out: ShelfItem[] = []
  if (!Array.isArray(raw)) return out
  for (const r of raw) {
    const item = readItem(r, out.length, now)
    if (item) out.push(item)
  }
  return out
}

/** Any stored value as a shelf of exactly three slots of at most 20 items. */
export function normalizeShelf(raw: unknown, now = Date.now()): ShelfFile {
  const slots: unknown[] = isObject(raw) && Array.isArray(raw.slots) ? raw.slots : []
  const out: ShelfSlotEntry[] = DEFAULT_IDS.map((fallback, i) => {
    const s = slots[i]
    const id = isObject(s) && typeof s.id === 'string' && s.id ? s.id : fallback
    return { id, items: readItems(isObject(s) ? s.items : null, now).slice(0, SLOT_LIMIT) }
  })
  const last = out[SLOT_COUNT - 1]!
  for (const extra of slots.slice(SLOT_COUNT)) {
    for (const item of readItems(isObject(extra) ? extra.items : null, now)) {
      if (last.items.length >= SLOT_LIMIT) break
      last.items.push(item)
    }
  }
  return { version: 1, slots: out }
}

export interface SlotRect {
  id: string
  top: number
  bottom: number
}

/** The slot whose vertical centre lies closest to y (the first on ties; "" without slots). */
export function nearestSlot(y: number, rects: readonly SlotRect[]): string {
  let best = ''
  let distance = Infinity
  for (const r of rects) {
    const d = Math.abs((r.top + r.bottom) / 2 - y)
    if (d < distance) {
      distance = d
      best = r.id
    }
  }
  return best
}

export function createShelf() {
  const file = ref<ShelfFile>(normalizeShelf(null))
  const ready = ref(false)
  const expanded = ref(false)
  const warming = ref(false)
  const hover = ref(false)
  const dragging = ref(false)
  const highlightSlotId = ref('')
  const suspended = ref(false)
  const enabled = ref(true)
  const blocked = computed(() => suspended.value || !enabled.value)
  const slots = computed(() => file.value.slots)
  const hasItems = computed(() => file.value.slots.some((s) => s.items.length > 0))
  const allFull = computed(() => file.value.slots.every((s) => s.items.length >= SLOT_LIMIT))

  let loading: Promise<void> | null = null
  let saveTimer: ReturnType<typeof setTimeout> | null = null
  let openTimer: ReturnType<typeof setTimeout> | null = null
  let closeTimer: ReturnType<typeof setTimeout> | null = null

  function ensureLoaded(): Promise<void> {
    loading ??= (async () => {
      let raw: unknown = null
      try {
        raw = await invokeCommand<unknown>('read_data_json', { fileName: SHELF_FILE })
      } catch {
        raw = null
      }
      file.value = normalizeShelf(raw)
      ready.value = true
    })()
    return loading
  }

  function scheduleSave(): void {
    if (saveTimer) clearTimeout(saveTimer)
    saveTimer = setTimeout(() => {
      saveTimer = null
      file.value = normalizeShelf(file.value)
      invokeCommand('write_data_json', { fileName: SHELF_FILE, value: file.value }).catch(() => {})
    }, SAVE_DELAY_MS)
  }

  const slotById = (id: string) => file.value.slots.find((s) => s.id === id)
  const slotOfItem = (itemId: string) => file.value.slots.find((s) => s.items.some((i) => i.id === itemId))

  function deleteFiles(items: readonly ShelfItem[]): void {
    for (const item of items) if (item.path) deleteAppDataFile(item.path).catch(() => {})
  }

  function addToSlot(slotId: string, item: NewShelfItem): boolean {
    const slot = slotById(slotId)
    if (!slot) return false
    if (slot.items.length >= SLOT_LIMIT) {
      showError(FULL_TEXT)
      return false
    }
    const now = Date.now()
    slot.items.unshift({ ...item, id: item.id || newShelfItemId(now), createdAt: item.createdAt ?? now } as ShelfItem)
    scheduleSave()
    return true
  }

  /** The first slot with room, or "" when every slot is full. */
  function firstSlotWithRoom(): string {
    return file.value.slots.find((s) => s.items.length < SLOT_LIMIT)?.id ?? ''
  }

  function removeItem(itemId: string): void {
    const slot = slotOfItem(itemId)
    if (!slot) return
    const item = slot.items.find((i) => i.id === itemId)!
    slot.items = slot.items.filter((i) => i.id !== itemId)
    scheduleSave()
    deleteFiles([item])
  }

  function moveItem(itemId: string, slotId: string): boolean {
    const from = slotOfItem(itemId)
    const to = slotById(slotId)
    if (!from || !to || from === to) return false
    if (to.items.length >= SLOT_LIMIT) {
      showError(FULL_TEXT)
      return false
    }
    const item = from.items.find((i) => i.id === itemId)!
    from.items = from.items.filter((i) => i.id !== itemId)
    to.items.unshift(item)
    scheduleSave()
    return true
  }

  function rotate(slotId: string, direction: number): void {
    const slot = slotById(slotId)
    if (!slot || slot.items.length < 2 || direction === 0) return
    if (direction > 0) slot.items.push(slot.items.shift()!)
    else slot.items.unshift(slot.items.pop()!)
    scheduleSave()
  }

  function clear(): void {
    const items = file.value.slots.flatMap((s) => s.items)
    for (const s of file.value.slots) s.items = []
    scheduleSave()
    deleteFiles(items)
  }

  // --- opening and closing ----------------------------------------------------------------------

  function stopTimers(): void {
    if (openTimer) clearTimeout(openTimer)
    if (closeTimer) clearTimeout(closeTimer)
    openTimer = closeTimer = null
  }

  function requestExpand(): void {
    if (blocked.value) return
    if (closeTimer) clearTimeout(closeTimer)
    closeTimer = null
    warming.value = true
    if (expanded.value || openTimer) return
    openTimer = setTimeout(() => {
      openTimer = null
      if (!blocked.value) expanded.value = true
    }, OPEN_DELAY_MS)
  }

  function cancelWarming(): void {
    if (openTimer) clearTimeout(openTimer)
    openTimer = null
    if (!expanded.value && !hover.value && !dragging.value) warming.value = false
  }

  function requestCollapse(): void {
    if (!expanded.value || hover.value || dragging.value) return
    if (closeTimer) clearTimeout(closeTimer)
    closeTimer = setTimeout(() => {
      closeTimer = null
      if (hover.value || dragging.value) return
      expanded.value = false
      warming.value = false
      highlightSlotId.value = ''
    }, CLOSE_DELAY_MS)
  }

  function setHover(on: boolean): void {
    if (on && blocked.value) return
    hover.value = on
    if (on) {
      if (closeTimer) clearTimeout(closeTimer)
      if (openTimer) clearTimeout(openTimer)
      closeTimer = openTimer = null
      warming.value = true
      expanded.value = true
    } else requestCollapse()
  }

  function setDragging(on: boolean): void {
    if (on && blocked.value) return
    dragging.value = on
    if (on) requestExpand()
    else {
      highlightSlotId.value = ''
      requestCollapse()
    }
  }

  function closeNow(): void {
    stopTimers()
    expanded.value = false
    warming.value = false
    hover.value = false
    dragging.value = false
    highlightSlotId.value = ''
  }

  function setSuspended(on: boolean): void {
    suspended.value = on
    if (blocked.value) closeNow()
  }

  function setEnabled(on: boolean): void {
    enabled.value = on
    if (blocked.value) closeNow()
  }

  // A receiver confirmed its copy of an item moved off with Shift: the item leaves the shelf.
  const stopListening = onShelfMoveConfirmed((itemId) => removeItem(itemId))

  /** Stops the timers and listening (a shelf made for a test). */
  function dispose(): void {
    stopTimers()
    if (saveTimer) clearTimeout(saveTimer)
    stopListening()
  }

  return reactive({
    file,
    slots,
    ready,
    expanded,
    warming,
    hover,
    dragging,
    highlightSlotId,
    suspended,
    enabled,
    blocked,
    hasItems,
    allFull,
    ensureLoaded,
    requestExpand,
    cancelWarming,
    requestCollapse,
    setHover,
    setDragging,
    closeNow,
    setSuspended,
    setEnabled,
    addToSlot,
    firstSlotWithRoom,
    removeItem,
    moveItem,
    rotate,
    clear,
    nearestSlot,
    dispose,
  })
}

export type Shelf = ReturnType<typeof createShelf>

let shelf: Shelf | null = null

/** The one shelf of the front end. */
export function useShelf(): Shelf {
  shelf ??= createShelf()
  return shelf
}
