// The program with the in-page AI bundle injected and its relay channel pointing at a fake vendor.
import { expect } from 'vitest'
import { startProgram, type Program } from '../harness'
import { aiBundle } from './bundle'
import { startFakeVendor, VENDOR_KEY, type FakeVendorProcess } from './fakeVendor'
import { startKeyring } from './keyring'

export interface AiProgram {
  program: Program
  vendor: FakeVendorProcess
  stop(): Promise<void>
}

export async function startAiProgram(options: { klingPolls?: number } = {}): Promise<AiProgram> {
  const vendor = await startFakeVendor(options)
  let program: Program | null = null
  const stop = async () => {
    await program?.stop()
    await vendor.stop()
  }
  try {
    program = await startProgram()
    await startKeyring(program)
    await program.driver.executeScript(await aiBundle())
    const saved = await program.inPage<{ ok?: unknown; error?: string }>(
      `const [baseUrl, key, done] = arguments;
       __ai.ready
         .then(() => __ai.invoke('save_channel', { config: { id: 'custom-default', kind: 'custom', name: '自定义中转站', baseUrl }, apiKey: key, clearKey: false }))
         .then((ok) => done({ ok }), (e) => done({ error: String(e) }))`,
      vendor.baseUrl,
      VENDOR_KEY,
    )
    expect(saved.error).toBeUndefined()
    expect(saved.ok).toMatchObject({ hasApiKey: true })
    return { program, vendor, stop }
  } catch (error) {
    await stop()
    throw error
  }
}
