// The running program's LAN HTTPS server, reached from a second namespace of the network rig: curl
// over HTTP/2 reads its info, and a LocalSend peer that registers shows in its peer list.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import { createInterface } from 'node:readline'
import { join } from 'node:path'
import { afterAll, expect, test } from 'vitest'
import { LAN_RIG, REPO, rigDown, rigUp, startProgram, type Program } from './harness'
import { startKeyringOnBus } from './ai/keyring'

let program: Program | null = null
let peer: ChildProcess | null = null
const rig = rigUp(2)
afterAll(async () => {
  peer?.kill()
  await program?.stop()
  rigDown(rig)
})

const PROGRAM_IP = '192.168.77.1'
const PEER_IP = '192.168.77.2'

/** curl in the peer's namespace: the answer's body and protocol version, or null while it fails. */
function curlInfo(): { body: string; version: string } | null {
  try {
    const out = execFileSync(
      LAN_RIG,
      ['exec', rig!, '2', '--', 'curl', '-k', '-sS', '--max-time', '5', '--http2', '-w', '\n%{http_version}',
        `https://${PROGRAM_IP}:53317/api/localsend/v2/info`],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] },
    )
    const cut = out.lastIndexOf('\n')
    return { body: out.slice(0, cut), version: out.slice(cut + 1) }
  } catch {
    return null
  }
}

/** The Python LocalSend peer in the second namespace, driven by JSON lines. */
function startPeer(): { send: (cmd: object) => void; next: (event: string) => Promise<Record<string, unknown>> } {
  peer = spawn(LAN_RIG, ['exec', rig!, '2', '--', 'python3', join(REPO, 'tests/lan/peer/peer.py'), '--ip', PEER_IP,
    '--no-multicast', '--alias', '树莓派'], { stdio: ['pipe', 'pipe', 'ignore'] })
  const lines: Record<string, unknown>[] = []
  const waiters: (() => void)[] = []
  createInterface({ input: peer.stdout! }).on('line', (line) => {
    lines.push(JSON.parse(line))
    waiters.splice(0).forEach((w) => w())
  })
  const next = async (event: string) => {
    const deadline = Date.now() + 20_000
    for (;;) {
      const i = lines.findIndex((l) => l.event === event)
      if (i >= 0) return lines.splice(i, 1)[0]!
      if (Date.now() > deadline) throw new Error(`the peer sent no ${event}`)
      await new Promise<void>((r) => { waiters.push(r); setTimeout(r, 500) })
    }
  }
  return { send: (cmd) => peer!.stdin!.write(JSON.stringify(cmd) + '\n'), next }
}

test.skipIf(rig === null)('the server answers info over HTTP/2 and a registering peer shows in lan_peers', async () => {
  program = await startProgram({
    netns: { rig: rig!, host: 1 },
    beforeLaunch: (env, _dataDir, launch) => startKeyringOnBus(env, launch.root, launch.wrap),
  })
  const started = await program.ipc('lan_start', {})
  expect(started.status).toBe(200)
  const { fingerprint } = JSON.parse(started.body)

  let info = curlInfo()
  for (let i = 0; i < 50 && info === null; i++) {
    await new Promise((r) => setTimeout(r, 100))
    info = curlInfo()
  }
  expect(info).not.toBeNull()
  expect(info!.version).toBe('2')
  expect(JSON.parse(info!.body)).toEqual({
    alias: '未命名', version: '2.0', deviceModel: 'Quillomer', deviceType: 'desktop', fingerprint,
    port: 53317, protocol: 'https', download: false,
  })

  const p = startPeer()
  const ready = await p.next('ready')
  p.send({ cmd: 'register', ip: PROGRAM_IP, port: 53317, fingerprint })
  const registered = await p.next('register-result')
  expect(registered.status).toBe(200)
  expect((registered.body as Record<string, unknown>).fingerprint).toBe(fingerprint)

  const peers = JSON.parse((await program.ipc('lan_peers', {})).body)
  expect(peers).toEqual([
    expect.objectContaining({
      id: (ready.info as Record<string, unknown>).fingerprint, alias: '树莓派', ip: PEER_IP, port: 53317, protocol: 'https',
    }),
  ])
})
