// Measurement (not an assertion): preparing a 6000 x 4000 PNG for a WeCom robot in the real web
// view (scale to 4096, JPEG qualities, downscaling until it fits 2 MiB, the temporary file),
// against the floor of one decode, one draw and one JPEG export of the same picture at 0.92.
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, test } from 'vitest'
import { startProgram, type Program } from './harness'
import { aiBundle } from './ai/bundle'
import { writePng } from './robots/png'

let program: Program | null = null
afterEach(async () => {
  await program?.stop()
  program = null
})

const ROUNDS = 3

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor(sorted.length / 2)]!
}

test('measure preparing a 6000 x 4000 PNG for WeCom', async () => {
  program = await startProgram()
  const p = program
  // A gradient with grain: detailed enough that the first JPEG does not fit.
  let seed = 1
  const grain = () => ((seed = (seed * 48271) % 2147483647) >> 8) & 31
  const png = writePng(6000, 4000, (x, y) => [(x * 255) / 6000 + grain(), (y * 255) / 4000 + grain(), ((x + y) & 255) ^ grain()])
  mkdirSync(join(p.dataDir, 'outputs'), { recursive: true })
  const path = join(p.dataDir, 'outputs', 'big.png')
  writeFileSync(path, png)
  await p.driver.executeScript(await aiBundle())
  await p.driver.manage().setTimeouts({ script: 600_000 })

  const prepareMs: number[] = []
  const floorMs: number[] = []
  let sizes = ''
  for (let i = 0; i < ROUNDS; i++) {
    const r = await p.inPage<{ ms: number; result: { ok: boolean; path?: string }; error?: string }>(
      `const [path, done] = arguments;
       __ai.ready.then(async () => {
         const start = performance.now();
         const [result] = await __ai.robots.prepareRobotImages([{ path, mimeType: 'image/png' }], __ai.robots.robotImageLimits.wecom);
         const ms = performance.now() - start;
         if (result.ok && result.temp) await __ai.invoke('delete_app_data_file', { path: result.path });
         done({ ms, result });
       }).catch((e) => done({ error: String(e) }))`,
      path,
    )
    if (r.error) throw new Error(r.error)
    prepareMs.push(r.ms)
    const f = await p.inPage<{ ms: number; bytes: number; error?: string }>(
      `const [path, done] = arguments;
       (async () => {
         const start = performance.now();
         const image = await __ai.robots.webCanvas.load(__ai.robots.localFileUrl(path));
         const blob = await __ai.robots.renderJpeg(image.source, image.width, image.height, 0.92);
         done({ ms: performance.now() - start, bytes: blob.size });
       })().catch((e) => done({ error: String(e) }))`,
      path,
    )
    if (f.error) throw new Error(f.error)
    floorMs.push(f.ms)
    sizes = `PNG ${(png.length / 1e6).toFixed(1)} MB, one JPEG at 0.92 ${(f.bytes / 1e6).toFixed(1)} MB`
  }
  const line = (name: string, v: number[]) => `${name}: median ${median(v).toFixed(0)} ms, min ${Math.min(...v).toFixed(0)} ms, max ${Math.max(...v).toFixed(0)} ms`
  console.log(
    `robot image preparation, ${ROUNDS} rounds (${sizes})\n  ${line('prepareRobotImages for WeCom', prepareMs)}\n  ${line('floor: decode, one draw, JPEG 0.92', floorMs)}\n  ratio ${(median(prepareMs) / median(floorMs)).toFixed(2)}`,
  )
})
