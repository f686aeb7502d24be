import { afterEach, describe, expect, it } from 'vitest'
import {
  clearCurrentMediaDrag,
  clearShelfMoveId,
  currentMediaDrag,
  dragKindFromTypes,
  dropTargetAccepts,
  externalTextPayload,
  confirmMediaReceived,
  isCanvasLibraryTarget,
  isCanvasNodeTarget,
  onShelfMoveConfirmed,
  MEDIA_DRAG_TYPE,
  readMediaDrag,
  releaseMediaMove,
  shelfMoveId,
  startMediaDrag,
  type MediaDragPayload,
  type MediaKind,
} from './mediaDrag'

/** The parts of DataTransfer the protocol uses (jsdom has none). */
class FakeDataTransfer {
  data = new Map<string, string>()
  effectAllowed = 'uninitialized'
  image: { element: Element; x: number; y: number } | null = null
  setDragImage(element: Element, x: number, y: number) {
    this.image = { element, x, y }
  }
  get types(): string[] {
    return [...this.data.keys()]
  }
  setData(type: string, value: string) {
    this.data.set(type, value)
  }
  getData(type: string) {
    return this.data.get(type) ?? ''
  }
}

function dragEvent(shiftKey = false) {
  const dataTransfer = new FakeDataTransfer()
  return { event: { shiftKey, dataTransfer } as unknown as DragEvent, dataTransfer }
}

afterEach(() => {
  clearCurrentMediaDrag()
  clearShelfMoveId()
})

describe('dropTargetAccepts', () => {
  const kinds: MediaKind[] = ['image', 'video', 'text']
  const table: Record<string, MediaKind[]> = {
    'studio-prompt': ['text'],
    'grid-text': ['text'],
    'canvas-input-text': ['text'],
    'studio-refs': ['image'],
    'grid-image': ['image'],
    'canvas-input-image': ['image'],
    'grid-file': ['image', 'text'],
    'grid-video': ['video'],
    'canvas-pane': ['image', 'text'],
    shelf: ['image', 'video', 'text'],
    'chat-input': [],
    '': [],
    toString: [],
    __proto__: [],
  }
  const rows = Object.entries(table).flatMap(([target, accepted]) =>
    kinds.map((kind) => [target, kind, accepted.includes(kind)] as const),
  )
  it.each(rows)('%s takes %s: %s', (target, kind, expected) => {
    expect(dropTargetAccepts(target, kind)).toBe(expected)
  })

  it('takes nothing when the kind is unknown', () => {
    expect(dropTargetAccepts('shelf', null)).toBe(false)
  })
})

