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

test('measure preparing a 6000 x 4000 PNG for WeCom', { timeout: 900_000 }, async () => {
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
  let steps: [number, number, number][] = []
  for (let i = 0; i < ROUNDS; i++) {
    // The preparation through the program's own canvas, with every JPEG the ladder asks for noted.
    const r = await p.inPage<{ ms: number; steps: [number, number, number][]; result: { ok: boolean; path?: string }; error?: string }>(
      `const [path, done] = arguments;
       __ai.ready.then(async () => {
         const steps = [];
         const own = __ai.robots.makeWebCanvas();
         const counting = { load: (url) => own.load(url), jpeg: (s, w, h, q) => { steps.push([Math.round(w), Math.round(h), q]); return own.jpeg(s, w, h, q) } };
         const start = performance.now();
         const [result] = await __ai.robots.prepareRobotImages([{ path, mimeType: 'image/png' }], __ai.robots.robotImageLimits.wecom, counting);
         const ms = performance.now() - start;
         if (result.ok && result.temp) await __ai.invoke('delete_app_data_file', { path: result.path });
         done({ ms, steps, result });
       }).catch((e) => done({ error: String(e) }))`,
      path,
    )
    if (r.error) throw new Error(r.error)
    if (!r.result.ok) throw new Error('preparation failed')
    prepareMs.push(r.ms)
    steps = r.steps
    // The floor: one decode, then for each of those steps one draw of the decoded picture at the
    // step's size and one JPEG export at its quality.
    const f = await p.inPage<{ ms: number; bytes: number; error?: string }>(
      `const [path, steps, done] = arguments;
       (async () => {
         const start = performance.now();
         const image = await __ai.robots.webCanvas.load(__ai.robots.localFileUrl(path));
         const bitmap = await createImageBitmap(image.source);
         let bytes = 0;
         for (const [w, h, q] of steps) bytes = (await __ai.robots.renderJpeg(bitmap, w, h, q)).size;
         bitmap.close();
         done({ ms: performance.now() - start, bytes });
       })().catch((e) => done({ error: String(e) }))`,
      path,
      steps,
    )
    if (f.error) throw new Error(f.error)
    floorMs.push(f.ms)
    sizes = `PNG ${(png.length / 1e6).toFixed(1)} MB, last JPEG ${(f.bytes / 1e6).toFixed(2)} MB`
  }
  const line = (name: string, v: number[]) => `${name}: median ${median(v).toFixed(0)} ms, min ${Math.min(...v).toFixed(0)} ms, max ${Math.max(...v).toFixed(0)} ms`
  console.log(
    `robot image preparation, ${ROUNDS} rounds (${sizes})\n  ladder steps (w, h, quality): ${steps.map((s) => s.join(' ')).join(' | ')}\n  ${line('prepareRobotImages for WeCom', prepareMs)}\n  ${line('floor: one decode, a draw and an export per step', floorMs)}\n  ratio ${(median(prepareMs) / median(floorMs)).toFixed(2)} (goal <= 2)`,
  )
})
