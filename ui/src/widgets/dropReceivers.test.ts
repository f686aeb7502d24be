// Every receiver of dragged media reads the drop the same way: the program's own drag while it is under
// way, else the drop's own data. A drag that ended (or that outside files replaced) must not answer a
// later drop, and a Shift-moved shelf card goes only when a receiver of that very drag holds its copy:
// not when it gives up, not when it took something else, and not sooner or never because other drags
// began meanwhile. While such a move is dragged over them, they answer it as a move (the window system
// drops a Shift drag answered otherwise); every other drag is a copy.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { CommandError, FakeShell, withDocuments, type Handler } from '../test-support/fakeShell'
import { invokeCommand } from '../bridge'
import { bindDropTarget } from '../grid/page/dropTarget'
import LibraryPage from '../library/LibraryPage.vue'
import ChatComposer from '../chat/page/ChatComposer.vue'
import InvokeCard from '../chat/page/InvokeCard.vue'
import TemplateInputs from '../templates/TemplateInputs.vue'
import { sendDropped } from '../lan/handlers'
import { lanDismissPin, lanSend, resetLanClient } from '../lan/client'
import LanRadar from '../lan/LanRadar.vue'
import FeedbackHost from '../feedback/FeedbackHost.vue'
import { createFeedbackStore } from '../feedback/store'
import ShelfPanel from '../shelf/ShelfPanel.vue'
import { useShelf } from '../shelf/store'
import { useLanStore } from '../lan/store'
import { MEDIA_DRAG_TYPE, confirmMediaReceived, onShelfMoveConfirmed, startMediaDrag, type MediaDragPayload } from './mediaDrag'

const PNG_BASE64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII='
const OLD = '/d/shelf/old-card.png'
const card: MediaDragPayload = { source: 'shelf', kind: 'image', name: 'old-card.png', path: OLD, itemId: 'card-1' }
const otherCard: MediaDragPayload = { source: 'shelf', kind: 'image', name: 'other-card.png', path: '/d/shelf/other-card.png', itemId: 'card-2' }

class Transfer {
  data = new Map<string, string>()
  effectAllowed = 'uninitialized'
  dropEffect = 'none'
  constructor(readonly files: File[] = []) {}
  get types(): string[] {
    return [...this.data.keys(), ...(this.files.length > 0 ? ['Files'] : [])]
  }
  setData(type: string, value: string): void {
    this.data.set(type, value)
  }
  getData(type: string): string {
    return this.data.get(type) ?? ''
  }
}

function fire(target: EventTarget, type: string, dataTransfer: Transfer | null, shiftKey = false): void {
  const event = new Event(type, { bubbles: true, cancelable: true })
  Object.defineProperties(event, { dataTransfer: { value: dataTransfer }, shiftKey: { value: shiftKey } })
  target.dispatchEvent(event)
}

/** A card the shelf shows: dragging it starts the program's own drag, as the shelf's cards do. */
function shelfCard(item = card): HTMLElement {
  const el = document.createElement('div')
  el.addEventListener('dragstart', (event) => startMediaDrag(event as DragEvent, item))
  document.body.append(el)
  return el
}

interface Receiver {
  /** Drops the transfer on the receiver and waits until it has done what it does with it. */
  drop(dt: Transfer): Promise<void>
  /** Whether it takes files dropped from outside. */
  takesFiles: boolean
  /** Whether it takes a dropped outside text. */
  takesText: boolean
  /** Whether a shelf card can be moved onto it (the shelf itself is where cards come from). */
  takesShelfMoves?: boolean
  /** The places a drag passes over to reach it. */
  zones: () => Element[]
  /** What the user does after it gave up on a drop (a PIN dialog is dismissed). */
  afterGivingUp?: () => void
  /** Takes something unrelated, not dragged (an outside text; a file picked for a peer). */
  takeUnrelated?: () => Promise<void>
}

let shell: FakeShell
let wrapper: VueWrapper | null
let cleanup: (() => void)[]
/** How the receivers' copies go: made at once, failing (a PIN asked for a send), or held until `release`. */
let copies: 'made' | 'fail' | 'held'
let release: () => void
let held: Promise<void>

/** A command a receiver makes its copy with, answered as `copies` says. */
function copying(answer: Handler): Handler {
  return async (args) => {
    if (copies === 'held') await held
    if (copies === 'fail') throw new CommandError('磁盘满了')
    return answer(args)
  }
}

