import { LIBRARY_TILES, type LibraryTile } from '../appearance'
import type { MediaDragPayload } from '../widgets'
import type { LibraryEntry, LibraryKind } from './client'

// The library page's rules that need no component: labels, order, drag payloads, menu placement,
// and what a drop onto a library folder does.

export const IMPORT_LIMIT_BYTES = 52_428_800
/** Text files up to this size are read ahead for dragging. */
export const TEXT_PRIME_BYTES = 262_144
export const SEARCH_DELAY_MS = 180
export const MENU_WIDTH = 176
export const MENU_MARGIN = 8

const KIND_LABELS: Record<LibraryKind, string> = {
  folder: '文件夹',
  image: '图片',
  video: '视频',
  text: '文本',
  other: '文件',
}

export function kindLabel(kind: string): string {
  return KIND_LABELS[kind as LibraryKind] ?? '文件'
}

/** Month and day with a two-digit clock, local time; "" for 0 (the history's list time). */
export { listTime as formatTime } from '../history/client'


/** The thumbnail grid's minimum tile width. */
export function tilePixels(id: string): number {
  return Object.prototype.hasOwnProperty.call(LIBRARY_TILES, id) ? LIBRARY_TILES[id as LibraryTile].px : 112
}

function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.')
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase()
}

/** The MIME type an entry is dragged with. */
export function dragMime(name: string, kind: LibraryKind): string {
  const ext = extensionOf(name)
  if (kind === 'image') return 'image/' + (ext === 'jpg' ? 'jpeg' : ext || 'png')
  if (kind === 'video') return 'video/' + (ext || 'mp4')
  return 'text/plain'
}

/** What dragging an entry out carries; null for folders and other files. */
export function dragPayload(entry: LibraryEntry, texts: ReadonlyMap<string, string>): MediaDragPayload | null {
  if (entry.kind !== 'image' && entry.kind !== 'video' && entry.kind !== 'text') return null
  const payload: MediaDragPayload = {
    source: 'library',
    kind: entry.kind,
    name: entry.name,
    path: entry.path,
    mimeType: dragMime(entry.name, entry.kind),
  }
  if (entry.kind === 'text') payload.text = texts.get(entry.relative) ?? ''
  return payload
}

/** Where the context menu opens: 176 px wide, kept 8 px inside the window. */
export function menuPlacement(
  x: number,
  y: number,
  viewport: { width: number; height: number },
  extraItem: boolean,
): { left: number; top: number } {
  const height = extraItem ? 180 : 148
  const left = Math.max(MENU_MARGIN, Math.min(x, viewport.width - MENU_WIDTH - MENU_MARGIN))
  const top = Math.max(MENU_MARGIN, Math.min(y, viewport.height - height - MENU_MARGIN))
  return { left, top }
}

const collator = new Intl.Collator('zh-CN')

/** The listing order: folders before files; in each, favourites first, then names in Chinese collation. */
export function entryOrder(favorites: readonly string[]): (a: LibraryEntry, b: LibraryEntry) => number {
  const fav = new Set(favorites)
  return (a, b) => {
    const ka = a.kind === 'folder' ? 0 : 1
    const kb = b.kind === 'folder' ? 0 : 1
    const fa = fav.has(a.relative) ? 0 : 1
    const fb = fav.has(b.relative) ? 0 : 1
    return ka - kb || fa - fb || collator.compare(a.name, b.name)
  }
}

/** Folders, then files; in each, favourites first, then names in Chinese collation. */
export function sortEntries(entries: readonly LibraryEntry[], favorites: readonly string[]): LibraryEntry[] {
  return [...entries].sort(entryOrder(favorites))
}

/** A stable merge sort that stops every few hundred comparisons, so it can run between frames. */
function* mergeSort<T>(list: readonly T[], compare: (a: T, b: T) => number): Generator<void, T[]> {
  const n = list.length
  const RUN = 64
  let src = [...list]
  let dst = new Array<T>(n)
  for (let lo = 0; lo < n; lo += RUN) {
    const part = src.slice(lo, lo + RUN).sort(compare)
    for (let j = 0; j < part.length; j++) src[lo + j] = part[j]!
    yield
  }
  for (let width = RUN; width < n; width *= 2) {
    for (let lo = 0; lo < n; lo += 2 * width) {
      const mid = Math.min(lo + width, n)
      const hi = Math.min(lo + 2 * width, n)
      let p = lo
      let q = mid
      let k = lo
      let steps = 0
      while (p < mid && q < hi) {
        dst[k++] = compare(src[q]!, src[p]!) < 0 ? src[q++]! : src[p++]!
        if (++steps % 256 === 0) yield
      }
      while (p < mid) dst[k++] = src[p++]!
      while (q < hi) dst[k++] = src[q++]!
    }
    ;[src, dst] = [dst, src]
  }
  return src
}

