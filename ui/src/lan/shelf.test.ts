import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeShell, withDocuments } from '../test-support/fakeShell'
import * as toast from '../widgets/toast'
import { createShelf } from '../shelf/store'
import { lanAddToShelf } from './client'

// A fresh shelf for each case, over the real store.
let shelf: ReturnType<typeof createShelf>
vi.mock('../shelf', async (original) => ({ ...(await original<typeof import('../shelf')>()), useShelf: () => shelf }))

let shell: FakeShell
let docs: Map<string, unknown>
let notices: string[]

beforeEach(() => {
  notices = []
  vi.spyOn(toast, 'showError').mockImplementation((m) => void notices.push(`error:${m}`))
  vi.spyOn(toast, 'showSuccess').mockImplementation((m) => void notices.push(`ok:${m}`))
  shell = new FakeShell()
  docs = withDocuments(shell)
  shell.on('lan_add_to_shelf', (args) => {
    const name = args.transferId === 't-pdf' ? '合同.pdf' : args.transferId === 't-mp4' ? '片子.mp4' : '照片.jpg'
    return { path: `/data/shelf/${name}`, size: 10, name }
  })
  shelf = createShelf()
})

afterEach(() => {
  shell.dispose()
  vi.restoreAllMocks()
})

const fullSlot = (id: string) => ({ id, items: Array.from({ length: 20 }, (_, i) => ({ id: `${id}-${i}`, kind: 'text', name: 'x', createdAt: i, text: 'x' })) })

describe('putting a received file on the shelf', () => {
  it('refuses while the shelf is off, before any copy', async () => {
    shelf.setEnabled(false)
    await lanAddToShelf('t-pdf')
    expect(notices).toEqual(['error:请先到「账号」打开侧边文件中转站'])
    expect(shell.argsOf('lan_add_to_shelf')).toEqual([])
  })

  it('refuses when every slot is full, before any copy', async () => {
    docs.set('shelf.json', { version: 1, slots: [fullSlot('slot-1'), fullSlot('slot-2'), fullSlot('slot-3')] })
    await lanAddToShelf('t-pdf')
    expect(notices).toEqual(['error:这一叠满了（20）'])
    expect(shell.argsOf('lan_add_to_shelf')).toEqual([])
  })

  it.each([
    ['t-pdf', 'text', '合同.pdf'],
    ['t-mp4', 'video', '片子.mp4'],
    ['t-jpg', 'image', '照片.jpg'],
  ])('%s goes into the first slot with room as %s', async (id, kind, name) => {
    docs.set('shelf.json', { version: 1, slots: [fullSlot('slot-1'), { id: 'slot-2', items: [] }, { id: 'slot-3', items: [] }] })
    await lanAddToShelf(id)
    expect(shell.argsOf('lan_add_to_shelf')).toEqual([{ transferId: id }])
    const item = shelf.slots[1]!.items[0]!
    expect(item).toMatchObject({ kind, name, path: `/data/shelf/${name}` })
    expect(item).not.toHaveProperty('mimeType')
    expect(notices).toEqual(['ok:已放入中转站'])
  })
})
