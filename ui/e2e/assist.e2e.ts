// "AI 帮写" in the real program: the studio's prompt rewritten by the text-assist model through the
// relay entered on the account page (the fake vendor on 127.0.0.1), cleaned of the model's chatter
// and applied to the prompt field, from where the studio stores it.
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { By } from 'selenium-webdriver'
import { afterEach, expect, test } from 'vitest'
import { waitFor } from './harness'
import { VENDOR_KEY } from './ai/fakeVendor'
import { clickWhenEnabled, openStudio, type StudioRun } from './studio/setup'

const DRAFT = '窗台上的猫'
const REWRITTEN = '一只橘猫趴在洒满阳光的窗台上，柔和逆光，浅景深'

let run: StudioRun | null = null
afterEach(async () => {
  await run?.stop()
  run = null
})

test('rewrites the studio prompt through the relay and applies it', async () => {
  // The default text-assist model, as an import from the relay leaves it in "我的模型".
  run = await openStudio({
    extraModels: [{ id: 'deepseek-v4.1-flash', vendor: 'deepseek', mode: 'text', providerKind: 'openai-chat', chat: true }],
  })
  const { program: p, vendor } = run
  const d = p.driver
  await vendor.next({
    path: '/v1/chat/completions',
    body: JSON.stringify({
      id: 'chatcmpl-assist',
      object: 'chat.completion',
      choices: [{ index: 0, message: { role: 'assistant', content: `好的，以下是优化后的提示词：\n${REWRITTEN}` }, finish_reason: 'stop' }],
    }),
  })

  const field = await d.findElement(By.css('textarea[aria-label="提示词"]'))
  await field.sendKeys(DRAFT)
  await clickWhenEnabled(d, 'AI 帮写')
  // The panel folds open; its text counts once it is shown.
  await waitFor('the rewritten prompt in the panel', 30_000, async () => {
    const shown = await d.findElements(By.css('.prompt-assist-result'))
    return shown.length > 0 && (await shown[0]!.getText()) === REWRITTEN ? true : null
  })
  await clickWhenEnabled(d, '应用', "//div[contains(@class,'prompt-assist-panel')]")
  await waitFor('the rewritten prompt in the field', 10_000, async () =>
    (await field.getAttribute('value')) === REWRITTEN ? true : null,
  )

  // One chat call with the stored key, the default model and the draft in the user message.
  const calls = (await vendor.requests()).filter((r) => r.target === '/v1/chat/completions')
  expect(calls).toHaveLength(1)
  expect(calls[0]!.authorization).toBe(`Bearer ${VENDOR_KEY}`)
  const body = JSON.parse(calls[0]!.body) as { model: string; messages: { role: string; content: string }[] }
  expect(body.model).toBe('deepseek-v4.1-flash')
  expect(body.messages.map((m) => m.role)).toEqual(['system', 'user'])
  expect(body.messages[1]!.content).toContain(`<<<\n${DRAFT}\n>>>`)

  await waitFor('the applied prompt in studio.json', 10_000, async () => {
    const stored = JSON.parse(readFileSync(join(p.dataDir, 'studio.json'), 'utf8')) as { prompt?: string }
    return stored.prompt === REWRITTEN ? true : null
  })
})
