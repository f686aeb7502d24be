import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import '../nodes'
import { CommandError, FakeShell, withDocuments } from '../../test-support/fakeShell'
import { graphOf, node, testContext } from '../testkit'
import { createDocumentStore } from './documentStore'
import { addPickedPictures, dropOnNode, dropOnStage } from './drops'
import { clearShelfMoveId, onShelfMoveConfirmed, startMediaDrag, type MediaDragPayload } from '../../widgets/mediaDrag'

let shell: FakeShell
let notices: string[]
const BIG = '/home/u/big.png'

beforeEach(() => {
  shell = new FakeShell()
  withDocuments(shell).set('graphs.json', {
    version: 2,
    currentId: 'graph-1',
    groups: [{ id: 'group-1', name: '默认分组', shared: false, collapsed: false }],
    graphs: [graphOf([node('img', 'input.image', { files: [] }), node('txt', 'input.text', { value: '', multiline: false })])],
  })
  shell.on('copy_into_app_data', (args) => {
    if (args.src === BIG) throw new CommandError('文件超过 20MB')
    expect([args.subdirectory, args.maxBytes]).toEqual(['canvas-files', 20 * 1024 * 1024])
    return { path: `/data/canvas-files/${String(args.src).split('/').pop()}`, size: 1, name: 'x' }
  })
  notices = []
})

afterEach(() => shell.dispose())

async function setup(running = false) {
  const store = createDocumentStore({ notify: () => undefined })
  await store.load(testContext())
  const deps = { store, ctx: () => testContext(), running: () => running, notify: (m: string) => notices.push(m) }
  const files = () => store.current.value!.nodes.find((n) => n.id === 'img')!.config.files as { path: string }[]
  return { store, deps, files }
}

describe('drops on the canvas', () => {
  it('a 25 MiB picture dropped on an input.image node is refused with the copy command text and adds nothing', async () => {
    const { deps, files, store } = await setup()
    expect(await dropOnNode(deps, 'img', { source: 'external', kind: 'image', name: 'big.png', path: BIG })).toBe(false)
    expect(notices).toEqual(['文件超过 20MB'])
    expect(files()).toEqual([])
    expect(store.canUndo()).toBe(false)
    expect(await dropOnNode(deps, 'img', { source: 'external', kind: 'image', name: 'a.png', path: '/x/a.png', mimeType: 'image/png' })).toBe(true)
    expect(files()).toEqual([{ kind: 'image', path: '/data/canvas-files/a.png', mimeType: 'image/png' }])
  })

  it('texts fill input.text nodes and become new nodes on the stage; nothing while running', async () => {
    const { deps, store } = await setup()
    await dropOnNode(deps, 'txt', { source: 'chat', kind: 'text', name: '', text: '一\n二' })
    expect(store.current.value!.nodes[1]!.config).toEqual({ value: '一\n二', multiline: true })
    const made = await dropOnStage(deps, { source: 'chat', kind: 'text', name: '', text: '猫' }, { x: 8, y: 16 })
    expect(store.current.value!.nodes.find((n) => n.id === made!.id)).toMatchObject({ type: 'input.text', position: { x: 8, y: 16 }, config: { value: '猫', multiline: false } })
    const pic = await dropOnStage(deps, { source: 'history', kind: 'image', name: 'a.png', path: '/x/a.png' }, { x: 0, y: 0 })
    expect(pic!.type).toBe('input.image')
    const { deps: busy } = await setup(true)
    expect(await dropOnStage(busy, { nodeType: 'misc.note' }, { x: 0, y: 0 })).toBeUndefined()
    expect(await dropOnNode(busy, 'txt', { source: 'chat', kind: 'text', name: '', text: 'x' })).toBe(false)
    expect(notices).toEqual(['运行中不能改图', '运行中不能改节点'])
  })

  it('picked pictures: only images, oversize ones skipped and counted', async () => {
    const { deps, files } = await setup()
    await addPickedPictures(deps, 'img', ['/x/a.png', '/x/readme.txt', BIG, '/x/b.webp'])
    expect(files().map((f) => f.path)).toEqual(['/data/canvas-files/a.png', '/data/canvas-files/b.webp'])
    expect(notices).toEqual(['最多 20 张，多出的 1 张没加'])
  })
})

describe('a card moved off the shelf with Shift', () => {
  const card = (kind: 'text' | 'image', path = '/d/shelf/a.png'): MediaDragPayload =>
    kind === 'text' ? { source: 'shelf', kind, name: '文本', text: '橘猫', itemId: 'card-1' } : { source: 'shelf', kind, name: 'a.png', path, itemId: 'card-1' }

  it.each<[string, MediaDragPayload, 'stage' | 'img' | 'txt', boolean, boolean]>([
    ['a text on the stage', card('text'), 'stage', false, true],
    ['a picture on the stage', card('image'), 'stage', false, true],
    ['a text on a text node', card('text'), 'txt', false, true],
    ['a picture on a picture node', card('image'), 'img', false, true],
    ['a picture the copy refuses', card('image', BIG), 'img', false, false],
    ['a picture while the graph runs', card('image'), 'stage', true, false],
    ['a picture on a text node', card('image'), 'txt', false, false],
  ])('%s: the card goes only once the canvas holds its own copy', async (_name, payload, where, running, goes) => {
    const { deps } = await setup(running)
    const gone: string[] = []
    const stop = onShelfMoveConfirmed((id) => gone.push(id))
    startMediaDrag({ shiftKey: true, dataTransfer: null } as unknown as DragEvent, payload)
    try {
      if (where === 'stage') await dropOnStage(deps, payload, { x: 0, y: 0 })
      else await dropOnNode(deps, where, payload)
      expect(gone).toEqual(goes ? ['card-1'] : [])
    } finally {
      stop()
      clearShelfMoveId()
    }
  })
})