beforeEach(() => {
  shell = new FakeShell()
  withDocuments(shell)
  wrapper = null
  cleanup = []
  copies = 'made'
  held = new Promise((resolve) => (release = resolve))
  shell.on('copy_into_app_data', copying((a) => ({ path: `/d/copies/${String(a.src).split('/').pop()}`, name: 'copy.png', size: 1 })))
  shell.on('save_local_file', (a) => `/d/${String(a.subdirectory)}/${String(a.suggestedName)}`)
  shell.on('append_log', () => null)
  shell.on('library_root', () => ({ root: '/home/me/lib', lastRelative: '', missing: false, custom: true, configured: true, favorites: [] }))
  shell.on('library_open', () => ({ folders: [], files: [] }))
  shell.on('library_list', () => ({ folders: [], files: [] }))
  shell.on('library_import', copying(() => ({ name: 'x', relative: 'x', path: '/home/me/lib/x', kind: 'image', bytes: 1, modifiedAt: 0 })))
  shell.on('library_move', () => null)
  let session = 0
  // A peer takes whatever is sent, or asks for a PIN when the copies fail.
  shell.on('lan_send', async () => {
    if (copies === 'held') await held
    const { state } = useLanStore()
    session += 1
    if (copies === 'fail') {
      state.pinRequest = { peerId: 'peer-1', peerAlias: '小王' }
      state.outgoing = null
      return null
    }
    for (const status of ['waiting', 'sending', 'done']) state.outgoing = { sessionId: `s${session}`, peerAlias: '小王', status, received: 1, total: 1 }
    return null
  })
  shell.on('read_app_data_file', copying(() => PNG_BASE64))
})
afterEach(() => {
  // The last drag of a case ends with it, as every drag does.
  fire(window, 'dragend', null)
  wrapper?.unmount()
  for (const undo of cleanup) undo()
  resetLanClient()
  document.body.replaceChildren()
  shell.dispose()
})

async function mounted(w: VueWrapper): Promise<VueWrapper> {
  wrapper = w
  await flushPromises()
  return w
}

async function dropOn(selector: string, dt: Transfer): Promise<void> {
  fire(wrapper!.get(selector).element, 'drop', dt)
  await flushPromises()
  await flushPromises()
}

