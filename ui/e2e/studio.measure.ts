// Measurement (not an assertion): the time from a click on "生成" to the first picture shown on the
// wall, against the fake vendor's own answer time for the same request, measured from outside.
import { afterEach, test } from 'vitest'
import { VENDOR_KEY } from './ai/fakeVendor'
import { compose, openStudio, type StudioRun } from './studio/setup'

let run: StudioRun | null = null
afterEach(async () => {
  await run?.stop()
  run = null
})

const ROUNDS = 8

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor(sorted.length / 2)]!
}

test('measure the studio from "生成" to the first picture', async () => {
  run = await openStudio()
  const { program: p, vendor } = run
  const d = p.driver

  const vendorMs: number[] = []
  for (let i = 0; i < ROUNDS; i++) {
    const start = performance.now()
    const r = await fetch(`${vendor.baseUrl}/images/generations`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${VENDOR_KEY}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ model: 'gpt-image-2', prompt: '猫', n: 1, size: '2048x2048', background: 'opaque', moderation: 'low' }),
    })
    await r.arrayBuffer()
    vendorMs.push(performance.now() - start)
  }

  const studioMs: number[] = []
  for (let i = 0; i < ROUNDS; i++) {
    await compose(d, `第 ${i + 1} 张`, 1)
    const ms = await d.executeAsyncScript<number>(
      `const done = arguments[0];
       const before = document.querySelectorAll('.studio-card').length;
       const start = performance.now();
       document.querySelector('.studio-generate').click();
       const look = () => {
         const cards = document.querySelectorAll('.studio-card');
         const img = cards.length > before ? cards[0].querySelector('.studio-card-image') : null;
         if (img && img.complete && img.naturalWidth > 0) done(performance.now() - start);
         else requestAnimationFrame(look);
       };
       look();`,
    )
    studioMs.push(ms)
  }
  const line = (name: string, v: number[]) => `${name}: median ${median(v).toFixed(1)} ms, min ${Math.min(...v).toFixed(1)} ms, max ${Math.max(...v).toFixed(1)} ms`
  console.log(`studio, ${ROUNDS} rounds\n  ${line('vendor answer (from outside)', vendorMs)}\n  ${line('"生成" to first picture shown', studioMs)}`)
})
