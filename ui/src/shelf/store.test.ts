import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { toast } from 'vue-sonner'
import { FakeShell, withDocuments } from '../test-support/fakeShell'
import { clearShelfMoveId, confirmMediaReceived, startMediaDrag } from '../widgets'
import { createShelf, nearestSlot, normalizeShelf, SLOT_LIMIT, type Shelf } from './store'
import { fileKindOf, takeFiles, takePayload } from './intake'
import ShelfPanel from './ShelfPanel.vue'
import ShelfSettings from './ShelfSettings.vue'
import { useShelf } from './store'

let shell: FakeShell
let docs: Map<string, unknown>
let toasts: string[]
const made: Shelf[] = []

beforeEach(() => {
  shell = new FakeShell()
  docs = withDocuments(shell)
  shell.on('delete_app_data_file', () => null)
  toasts = []
  vi.spyOn(toast, 'custom').mockImplementation(((_c: unknown, o: { componentProps: { message: string } }) => {
    toasts.push(o.componentProps.message)
    return 0
  }) as never)
})
afterEach(() => {
  for (const s of made.splice(0)) s.dispose()
  vi.useRealTimers()
  vi.restoreAllMocks()
  shell.dispose()
  document.body.innerHTML = ''
})

const item = (id: string, kind = 'image') => ({ id, kind, name: id, createdAt: 1, path: `/d/shelf/${id}.png` })
const noMeasure = { measure: async () => ({}) }

function file(name: string, size: number, type = ''): File {
  const f = new File(['x'], name, { type })
  Object.defineProperty(f, 'size', { value: size })
  return f
}

async function loaded(stored?: unknown): Promise<Shelf> {
  if (stored !== undefined) docs.set('shelf.json', stored)
  const shelf = createShelf()
  made.push(shelf)
  await shelf.ensureLoaded()
  return shelf
}

describe('reading shelf.json', () => {
  it('keeps three slots, spills a fourth into the third up to 20, and drops bad items', () => {
    const many = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => item(`${prefix}${i}`))
    const read = normalizeShelf(
      {
        version: 1,
        slots: [
          { id: 'mine', items: [item('a'), { kind: 'audio', name: 'x' }, 'junk', { kind: 'text', text: 't', width: 'wide' }] },
          { id: '', items: many('b', 25) },
          { id: 'slot-3', items: many('c', 15) },
          { id: 'four', items: many('d', 9) },
        ],
      },
      42,
    )
    expect(read.slots.map((s) => s.id)).toEqual(['mine', 'slot-2', 'slot-3'])
    expect(read.slots[0]!.items).toEqual([item('a'), { id: 'item-1', kind: 'text', name: '', createdAt: 42, text: 't' }])
    expect(read.slots[1]!.items).toHaveLength(SLOT_LIMIT)
    expect(read.slots[2]!.items.map((i) => i.id)).toEqual([...many('c', 15), ...many('d', 5)].map((i) => i.id))
    expect(normalizeShelf('nonsense').slots.map((s) => s.items.length)).toEqual([0, 0, 0])
  })
})