describe('starting and reading a drag', () => {
  it('carries the payload, the kind marker and plain text for a text item', () => {
    const payload: MediaDragPayload = { source: 'grid', kind: 'text', name: '文本', text: '一只猫' }
    const { event, dataTransfer } = dragEvent()
    startMediaDrag(event, payload)
    expect(JSON.parse(dataTransfer.getData(MEDIA_DRAG_TYPE))).toEqual(payload)
    expect(dataTransfer.getData('application/x-quillomer-kind-text')).toBe('1')
    expect(dataTransfer.getData('text/plain')).toBe('一只猫')
    expect(dataTransfer.effectAllowed).toBe('copy')
    expect(currentMediaDrag()).toEqual(payload)
    expect(dragKindFromTypes(dataTransfer.types)).toBe('text')
  })

  it('an image carries no plain text', () => {
    const { event, dataTransfer } = dragEvent()
    startMediaDrag(event, { source: 'history', kind: 'image', name: 'a.png', path: '/d/a.png' })
    expect(dataTransfer.types).toEqual([MEDIA_DRAG_TYPE, 'application/x-quillomer-kind-image'])
    expect(dragKindFromTypes(dataTransfer.types)).toBe('image')
  })

  it.each([
    [true, 'shelf', 'item-1', 'copyMove', 'item-1'],
    [false, 'shelf', 'item-1', 'copy', null],
    [true, 'history', 'item-1', 'copy', null],
    [true, 'shelf', undefined, 'copy', null],
  ] as const)('shift %s from %s with item %s allows %s', (shift, source, itemId, effect, moveId) => {
    const { event, dataTransfer } = dragEvent(shift)
    startMediaDrag(event, { source, kind: 'image', name: 'a', path: '/a.png', itemId })
    expect(dataTransfer.effectAllowed).toBe(effect)
    expect(shelfMoveId()).toBe(moveId)
  })

  it.each([
    ['a shelf image', { source: 'shelf', kind: 'image', name: '一张很长很长的图片名字'.repeat(6) + '.png', path: '/d/shelf/a.png' }, 'image'],
    ['a library video', { source: 'library', kind: 'video', name: 'clip.mp4', path: '/lib/clip.mp4' }, 'video'],
    ['a grid text', { source: 'grid', kind: 'text', name: '', text: '一只猫' }, 'text'],
  ] as const)('shows %s as a small opaque chip hanging from the pointer by its top-left corner', (_name, payload, kind) => {
    const { event, dataTransfer } = dragEvent()
    startMediaDrag(event, payload)
    const image = dataTransfer.image!
    // The pointer just outside the chip's top-left corner: nothing of it covers the point dropped on.
    expect(image.x).toBeLessThan(0)
    expect(image.y).toBeLessThan(0)
    expect(image.x).toBeGreaterThanOrEqual(-16)
    expect(image.y).toBeGreaterThanOrEqual(-16)
    const chip = image.element as HTMLElement
    expect(chip.isConnected).toBe(true)
    expect(chip.style.maxWidth).toBe('220px')
    expect(chip.style.height).toBe('56px')
    expect(chip.style.boxSizing).toBe('border-box')
    expect(chip.style.background).toBe('var(--surface-solid)')
    expect(chip.style.color).toBe('var(--text)')
    // Not a thumbnail yet decoded (none is, here): the kind's icon.
    expect(chip.querySelector(`[data-kind="${kind}"] svg`)).not.toBeNull()
    const name = chip.querySelector<HTMLElement>('.media-drag-chip-name')!
    expect(name.textContent).toBe(payload.name || '文本')
    expect([name.style.overflow, name.style.textOverflow, name.style.whiteSpace]).toEqual(['hidden', 'ellipsis', 'nowrap'])
    // One chip serves every drag.
    expect(document.querySelectorAll('.media-drag-chip')).toHaveLength(1)
  })

  it('reads the media data, else the drag started in this page', () => {
    const inPage: MediaDragPayload = { source: 'shelf', kind: 'video', name: 'v.mp4', path: '/v.mp4' }
    startMediaDrag(dragEvent().event, inPage)

    const other = new FakeDataTransfer()
    other.setData(MEDIA_DRAG_TYPE, JSON.stringify({ source: 'chat', kind: 'image', name: 'x' }))
    expect(readMediaDrag(other as unknown as DataTransfer)).toEqual({ source: 'chat', kind: 'image', name: 'x' })

    for (const bad of ['', 'not json', '[]', JSON.stringify({ kind: 'audio', name: 'x' })]) {
      const dt = new FakeDataTransfer()
      dt.setData(MEDIA_DRAG_TYPE, bad)
      expect(readMediaDrag(dt as unknown as DataTransfer)).toEqual(inPage)
    }
    clearCurrentMediaDrag()
    expect(readMediaDrag(new FakeDataTransfer() as unknown as DataTransfer)).toBeNull()
    expect(readMediaDrag(null)).toBeNull()
  })

  it('a drag whose source left the page ends when the next drag of any kind starts', () => {
    const source = document.createElement('div')
    source.addEventListener('dragstart', (event) => startMediaDrag(event as DragEvent, { source: 'shelf', kind: 'image', name: 'a', path: '/a.png' }))
    document.body.append(source)
    source.dispatchEvent(new Event('dragstart', { bubbles: true }))
    source.remove()
    expect(currentMediaDrag()).not.toBeNull()
    // A node dragged from the canvas's palette carries no media of its own.
    const palette = document.createElement('div')
    document.body.append(palette)
    palette.dispatchEvent(new Event('dragstart', { bubbles: true }))
    palette.remove()
    expect(readMediaDrag(new FakeDataTransfer() as unknown as DataTransfer)).toBeNull()
  })

  it('tells the kind from the types alone', () => {
    expect(dragKindFromTypes(['application/x-quillomer-kind-video', 'text/plain'])).toBe('video')
    expect(dragKindFromTypes(['text/plain'])).toBe('text')
    expect(dragKindFromTypes(['Files'])).toBeNull()
    expect(dragKindFromTypes(null)).toBeNull()
  })

  it('turns dropped outside text into a payload', () => {
    const dt = new FakeDataTransfer()
    dt.setData('text/plain', '  a red fox \n')
    expect(externalTextPayload(dt as unknown as DataTransfer)).toEqual({
      source: 'external',
      kind: 'text',
      name: '文本',
      text: 'a red fox',
    })
    dt.setData('text/plain', '   ')
    expect(externalTextPayload(dt as unknown as DataTransfer)).toBeNull()
  })

  it('knows canvas nodes', () => {
    document.body.innerHTML =
      '<div class="vue-flow__node"><span id="in-node">x</span></div><div data-canvas-node><i id="in-node2">n</i></div><p id="out">z</p>'
    expect(isCanvasNodeTarget(document.getElementById('in-node'))).toBe(true)
    expect(isCanvasNodeTarget(document.getElementById('in-node2'))).toBe(true)
    expect(isCanvasLibraryTarget(document.getElementById('in-node'))).toBe(false)
    expect(isCanvasNodeTarget(document.getElementById('out'))).toBe(false)
    expect(isCanvasNodeTarget(null)).toBe(false)
  })

  it('knows entries of the canvas node library', () => {
    document.body.innerHTML =
      '<div data-graph-library-item><b id="in-lib">y</b></div><div class="graph-library-item"><b id="in-lib2">y</b></div><p id="out">z</p>'
    expect(isCanvasLibraryTarget(document.getElementById('in-lib'))).toBe(true)
    expect(isCanvasLibraryTarget(document.getElementById('in-lib2'))).toBe(true)
    expect(isCanvasNodeTarget(document.getElementById('in-lib'))).toBe(true)
    expect(isCanvasLibraryTarget(document.getElementById('out'))).toBe(false)
  })
})

