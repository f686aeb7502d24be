import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { CommandError, FakeShell } from '../test-support/fakeShell'
import { clearShelfMoveId, onShelfMoveConfirmed, startMediaDrag, type MediaDragPayload } from '../widgets'
import { lanDismissPin, lanResendWithPin, lanSend, resetLanClient } from './client'
import { sendDropped } from './handlers'
import { useLanStore } from './store'

let shell: FakeShell
let gone: string[]
let stopListening: () => void
/** What each coming `lan_send` shows while it runs, in order: outgoing states, a PIN request, a failure. */
let scripts: Step[][]

type Step = string | 'pin' | { fails: string }

beforeEach(() => {
  shell = new FakeShell()
  gone = []
  scripts = []
  stopListening = onShelfMoveConfirmed((id) => gone.push(id))
  useLanStore().state.outgoing = null
  useLanStore().state.pinRequest = null
  let session = 0
  shell.on('lan_send', () => {
    session += 1
    const { state } = useLanStore()
    for (const step of scripts.shift() ?? []) {
      if (step === 'pin') {
        state.pinRequest = { peerId: 'peer-1', peerAlias: '小王' }
        state.outgoing = null
      } else if (typeof step === 'object') throw new CommandError(step.fails)
      else state.outgoing = { sessionId: `s${session}`, peerAlias: '小王', status: step, received: 0, total: 1 }
    }
    return null
  })
})
afterEach(() => {
  stopListening()
  clearShelfMoveId()
  resetLanClient()
  shell.dispose()
})

const card: MediaDragPayload = { source: 'shelf', kind: 'image', name: 'a.png', path: '/d/shelf/a.png', itemId: 'card-1' }

/** What happens after the card was dropped: the send's own course, the PIN dialog, other sends. */
type Action = { send: Step[] } | { resend: Step[] } | 'dismiss' | { other: Step[] }

async function dropThen(actions: Action[]): Promise<void> {
  startMediaDrag({ shiftKey: true, dataTransfer: null } as unknown as DragEvent, card)
  const event = { dataTransfer: { getData: () => JSON.stringify(card), files: [] } } as unknown as DragEvent
  for (const action of actions) {
    if (action === 'dismiss') lanDismissPin()
    else if ('send' in action) {
      scripts.push(action.send)
      await sendDropped('peer-1', event)
    } else if ('resend' in action) {
      scripts.push(action.resend)
      await lanResendWithPin('1234').catch(() => {})
    } else {
      scripts.push(action.other)
      await lanSend('peer-1', [{ path: '/d/other.png', name: 'other.png' }]).catch(() => {})
    }
    await flushPromises()
  }
}

describe('a shelf card sent to a peer with Shift', () => {
  it.each<[string, Action[], boolean]>([
    ['is let go once its send has ended "done"', [{ send: ['waiting', 'sending', 'done'] }], true],
    ['stays when the peer declines', [{ send: ['waiting', 'rejected', { fails: '对方没有收下' }] }], false],
    ['stays when the send fails', [{ send: ['failed', { fails: '发送失败 (500)' }] }], false],
    ['stays when the send is cancelled, even if a later one ends "done"', [{ send: ['waiting', 'cancelled'] }, { other: ['waiting', 'done'] }], false],
    ['is let go when the re-send with the PIN ends "done"', [{ send: ['waiting', 'pin'] }, { resend: ['waiting', 'sending', 'done'] }], true],
    ['waits through a wrong PIN', [{ send: ['pin'] }, { resend: ['pin'] }, { resend: ['done'] }], true],
    ['stays when the PIN is dismissed, even if a later send ends "done"', [{ send: ['waiting', 'pin'] }, 'dismiss', { other: ['waiting', 'done'] }], false],
    ['stays when another send answers the PIN dialog instead', [{ send: ['pin'] }, { other: ['done'] }, { resend: ['done'] }], false],
  ])('%s', async (_name, actions, goes) => {
    await dropThen(actions)
    expect(gone).toEqual(goes ? ['card-1'] : [])
  })
})