describe('the store', () => {
  it('refuses a 21st item with a toast', async () => {
    const shelf = await loaded({ slots: [{ id: 'slot-1', items: Array.from({ length: 20 }, (_, i) => item(`i${i}`)) }] })
    expect(shelf.addToSlot('slot-1', { kind: 'text', name: 't', text: 'x' })).toBe(false)
    expect(toasts).toEqual(['这一叠满了（20）'])
    expect(shelf.slots[0]!.items).toHaveLength(20)
    expect(shelf.addToSlot('nope', { kind: 'text', name: 't', text: 'x' })).toBe(false)
  })

  it('moves to another slot but not to its own; rotates both ways; clears with every file', async () => {
    const shelf = await loaded({ slots: [{ id: 'slot-1', items: [item('a'), item('b'), item('c')] }] })
    expect(shelf.moveItem('a', 'slot-1')).toBe(false)
    expect(shelf.moveItem('missing', 'slot-2')).toBe(false)
    shelf.rotate('slot-1', 1)
    expect(shelf.slots[0]!.items.map((i) => i.id)).toEqual(['b', 'c', 'a'])
    shelf.rotate('slot-1', -1)
    expect(shelf.slots[0]!.items.map((i) => i.id)).toEqual(['a', 'b', 'c'])
    expect(shelf.moveItem('b', 'slot-2')).toBe(true)
    expect(shelf.slots[1]!.items.map((i) => i.id)).toEqual(['b'])
    shelf.clear()
    await flushPromises()
    expect(shelf.hasItems).toBe(false)
    expect(shell.argsOf('delete_app_data_file').map((a) => a.path).sort()).toEqual(['/d/shelf/a.png', '/d/shelf/b.png', '/d/shelf/c.png'])
  })

  it('writes once after a burst of changes, 300 ms after the last', async () => {
    const shelf = await loaded()
    vi.useFakeTimers()
    for (let i = 0; i < 5; i++) {
      shelf.addToSlot('slot-1', { kind: 'text', name: `t${i}`, text: 'x' })
      vi.advanceTimersByTime(200)
    }
    expect(shell.argsOf('write_data_json')).toHaveLength(0)
    vi.advanceTimersByTime(100)
    await flushPromises()
    expect(shell.argsOf('write_data_json')).toHaveLength(1)
    const written = docs.get('shelf.json') as { slots: { items: { name: string; id: string }[] }[] }
    expect(written.slots[0]!.items.map((i) => i.name)).toEqual(['t4', 't3', 't2', 't1', 't0'])
    expect(written.slots[0]!.items[0]!.id).toMatch(/^shelf-[0-9a-z]+-[0-9a-z]{5}$/)
  })

  it('opens after 120 ms at the edge and closes 400 ms after the pointer left', async () => {
    const shelf = await loaded()
    vi.useFakeTimers()
    shelf.requestExpand()
    expect(shelf.warming).toBe(true)
    vi.advanceTimersByTime(119)
    expect(shelf.expanded).toBe(false)
    vi.advanceTimersByTime(1)
    expect(shelf.expanded).toBe(true)
    shelf.setHover(true)
    shelf.setHover(false)
    vi.advanceTimersByTime(399)
    expect(shelf.expanded).toBe(true)
    shelf.setHover(true) // back in time: stays open
    vi.advanceTimersByTime(10)
    shelf.setHover(false)
    vi.advanceTimersByTime(400)
    expect(shelf.expanded).toBe(false)
    // Leaving the edge before the panel opened stops the opening.
    shelf.requestExpand()
    shelf.cancelWarming()
    vi.advanceTimersByTime(200)
    expect(shelf.expanded).toBe(false)
    expect(shelf.warming).toBe(false)
  })

  it('switched off, nothing opens it and the content stays', async () => {
    const shelf = await loaded({ slots: [{ id: 'slot-1', items: [item('a')] }] })
    vi.useFakeTimers()
    shelf.setHover(true)
    expect(shelf.expanded).toBe(true)
    shelf.setEnabled(false)
    expect(shelf.expanded).toBe(false)
    shelf.requestExpand()
    shelf.setDragging(true)
    shelf.setHover(true)
    vi.advanceTimersByTime(1000)
    expect([shelf.expanded, shelf.warming, shelf.dragging, shelf.hover]).toEqual([false, false, false, false])
    shelf.setEnabled(true)
    expect(shelf.slots[0]!.items.map((i) => i.id)).toEqual(['a'])
  })

  it('finds the slot nearest a height', () => {
    const rects = [
      { id: 'a', top: 0, bottom: 100 },
      { id: 'b', top: 100, bottom: 200 },
    ]
    expect(nearestSlot(10, rects)).toBe('a')
    expect(nearestSlot(100, rects)).toBe('a') // a tie goes to the first
    expect(nearestSlot(190, rects)).toBe('b')
    expect(nearestSlot(5, [])).toBe('')
  })
})