const receivers: Record<string, () => Promise<Receiver>> = {
  'the feedback form': async () => {
    shell.on('catalog_has_remote', () => true)
    shell.on('feedback_ready', () => ({ ok: true }))
    shell.on('account_get', () => ({ email: 'me@x.cn' }))
    shell.on('feedback_inbox', () => ({ threads: [] }))
    const store = createFeedbackStore()
    await store.refreshFeedback()
    await mounted(mount(FeedbackHost, { props: { store }, attachTo: document.body }))
    store.openFeedbackPanel('compose')
    await flushPromises()
    expect(document.querySelector('.feedback-attachments')).not.toBeNull()
    return {
      drop: async (dt) => {
        fire(document.querySelector('.feedback-body')!, 'drop', dt)
        await flushPromises()
      },
      takesFiles: true,
      takesText: false,
      zones: () => [document.querySelector('.feedback-body')!],
    }
  },
  'the shelf': async () => {
    await mounted(mount(ShelfPanel, { attachTo: document.body }))
    await useShelf().ensureLoaded()
    return {
      drop: (dt) => dropOn('[data-testid="shelf-panel"]', dt),
      takesFiles: true,
      takesText: true,
      takesShelfMoves: false,
      zones: () => [document.querySelector('[data-testid="shelf-panel"]')!],
    }
  },
  // Grid cells, the studio's references and the canvas stage and nodes bind the same drop target.
  'a bound drop target (grid, studio, canvas)': async () => {
    const el = document.createElement('div')
    document.body.append(el)
    cleanup.push(
      bindDropTarget(el, {
        target: () => 'canvas-pane',
        onDrop: (payload) => {
          void (async () => {
            if (payload.path) await invokeCommand('copy_into_app_data', { src: payload.path })
            else await invokeCommand('copy_into_app_data', { text: payload.text })
            confirmMediaReceived(payload)
          })().catch(() => {})
        },
      }),
    )
    return {
      drop: async (dt) => {
        fire(el, 'drop', dt)
        await flushPromises()
      },
      takesFiles: false,
      takesText: true,
      zones: () => [el],
    }
  },
  'the library page': async () => {
    await mounted(mount(LibraryPage, { attachTo: document.body }))
    return {
      drop: (dt) => dropOn('[data-testid="library-main"]', dt),
      takesFiles: true,
      takesText: true,
      zones: () => [document.querySelector('[data-testid="library-main"]')!, document.querySelector('.library-tree-row')!],
    }
  },
  'the chat composer': async () => {
    const props = { disabled: false, streaming: false, vision: true, models: [], thinking: true, showThinking: false, rows: [], graphs: [], chatImages: [], tools: 'confirm', channel: 'relay', callableCount: 0 }
    await mounted(mount(ChatComposer, { props: props as never, attachTo: document.body }))
    return { drop: (dt) => dropOn('.chat-composer', dt), takesFiles: true, takesText: true, zones: () => [document.querySelector('.chat-composer')!] }
  },
  'a call card of the chat': async () => {
    const field = { key: 'pic', label: '参考图', kind: 'image' as const, text: '', images: [], maxImages: 4, required: false }
    const record = { kind: 'task-row', sourceId: 'row-1', sourceName: '猫图', inputs: [], status: 'pending', origin: 'user' }
    await mounted(mount(InvokeCard, { props: { record, fields: [field], editing: true } as never, attachTo: document.body }))
    return { drop: (dt) => dropOn('.invoke-slot', dt), takesFiles: false, takesText: false, zones: () => [document.querySelector('.invoke-slot')!] }
  },
  'a picture input of a template': async () => {
    const inputs = [{ id: 'pic', type: 'image', label: '图片', list: true, required: false, bind: {} }]
    await mounted(mount(TemplateInputs, { props: { inputs, answers: {} } as never, attachTo: document.body }))
    return { drop: (dt) => dropOn('.tpl-input', dt), takesFiles: true, takesText: false, zones: () => [document.querySelector('.tpl-input')!] }
  },
  'a peer nearby': async () => {
    const lan = useLanStore()
    lan.state.outgoing = null
    lan.state.pinRequest = null
    const peer = { id: 'peer-1', alias: '小王', ip: '127.0.0.1', port: 53317, protocol: 'https', lastSeenAt: 0 }
    await mounted(mount(LanRadar, { props: { peers: [peer], avatars: {}, selfAlias: '我', selfAvatar: '' }, attachTo: document.body }))
    return {
      // The send runs on after the drop; what it did shows in the commands and the shelf.
      drop: async (dt) => {
        const event = new Event('drop') as DragEvent
        Object.defineProperty(event, 'dataTransfer', { value: dt })
        void sendDropped('peer-1', event)
        await flushPromises()
      },
      takesFiles: true,
      takesText: false,
      zones: () => [document.querySelector('.lan-radar-peers li')!],
      afterGivingUp: lanDismissPin,
      // 「发文件」 to the same peer.
      takeUnrelated: async () => {
        await lanSend('peer-1', [{ path: '/home/me/picked.png', name: 'picked.png' }])
        await flushPromises()
      },
    }
  },
}

/** What the receiver did: the commands it sent, and what its page shows and holds in its fields. */
function evidence(): string {
  const fields = Array.from(document.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>('input, textarea')).map((f) => f.value)
  const written = shell.calls.map((c) => (typeof c.args.bytesBase64 === 'string' ? new TextDecoder().decode(Buffer.from(c.args.bytesBase64, 'base64')) : ''))
  return [JSON.stringify(shell.calls), document.body.innerHTML, ...fields, ...written].join('\n')
}
const tookOld = () => evidence().includes('old-card')
const outsideFile = () => new File([Buffer.from(PNG_BASE64, 'base64')], 'outside-file.png', { type: 'image/png' })