/** How a slice runner waits between slices, and how long one slice may hold the window. */
export interface SliceOptions {
  sliceMs?: number
  later?: (f: () => void) => void
}

/**
 * Runs `steps`, work that yields between small pieces, in slices of about `sliceMs` between which
 * the window paints; `done` hears its result. Answers a function that abandons the rest.
 */
export function runInSlices<R>(
  steps: Iterator<unknown, R>,
  done: (result: R) => void,
  { sliceMs = 8, later = (f: () => void) => void setTimeout(f, 0) }: SliceOptions = {},
): () => void {
  let abandoned = false
  const step = () => {
    if (abandoned) return
    const end = performance.now() + sliceMs
    for (;;) {
      const next = steps.next()
      if (next.done) {
        done(next.value)
        return
      }
      if (performance.now() >= end) break
    }
    later(step)
  }
  step()
  return () => {
    abandoned = true
  }
}

/**
 * Sorts like `Array.prototype.sort` (stably) in slices between which the window paints; `done`
 * hears the result. Answers a function that abandons the sort.
 */
export function sortInSlices<T>(
  list: readonly T[],
  compare: (a: T, b: T) => number,
  done: (sorted: T[]) => void,
  options: SliceOptions = {},
): () => void {
  return runInSlices(mergeSort(list, compare), done, options)
}

export function parentOf(relative: string): string {
  const cut = relative.lastIndexOf('/')
  return cut < 0 ? '' : relative.slice(0, cut)
}

/** Search hits split into the current folder's and the others. */
export function splitSearch(
  entries: readonly LibraryEntry[],
  current: string,
): { here: LibraryEntry[]; elsewhere: LibraryEntry[] } {
  const here: LibraryEntry[] = []
  const elsewhere: LibraryEntry[] = []
  for (const e of entries) (parentOf(e.relative) === current ? here : elsewhere).push(e)
  return { here, elsewhere }
}

/** A path for comparing: "\" as "/", no trailing "/". Letter case counts on this system. */
function comparable(path: string): string {
  return path.replace(/\\/g, '/').replace(/\/+$/, '')
}

/** The relative path of an absolute path below the root; null when it is not below it (or is the root). */
export function relativeInRoot(path: string, root: string): string | null {
  const p = comparable(path)
  const r = comparable(root)
  if (!r || !p.startsWith(r + '/')) return null
  return p.slice(r.length + 1)
}

export type DropPlan =
  | { type: 'move'; relative: string }
  | { type: 'nothing' }
  | { type: 'text'; fileName: string; text: string }
  | { type: 'path'; srcPath: string }
  | { type: 'error'; text: string }

/** "文本.txt" unless a name is given; ".txt" added when the name has no dot. */
export function textFileName(name: string | undefined): string {
  const trimmed = (name ?? '').trim()
  if (!trimmed) return '文本.txt'
  return trimmed.includes('.') ? trimmed : trimmed + '.txt'
}

/** What a media payload (or outside text) dropped onto library folder `target` does. */
export function planDrop(payload: MediaDragPayload, root: string, target: string): DropPlan {
  const path = (payload.path ?? '').trim()
  if (payload.source === 'library' && path) {
    const relative = relativeInRoot(path, root)
    if (relative !== null) {
      if (parentOf(relative) === target) return { type: 'nothing' }
      return { type: 'move', relative }
    }
  }
  if (!path && typeof payload.text === 'string') {
    if (new TextEncoder().encode(payload.text).length > IMPORT_LIMIT_BYTES) return { type: 'error', text: '超过 50MB' }
    return { type: 'text', fileName: textFileName(payload.name), text: payload.text }
  }
  if (path) return { type: 'path', srcPath: path }
  return { type: 'error', text: '没有可拷的文件' }
}

/** The text shown for a failure: a non-blank text as it is, an error's message, else "没有完成". */
export function failureText(error: unknown): string {
  if (typeof error === 'string') return error.trim() ? error : '没有完成'
  if (error instanceof Error && error.message) return error.message
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message || '没有完成'
  }
  return '没有完成'
}

/** Whether a Ctrl+F (Command+F) press should open the search, by its keys alone. */
export function isFindShortcut(event: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey'>): boolean {
  return (event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === 'f'
}

export const FIND_SHORTCUT_TEXT =
  typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform ?? '') ? '⌘F' : 'Ctrl+F'