describe('what lands on the shelf', () => {
  it.each([
    ['a.bin', 'image/png', 'image'],
    ['a.PNG', '', 'image'],
    ['clip.txt', 'video/mp4', 'video'],
    ['a.json', 'application/json', 'text'],
    ['notes.MD', '', 'text'],
    ['a.mov', '', 'video'],
    ['a.zip', 'application/zip', 'other'],
    ['README', '', 'other'],
  ])('%s (%s) is %s', (name, mime, kind) => {
    expect(fileKindOf(name, mime)).toBe(kind)
  })

  it('takes a 30 MiB video but refuses a 30 MiB image, and unsupported files', async () => {
    const shelf = await loaded()
    shell.on('save_local_file', (a) => `/d/shelf/${a.suggestedName}`)
    const mib = 1024 * 1024
    await takeFiles(shelf, 'slot-1', [file('big.mp4', 30 * mib, 'video/mp4'), file('big.png', 30 * mib, 'image/png'), file('x.zip', 1)], noMeasure)
    expect(toasts).toEqual(['「big.png」超过 20MB', '不支持「x.zip」'])
    expect(shelf.slots[0]!.items.map((i) => [i.kind, i.name, i.mimeType])).toEqual([['video', 'big.mp4', 'video/mp4']])
    expect(shell.argsOf('save_local_file')[0]!.subdirectory).toBe('shelf')
  })

  it('takes a text of 200,000 UTF-16 units and refuses one more', async () => {
    const shelf = await loaded()
    const text = '字'.repeat(199_999) + '😀'.slice(0, 1)
    await takePayload(shelf, 'slot-1', { source: 'grid', kind: 'text', name: '', text: '  ' + text + ' \n' }, noMeasure)
    await takePayload(shelf, 'slot-1', { source: 'grid', kind: 'text', name: '', text: text + 'x' }, noMeasure)
    await takePayload(shelf, 'slot-1', { source: 'grid', kind: 'text', name: '', text: '   ' }, noMeasure)
    expect(toasts).toEqual(['文本太长'])
    expect(shelf.slots[0]!.items.map((i) => [i.name, i.text?.length])).toEqual([['文本', 200_000]])
  })

  it('a Shift-drag of a card lets it go only once the receiver confirmed its copy', async () => {
    const shelf = await loaded({ slots: [{ id: 'slot-1', items: [item('a'), item('b')] }] })
    const dt = { setData() {}, getData: () => '', effectAllowed: '' }
    const payload = { source: 'shelf', kind: 'image' as const, name: 'a', path: '/d/shelf/a.png', itemId: 'a' }
    startMediaDrag({ shiftKey: true, dataTransfer: dt } as unknown as DragEvent, payload)
    clearShelfMoveId() // dragend: the receiver has not copied yet
    expect(shelf.slots[0]!.items.map((i) => i.id)).toEqual(['a', 'b'])
    confirmMediaReceived(payload)
    await flushPromises()
    expect(shelf.slots[0]!.items.map((i) => i.id)).toEqual(['b'])
    expect(shell.argsOf('delete_app_data_file')).toEqual([{ path: '/d/shelf/a.png' }])
  })

  it('a Shift-drag onto another stack of the shelf moves the card and deletes nothing', async () => {
    const shelf = await loaded({ slots: [{ id: 'slot-1', items: [item('a')] }] })
    const payload = { source: 'shelf', kind: 'image' as const, name: 'a', path: '/d/shelf/a.png', itemId: 'a' }
    startMediaDrag({ shiftKey: true, dataTransfer: null } as unknown as DragEvent, payload)
    await takePayload(shelf, 'slot-2', payload, noMeasure)
    await takePayload(shelf, 'slot-2', payload, noMeasure) // its own stack now: nothing
    clearShelfMoveId()
    await flushPromises()
    expect(shelf.slots[1]!.items.map((i) => i.id)).toEqual(['a'])
    expect(shell.argsOf('delete_app_data_file')).toEqual([])
    expect(shell.argsOf('copy_into_app_data')).toEqual([])
  })
})

