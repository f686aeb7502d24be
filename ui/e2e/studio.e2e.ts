// The studio in the real program against the fake vendor: two pictures generated onto the wall
// (files under outputs, entries in the history), a vendor error shown with its text, and a running
// shot cancelled. A screenshot of the wall goes to build/e2e-artifacts/.
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, expect, test } from 'vitest'
import { REPO, waitFor, type Program, screenshot } from './harness'
import { clickWhenEnabled, generate, openStudio, statuses, textOf, type StudioRun } from './studio/setup'

const ARTIFACTS = join(REPO, 'build', 'e2e-artifacts')

let run: StudioRun | null = null
afterEach(async () => {
  await run?.stop()
  run = null
})

function historyEntries(p: Program): { id: string; source?: string; resultPath?: string }[] {
  try {
    return JSON.parse(readFileSync(join(p.dataDir, 'history.json'), 'utf8'))
  } catch {
    return []
  }
}

test('generates two pictures, shows a vendor error, cancels a running shot', async () => {
  run = await openStudio()
  const { program: p, vendor } = run
  const d = p.driver

  // 「+自定义」 opened with its chip at the window's foot: the whole form, 保存 included, is on screen
  // (the window is 820 px tall), and the name field has the keyboard.
  await d.executeScript('[...document.querySelectorAll(".studio-chip.is-add")].find((b) => b.textContent.includes("自定义")).scrollIntoView({ block: "end" })')
  await clickWhenEnabled(d, '+ 自定义')
  const form = await waitFor('the style form', 10_000, async () =>
    d.executeScript<{ bottom: number; top: number; height: number; hit: boolean; focused: string } | null>(`
      const save = [...document.querySelectorAll('.studio-popover-panel button')].find((b) => b.textContent.trim() === '保存')
      if (!save) return null
      const r = save.getBoundingClientRect()
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
      return { top: r.top, bottom: r.bottom, height: innerHeight, hit: !!hit && save.contains(hit), focused: document.activeElement?.getAttribute('placeholder') ?? '' }`),
  )
  expect(form.top).toBeGreaterThanOrEqual(0)
  expect(form.bottom).toBeLessThanOrEqual(form.height)
  expect(form.hit).toBe(true)
  expect(form.focused).toBe('必填，最多 12 字')
  await d.executeScript('document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))')

  // Two pictures.
  await generate(d, '一只在窗台上晒太阳的橘猫', 2)
  await waitFor('two pictures on the wall', 60_000, async () => {
    const s = await statuses(d)
    return s.length === 2 && s.every((x) => x === 'succeeded') ? true : null
  })
  await waitFor('the pictures to be shown', 20_000, async () =>
    (await d.executeScript<boolean>(
      'const imgs = [...document.querySelectorAll(".studio-card-image")]; return imgs.length === 2 && imgs.every((i) => i.complete && i.naturalWidth > 0)',
    ))
      ? true
      : null,
  )
  const outputs = readdirSync(join(p.dataDir, 'outputs'))
  expect(outputs).toHaveLength(2)
  for (const name of outputs) expect(name).toMatch(/^gen-\d+-\d+\.png$/)
  await waitFor('two history entries', 10_000, async () => (historyEntries(p).length === 2 ? true : null))
  const entries = historyEntries(p)
  expect(entries.every((e) => e.source === 'studio' && e.id.startsWith('shot-'))).toBe(true)
  expect(entries.map((e) => e.resultPath!.split('/').pop()).sort()).toEqual([...outputs].sort())
  const requests = (await vendor.requests()).filter((r) => r.target === '/v1/images/generations')
  expect(requests).toHaveLength(2)
  expect(JSON.parse(requests[0]!.body)).toMatchObject({ model: 'gpt-image-2', prompt: '一只在窗台上晒太阳的橘猫', n: 1 })

  mkdirSync(ARTIFACTS, { recursive: true })
  await d.executeScript('document.querySelector(".studio-wall").scrollIntoView({ block: "start" })')
  await screenshot(d, 'studio-results.png')

  // "复用" from the wall brings the page back to the top with the prompt focused.
  await clickWhenEnabled(d, '复用', "//article[contains(@class,'studio-card')][1]")
  await waitFor('the page at the top with the prompt focused', 10_000, async () =>
    (await d.executeScript<boolean>(
      `return document.querySelector('[data-workbench="studio"]').scrollTop === 0 &&
         document.activeElement?.getAttribute('aria-label') === '提示词'`,
    ))
      ? true
      : null,
  )

  // A vendor error reaches the card with the vendor's own text.
  await vendor.next({
    path: '/v1/images/generations',
    status: 400,
    body: JSON.stringify({ error: { message: 'Your request was rejected by the safety system', type: 'invalid_request_error' } }),
  })
  await generate(d, '被拒绝的提示词', 1)
  await waitFor('the failed card', 30_000, async () => ((await statuses(d))[0] === 'failed' ? true : null))
  expect(await textOf(d, '.studio-card[data-status="failed"] .studio-card-error')).toBe('Your request was rejected by the safety system')

  // A shot whose answer never comes is cancelled from its card.
  await vendor.next({ path: '/v1/images/generations', sse: [], stall: true })
  await generate(d, '永远等不到的图', 1)
  await waitFor('the running card', 30_000, async () => ((await statuses(d))[0] === 'running' ? true : null))
  await clickWhenEnabled(d, '取消', "//article[contains(@class,'studio-card')][1]//div[contains(@class,'studio-card-placeholder')]")
  await waitFor('the cancelled card', 20_000, async () => ((await statuses(d))[0] === 'cancelled' ? true : null))
  expect(await textOf(d, '.studio-card .studio-card-badge')).toBe('已取消')
  expect(readdirSync(join(p.dataDir, 'outputs'))).toHaveLength(2)
  expect(historyEntries(p)).toHaveLength(2)

  // The wall is stored: the next start shows the same four cards.
  await waitFor('studio.json', 10_000, async () => {
    const stored = JSON.parse(readFileSync(join(p.dataDir, 'studio.json'), 'utf8')) as { shots: { status: string }[] }
    return stored.shots.map((s) => s.status).join() === 'cancelled,failed,succeeded,succeeded' ? true : null
  })
})