describe('confirming a move of a shelf item', () => {
  it('lets the item go only when a receiver confirms the Shift-drag', () => {
    const heard: string[] = []
    const stop = onShelfMoveConfirmed((id) => heard.push(id))
    const payload: MediaDragPayload = { source: 'shelf', kind: 'image', name: 'a', path: '/a.png', itemId: 'item-1' }
    startMediaDrag(dragEvent(true).event, payload)
    clearShelfMoveId() // the drag ended before the receiver's copy was done
    confirmMediaReceived({ source: 'shelf', itemId: 'other' })
    confirmMediaReceived({ source: 'library', itemId: 'item-1' })
    expect(heard).toEqual([])
    confirmMediaReceived(payload)
    confirmMediaReceived(payload) // once only
    expect(heard).toEqual(['item-1'])

    // A drag without Shift is a copy: nothing is let go.
    startMediaDrag(dragEvent(false).event, payload)
    confirmMediaReceived(payload)
    expect(heard).toEqual(['item-1'])
    stop()
  })

  it('keeps nothing of a move its receiver gave up, nor of one a new drag of the item replaced', () => {
    const heard: string[] = []
    const stop = onShelfMoveConfirmed((id) => heard.push(id))
    const payload: MediaDragPayload = { source: 'shelf', kind: 'image', name: 'a', path: '/a.png', itemId: 'item-1' }
    startMediaDrag(dragEvent(true).event, payload)
    const dropped = readMediaDrag(null)
    clearShelfMoveId()
    releaseMediaMove(dropped)
    confirmMediaReceived(dropped)
    expect(heard).toEqual([])

    // Moved with Shift and claimed by a drop, then dragged again without Shift: a copy.
    startMediaDrag(dragEvent(true).event, payload)
    const first = readMediaDrag(null)
    startMediaDrag(dragEvent(false).event, payload)
    confirmMediaReceived(first)
    expect(heard).toEqual([])
    stop()
  })
})