describe('the panel and the switch', () => {
  function dragStartOn(html: string): DragEvent {
    document.body.insertAdjacentHTML('beforeend', html)
    const target = document.body.lastElementChild!.querySelector('b')!
    const event = new Event('dragstart', { bubbles: true, cancelable: true }) as DragEvent
    target.dispatchEvent(event)
    return event
  }

  it('cancels a drag that starts on a canvas node', async () => {
    const wrapper = mount(ShelfPanel, { attachTo: document.body })
    await flushPromises()
    const event = dragStartOn('<div class="vue-flow__node"><b>node</b></div>')
    expect(event.defaultPrevented).toBe(true)
    expect(useShelf().dragging).toBe(false)
    wrapper.unmount()
  })

  it('keeps the shelf closed for a drag from the canvas node library, without cancelling it', async () => {
    const wrapper = mount(ShelfPanel, { attachTo: document.body })
    await flushPromises()
    const event = dragStartOn('<div data-graph-library-item><b>item</b></div>')
    expect(event.defaultPrevented).toBe(false)
    expect(useShelf().dragging).toBe(false)
    expect(useShelf().warming).toBe(false)
    const other = dragStartOn('<div><b>picture</b></div>')
    expect(other.defaultPrevented).toBe(false)
    expect(useShelf().dragging).toBe(true)
    useShelf().setDragging(false)
    wrapper.unmount()
  })

  describe('closing after a drag, on Escape and on a press elsewhere', () => {
    const at = (type: string, x: number, y: number) => new MouseEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y })
    async function openByDrag() {
      const wrapper = mount(ShelfPanel, { attachTo: document.body })
      await flushPromises()
      const panel = wrapper.get('[data-testid="shelf-panel"]').element as HTMLElement
      // The panel's place at the right edge of a 1200 × 800 window.
      panel.getBoundingClientRect = () => ({ left: 980, right: 1200, top: 40, bottom: 800, width: 220, height: 760 }) as DOMRect
      document.body.insertAdjacentHTML('beforeend', '<main><b>picture</b></main>')
      useShelf().closeNow()
      vi.useFakeTimers()
      dragStartOn('<div><b>picture</b></div>')
      vi.advanceTimersByTime(120)
      expect(useShelf().expanded).toBe(true)
      return { wrapper, panel, page: document.querySelector('main b')! }
    }

    it.each([
      ['a drag that ends away from the panel', 400, ({ page }: { page: Element }) => page.dispatchEvent(at('dragend', 300, 300))],
      ['a drop on the panel, then the pointer moving off it', 400, ({ panel, page }: { panel: HTMLElement; page: Element }) => {
        panel.dispatchEvent(at('drop', 1100, 300))
        vi.advanceTimersByTime(1000)
        expect(useShelf().expanded).toBe(true)
        page.dispatchEvent(at('pointermove', 300, 300))
        vi.advanceTimersByTime(0)
      }],
      ['Escape with the focus on the page', 0, ({ page }: { page: Element }) => {
        const reached = vi.fn()
        document.addEventListener('keydown', reached)
        page.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
        document.removeEventListener('keydown', reached)
        expect(reached).not.toHaveBeenCalled()
      }],
      ['a press on the page', 0, ({ page }: { page: Element }) => page.dispatchEvent(at('pointerdown', 300, 300))],
    ])('closes on %s', async (_case, delay, act) => {
      const { wrapper, panel, page } = await openByDrag()
      act({ panel, page })
      if (delay) {
        vi.advanceTimersByTime(delay - 1)
        expect(useShelf().expanded).toBe(true)
        vi.advanceTimersByTime(1)
      }
      expect(useShelf().expanded).toBe(false)
      wrapper.unmount()
    })

    it('stays open for a press inside it', async () => {
      const { wrapper, panel } = await openByDrag()
      panel.dispatchEvent(at('drop', 1100, 300))
      panel.dispatchEvent(at('pointerdown', 1100, 300))
      vi.advanceTimersByTime(1000)
      expect(useShelf().expanded).toBe(true)
      useShelf().closeNow()
      wrapper.unmount()
    })
  })

  it('the switch writes shelfEnabled and applies it at once', async () => {
    docs.set('appearance.json', { theme: 'dark' })
    const wrapper = mount(ShelfSettings)
    await flushPromises()
    const input = wrapper.get('input[role="switch"]')
    expect((input.element as HTMLInputElement).checked).toBe(true)
    ;(input.element as HTMLInputElement).checked = false
    await input.trigger('change')
    await flushPromises()
    expect(useShelf().enabled).toBe(false)
    expect(docs.get('appearance.json')).toMatchObject({ theme: 'dark', shelfEnabled: false })
    useShelf().setEnabled(true)
    wrapper.unmount()
  })
})
