// The LAN service in the real program, run in a namespace of the network rig: its identity is
// the certificate kept in lan-state.json, with the key in the keyring, and it survives a restart.
import { X509Certificate } from 'node:crypto'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, expect, test } from 'vitest'
import { rigDown, rigUp, startProgram, type Program } from './harness'
import { startKeyringOnBus } from './ai/keyring'

let program: Program | null = null
const rig = rigUp(1)
afterAll(async () => {
  await program?.stop()
  rigDown(rig)
})

function certificateFingerprint(dataDir: string): { fingerprint: string; state: Record<string, unknown> } {
  const state = JSON.parse(readFileSync(join(dataDir, 'lan-state.json'), 'utf8'))
  const fingerprint = new X509Certificate(state.certPem).fingerprint256.replaceAll(':', '').toLowerCase()
  return { fingerprint, state }
}

test.skipIf(rig === null)('lan_start answers the certificate of lan-state.json, and the same one after a restart', async () => {
  program = await startProgram({
    netns: { rig: rig!, host: 1 },
    beforeLaunch: (env, _dataDir, launch) => startKeyringOnBus(env, launch.root, launch.wrap),
  })
  const first = await program.ipc('lan_start', {})
  expect(first.status).toBe(200)
  const info = JSON.parse(first.body)
  const { fingerprint, state } = certificateFingerprint(program.dataDir)
  expect(info).toMatchObject({ visible: true, alias: '未命名', fingerprint })
  expect(state.fingerprint).toBe(fingerprint)
  // The private key is in the keyring, not in the document.
  expect(state.keyPem).toBe(`keyring:lan-identity:${fingerprint}`)
  expect(readFileSync(join(program.dataDir, 'lan-state.json'), 'utf8')).not.toContain('PRIVATE KEY')

  await program.restart()
  const again = await program.ipc('lan_start', {})
  expect(again.status).toBe(200)
  expect(JSON.parse(again.body).fingerprint).toBe(fingerprint)
  expect(certificateFingerprint(program.dataDir).fingerprint).toBe(fingerprint)
  expect(JSON.parse((await program.ipc('lan_history', {})).body)).toEqual([])
})
