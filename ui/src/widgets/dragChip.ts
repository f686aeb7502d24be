// The picture a media drag shows beside the pointer: a small opaque chip with the item's thumbnail
// (or an icon of its kind) and its name. Left to itself the engine draws the whole dragged element
// (a card, a list row as wide as the page) around the pointer, over the very target the user aims
// at; the chip hangs from the pointer by its top-left corner instead, so the point under the pointer
// stays in sight: the chip begins a few pixels past the pointer, which its corner alone would
// still cover.
import { localFileUrl } from '../bridge'

export const DRAG_CHIP_WIDTH = 220
export const DRAG_CHIP_HEIGHT = 56
/** Where the pointer holds the chip: just outside its top-left corner. */
export const DRAG_CHIP_OFFSET = { x: -10, y: -10 } as const
export const DRAG_CHIP_CLASS = 'media-drag-chip'

const SVG_HEAD = '<svg viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">'
const KIND_ICONS: Record<string, string> = {
  image: `${SVG_HEAD}<rect x="3" y="3" width="18" height="18" rx="2"/><circle cx="9" cy="9" r="2"/><path d="m21 15-5-5L5 21"/></svg>`,
  video: `${SVG_HEAD}<rect x="2" y="5" width="14" height="14" rx="2"/><path d="m22 8-6 4 6 4z"/></svg>`,
  text: `${SVG_HEAD}<path d="M4 7V5h16v2"/><path d="M12 5v14"/><path d="M9 19h6"/></svg>`,
}

// One chip serves every drag: the engine takes its picture when the drag starts. It waits outside
// the window, where it is laid out (a picture needs a layout) but never seen.
let chip: HTMLElement | null = null

function chipElement(): HTMLElement {
  if (chip?.isConnected) return chip
  chip = document.createElement('div')
  chip.className = DRAG_CHIP_CLASS
  chip.setAttribute('aria-hidden', 'true')
  Object.assign(chip.style, {
    position: 'fixed',
    left: '-10000px',
    top: '0',
    boxSizing: 'border-box',
    display: 'flex',
    alignItems: 'center',
    gap: '8px',
    maxWidth: `${DRAG_CHIP_WIDTH}px`,
    height: `${DRAG_CHIP_HEIGHT}px`,
    padding: '8px 12px 8px 8px',
    borderRadius: '10px',
    border: '1px solid var(--separator)',
    background: 'var(--surface-solid)',
    color: 'var(--text)',
    // The page's own fonts (the names are Chinese), at the size of a list's text.
    fontSize: '13px',
    lineHeight: '1.3',
    pointerEvents: 'none',
  })
  document.body.append(chip)
  return chip
}

function thumbnail(kind: string, path: string | undefined): HTMLElement {
  const box = document.createElement('span')
  Object.assign(box.style, {
    flex: '0 0 40px',
    width: '40px',
    height: '40px',
    borderRadius: '6px',
    overflow: 'hidden',
    display: 'flex',
    alignItems: 'center',
    justifyContent: 'center',
    background: 'var(--well)',
  })
  if (kind === 'image' && path) {
    const img = document.createElement('img')
    img.alt = ''
    img.src = localFileUrl(path)
    // The picture is taken now: a thumbnail not yet decoded would leave an empty square.
    if (img.complete && img.naturalWidth > 0) {
      Object.assign(img.style, { width: '40px', height: '40px', objectFit: 'cover' })
      box.append(img)
      return box
    }
  }
  box.innerHTML = KIND_ICONS[kind] ?? KIND_ICONS.text!
  box.dataset.kind = kind
  return box
}

/** Fills the chip for an item and answers it, ready to be the drag's image. */
export function dragChip(item: { kind: string; name: string; path?: string }): HTMLElement {
  const el = chipElement()
  const name = document.createElement('span')
  name.className = `${DRAG_CHIP_CLASS}-name`
  name.textContent = item.name || (item.kind === 'text' ? '文本' : '文件')
  Object.assign(name.style, { minWidth: '0', overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' })
  el.replaceChildren(thumbnail(item.kind, item.path), name)
  return el
}
