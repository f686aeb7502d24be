import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { FakeShell } from '../test-support/fakeShell'
import { clearShelfMoveId, onShelfMoveConfirmed, startMediaDrag, type MediaDragPayload } from '../widgets'
import { sendDropped } from './handlers'
import { useLanStore } from './store'
import type { OutgoingState } from './format'

let shell: FakeShell
let gone: string[]
let stopListening: () => void

beforeEach(() => {
  shell = new FakeShell()
  gone = []
  stopListening = onShelfMoveConfirmed((id) => gone.push(id))
  useLanStore().state.outgoing = null
  useLanStore().state.pinRequest = null
})
afterEach(() => {
  stopListening()
  clearShelfMoveId()
  shell.dispose()
})

const card: MediaDragPayload = { source: 'shelf', kind: 'image', name: 'a.png', path: '/d/shelf/a.png', itemId: 'card-1' }
const at = (sessionId: string, status: string): OutgoingState => ({ sessionId, peerAlias: '小王', status, received: 0, total: 1 })

/** Drops the Shift-moved card on a peer, then lets the send go through `states`. */
async function dropAndSend(states: (OutgoingState | 'pin')[], sendFails = false): Promise<void> {
  startMediaDrag({ shiftKey: true, dataTransfer: null } as unknown as DragEvent, card)
  shell.on('lan_send', () => {
    if (sendFails) throw new Error('需要 PIN')
    return null
  })
  const event = { dataTransfer: { getData: () => JSON.stringify(card), files: [] } } as unknown as DragEvent
  const sent = sendDropped('peer-1', event)
  for (const s of states) {
    if (s === 'pin') useLanStore().state.pinRequest = { peerId: 'peer-1', peerAlias: '小王' }
    else useLanStore().state.outgoing = s
    await nextTick()
  }
  await sent
  await nextTick()
}

describe('a shelf card sent to a peer with Shift', () => {
  it.each<[string, (OutgoingState | 'pin')[], boolean]>([
    ['is let go once the send has ended "done"', [at('s1', 'waiting'), at('s1', 'sending'), at('s1', 'done')], true],
    ['stays while the send is only under way', [at('s1', 'waiting'), at('s1', 'sending')], false],
    ['stays when the peer declines', [at('s1', 'waiting'), at('s1', 'rejected')], false],
    ['stays when the send fails', [at('pending', 'failed')], false],
    ['stays when the send is cancelled, even if a later one ends "done"', [at('s1', 'cancelled'), at('s2', 'done')], false],
  ])('%s', async (_name, states, goes) => {
    await dropAndSend(states)
    expect(gone).toEqual(goes ? ['card-1'] : [])
  })

  it('ignores the end of a send that was already under way, and waits through a PIN', async () => {
    useLanStore().state.outgoing = at('s0', 'sending')
    await dropAndSend(['pin', at('s0', 'done')], true)
    expect(gone).toEqual([])
    useLanStore().state.outgoing = at('s1', 'done') // the send again, with the PIN
    await nextTick()
    expect(gone).toEqual(['card-1'])
  })
})