describe.each(Object.keys(receivers))('%s', (name) => {
  let receiver: Receiver
  let gone: string[]
  beforeEach(async () => {
    receiver = await receivers[name]!()
    gone = []
    cleanup.push(onShelfMoveConfirmed((id) => gone.push(id)))
  })

  it('a drop after a drag ended takes only its own data', async () => {
    const source = shelfCard()
    const dt = new Transfer()
    fire(source, 'dragstart', dt)
    fire(source, 'dragend', dt)
    const outside = new Transfer()
    outside.setData('text/plain', '窗外的字')
    await receiver.drop(outside)
    expect(tookOld()).toBe(false)
    if (receiver.takesText) await vi.waitFor(() => expect(evidence()).toContain('窗外的字'))
  })

  it('outside files dropped after an in-app drag whose card left the page are the files', async () => {
    const source = shelfCard()
    fire(source, 'dragstart', new Transfer())
    // The card was removed during its drag: its dragend never comes.
    source.remove()
    const files = new Transfer([outsideFile()])
    fire(document.body, 'dragenter', files)
    await receiver.drop(files)
    if (receiver.takesFiles) await vi.waitFor(() => expect(evidence()).toMatch(/outside-file|library_import/))
    expect(tookOld()).toBe(false)
  })

  it('a card Shift-moved onto it leaves the shelf once it holds the copy, after its drag ended', async () => {
    if (receiver.takesShelfMoves === false) return
    const source = shelfCard()
    const dt = new Transfer()
    fire(source, 'dragstart', dt, true)
    expect(dt.getData(MEDIA_DRAG_TYPE)).not.toBe('')
    // The drag ends as soon as the drop handler returns; the copy is awaited later.
    const dropped = receiver.drop(dt)
    fire(source, 'dragend', dt, true)
    await dropped
    await vi.waitFor(() => expect(gone).toEqual(['card-1']))
    expect(tookOld()).toBe(true)
  })

  it('a card Shift-moved onto it stays when it gives up, whatever it takes later', async () => {
    if (receiver.takesShelfMoves === false) return
    copies = 'fail'
    const source = shelfCard()
    const dt = new Transfer()
    fire(source, 'dragstart', dt, true)
    const dropped = receiver.drop(dt)
    fire(source, 'dragend', dt, true)
    await dropped
    receiver.afterGivingUp?.()
    copies = 'made'
    if (receiver.takeUnrelated) await receiver.takeUnrelated()
    else {
      const outside = new Transfer()
      outside.setData('text/plain', '窗外的字')
      await receiver.drop(outside)
    }
    await flushPromises()
    expect(gone).toEqual([])
  })

  it('a card Shift-moved onto it leaves once it holds the copy, though other drags began meanwhile', async () => {
    if (receiver.takesShelfMoves === false) return
    copies = 'held'
    const source = shelfCard()
    const dt = new Transfer()
    fire(source, 'dragstart', dt, true)
    const dropped = receiver.drop(dt)
    fire(source, 'dragend', dt, true)
    await dropped
    // Another card is Shift-dragged and let go nowhere, then dragged again without Shift.
    const other = shelfCard(otherCard)
    fire(other, 'dragstart', new Transfer(), true)
    fire(other, 'dragend', null, true)
    fire(other, 'dragstart', new Transfer())
    fire(other, 'dragend', null)
    await flushPromises()
    expect(gone).toEqual([])
    release()
    await vi.waitFor(() => expect(gone).toEqual(['card-1']))
    expect(tookOld()).toBe(true)
  })

  it('answers a drag as a move only while a shelf card is moved with Shift', () => {
    const effects = (dt: Transfer) =>
      receiver.zones().map((zone) => {
        dt.dropEffect = 'none'
        fire(zone, 'dragover', dt)
        return dt.dropEffect
      })
    const source = shelfCard()
    const moving = new Transfer()
    fire(source, 'dragstart', moving, true)
    expect(moving.effectAllowed).toBe('copyMove')
    const zones = receiver.zones().length
    expect(zones).toBeGreaterThan(0)
    expect(effects(moving)).toEqual(Array(zones).fill('move'))
    fire(source, 'dragend', moving, true)

    const copying = new Transfer()
    fire(source, 'dragstart', copying)
    expect(effects(copying)).toEqual(Array(zones).fill('copy'))
    fire(source, 'dragend', copying)

    const outside = new Transfer([outsideFile()])
    outside.setData('text/plain', '窗外的字')
    fire(document.body, 'dragenter', outside)
    expect(effects(outside)).toEqual(Array(zones).fill('copy'))
  })

  it('a cancelled Shift-drag leaves the card where it is, whatever is dropped next', async () => {
    const source = shelfCard()
    fire(source, 'dragstart', new Transfer(), true)
    fire(source, 'dragend', null, true)
    await receiver.drop(new Transfer())
    expect(tookOld()).toBe(false)
    expect(gone).toEqual([])
  })
})
