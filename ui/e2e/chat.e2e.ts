// The chat page in the real program against the fake vendor: an answer with reasoning, Markdown
// and a call of a grid row that the user confirms; stopping a stalled answer; and a chat that
// was cut by the end of the program, found again after a restart.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, expect, test } from 'vitest'
import { By, Key, until, type WebDriver } from 'selenium-webdriver'
import { REPO, clickFree, startProgram, waitFor, waitForFrame, type Program } from './harness'
import { openStudio, clickWhenEnabled, gridCell, type StudioRun } from './studio/setup'

const ARTIFACTS = join(REPO, 'build', 'e2e-artifacts')
const CHAT_MODEL = { id: 'gpt-5.5', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat', chat: true, thinking: true }

let run: StudioRun | null = null
let restarted: Program | null = null

afterEach(async () => {
  await restarted?.stop()
  restarted = null
  await run?.stop()
  run = null
})

const cell = gridCell

const TASKS = {
  version: 3,
  groups: [{ id: 'group-1', name: '电商', shared: false, collapsed: false }],
  rows: [
    {
      id: 'row-1', name: '猫图', groupId: 'group-1', shared: false, imageHistory: [],
      cells: [
        cell(1, 'text-input-single', { moduleType: 'input', moduleName: '单条文本' }),
        cell(2, 'ai-image-generation', { moduleType: 'ai', moduleName: '生成图片', vendor: 'gpt', model: 'gpt-image-2', inputSources: [1] }),
        cell(3, 'output-image', { moduleType: 'output', moduleName: '输出图片' }),
      ],
    },
  ],
}

const PNG_1x1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=='

const chunk = (delta: unknown) => `data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', choices: [{ index: 0, delta }] })}\n\n`

async function openChatPage(d: WebDriver): Promise<void> {
  await waitForFrame(d)
  await clickFree(d, () => d.findElement(By.css('button[aria-label="对话"]')))
  await d.wait(until.elementLocated(By.css('[data-page="chat"] textarea.chat-input')), 20_000)
}

async function type(d: WebDriver, text: string): Promise<void> {
  const field = await d.findElement(By.css('textarea.chat-input'))
  await d.wait(until.elementIsEnabled(field), 20_000)
  await field.sendKeys(text, Key.ENTER)
}

function textOf(d: WebDriver, selector: string): Promise<string> {
  return d.executeScript<string>('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent).join("\\n")', selector)
}

function chatFile(dataDir: string): { id: string; messages: Record<string, any>[] } {
  const index = JSON.parse(readFileSync(join(dataDir, 'chats', 'index.json'), 'utf8')) as { items: { id: string }[] }
  return JSON.parse(readFileSync(join(dataDir, 'chats', `${index.items[0]!.id}.json`), 'utf8'))
}

test('tools "询问": reasoning, Markdown and a call stream in; "运行" runs the row; the closing answer follows', async () => {
  run = await openStudio({ extraModels: [CHAT_MODEL], dataFiles: { 'tasks.json': TASKS } })
  const { program, vendor } = run
  const d = program.driver
  await vendor.next({
    path: '/v1/chat/completions',
    sse: [
      chunk({ reasoning_content: '用户想要一张猫图，' }),
      chunk({ reasoning_content: '先调用任务行。' }),
      chunk({ content: '好的，先用 **猫图** 这一行出图。\n\n' }),
      chunk({ content: '```js\nconst cat = "橘猫"\n```\n' }),
      chunk({ tool_calls: [{ index: 0, id: 'call_cat', type: 'function', function: { name: 'task_1', arguments: '{"cell-1":"一只橘猫"}' } }] }),
      'data: [DONE]\n\n',
    ],
  })
  await vendor.next({ path: '/v1/chat/completions', sse: [chunk({ content: '图已经画好了。' }), 'data: [DONE]\n\n'] })
  await openChatPage(d)
  await type(d, '用猫图画一只橘猫')

  await waitFor('the card waiting for confirmation', 30_000, async () =>
    (await textOf(d, '.invoke-status')).includes('待确认') ? true : null,
  )
  expect(await textOf(d, '.chat-reasoning-head')).toMatch(/已思考 \d+ 秒/)
  await waitFor('the Markdown of the answer', 10_000, async () =>
    (await d.executeScript<boolean>('return !!document.querySelector(".chat-answer strong")')) ? true : null,
  )
  await waitFor('the highlighted code block', 10_000, async () =>
    (await d.executeScript<boolean>('return !!document.querySelector(".chat-answer .chat-code .chat-code-copy")')) ? true : null,
  )
  await clickWhenEnabled(d, '运行', "//div[contains(@class,'invoke-card')]")
  await waitFor('the closing answer', 60_000, async () =>
    (await textOf(d, '.chat-msg[data-role="assistant"] .chat-answer')).includes('图已经画好了。') ? true : null,
  )
  await waitFor('the result image', 20_000, async () =>
    (await d.executeScript<number>('return document.querySelectorAll(".invoke-images img").length')) === 1 ? true : null,
  )
  mkdirSync(ARTIFACTS, { recursive: true })
  const shot = await d.takeScreenshot()
  writeFileSync(join(ARTIFACTS, 'chat-answer.png'), Buffer.from(shot, 'base64'))

  const chat = chatFile(program.dataDir)
  const [, first, second] = chat.messages
  expect(first).toMatchObject({ status: 'done', toolCalls: [{ id: 'call_cat' }] })
  const call = first!.parts.find((p: { type: string }) => p.type === 'invoke').invoke
  expect(call).toMatchObject({ status: 'done', origin: 'model' })
  expect(existsSync(call.result.images[0].path)).toBe(true)
  expect(second).toMatchObject({ status: 'done', parts: [{ type: 'text', text: '图已经画好了。' }] })
  const requests = (await vendor.requests()).filter((r) => r.target === '/v1/chat/completions')
  expect(JSON.parse(requests[0]!.body).tools.map((t: { function: { name: string } }) => t.function.name)).toEqual(['task_1'])
})

test('Esc stops a stalled answer; an answer cut by the end of the program reads "已停止" after a restart', async () => {
  run = await openStudio({ extraModels: [CHAT_MODEL] })
  const { program, vendor } = run
  const d = program.driver
  await openChatPage(d)

  // Esc while the stream stalls.
  await vendor.next({ path: '/v1/chat/completions', sse: [chunk({ content: '第一段回答' })], stall: true })
  await type(d, '第一句')
  await waitFor('the first text', 20_000, async () => ((await textOf(d, '.chat-answer')).includes('第一段回答') ? true : null))
  await d.findElement(By.css('textarea.chat-input')).sendKeys(Key.ESCAPE)
  await waitFor('"已停止"', 20_000, async () => ((await textOf(d, '.chat-stopped')).includes('已停止') ? true : null))
  expect(await d.findElement(By.css('textarea.chat-input')).getAttribute('placeholder')).toBe('问点什么，输入 / 调用任务行和画布')
  await waitFor('the stopped answer on disk', 10_000, async () =>
    chatFile(program.dataDir).messages[1]?.status === 'stopped' ? true : null,
  )

  // A finished turn, then an answer that stalls until the program ends.
  await vendor.next({ path: '/v1/chat/completions', sse: [chunk({ content: '完整的回答。' }), 'data: [DONE]\n\n'] })
  await type(d, '第二句')
  await waitFor('the finished answer', 20_000, async () => ((await textOf(d, '.chat-answer')).includes('完整的回答。') ? true : null))
  await vendor.next({ path: '/v1/chat/completions', sse: [chunk({ content: '说到一半' })], stall: true })
  await type(d, '第三句')
  await waitFor('the scheduled save of the cut answer', 20_000, async () => {
    const last = chatFile(program.dataDir).messages.at(-1)
    return last?.status === 'streaming' && last.parts[0]?.text === '说到一半' ? true : null
  })
  const carried: Record<string, unknown> = {}
  for (const name of ['agreement.json', 'appearance.json', 'models.prefs.json', 'chats/index.json']) {
    if (existsSync(join(program.dataDir, name))) carried[name] = JSON.parse(readFileSync(join(program.dataDir, name), 'utf8'))
  }
  const chat = chatFile(program.dataDir)
  carried[`chats/${chat.id}.json`] = chat
  await run.stop()
  run = null

  restarted = await startProgram()
  for (const [fileName, value] of Object.entries(carried)) {
    const answer = await restarted.ipc('write_data_json', { fileName, value })
    expect(answer.status, answer.body).toBe(200)
  }
  const r = restarted.driver
  await r.navigate().refresh()
  await openChatPage(r)
  await waitFor('the chat in the list', 20_000, async () => ((await textOf(r, '.chat-item-title')).includes('第一句') ? true : null))
  await waitFor('the thread', 20_000, async () => ((await textOf(r, '.chat-answer')).includes('说到一半') ? true : null))
  expect(await textOf(r, '.chat-answer')).toContain('完整的回答。')
  expect(await r.executeScript<number>('return document.querySelectorAll(".chat-stopped").length')).toBe(2)
  const repaired = chatFile(restarted.dataDir).messages.at(-1)
  expect(repaired).toMatchObject({ status: 'stopped', error: '已停止', parts: [{ type: 'text', text: '说到一半' }] })
})

/** How far the thread's view lies above its end, and whether "回到最新" shows. */
function threadState(d: WebDriver): Promise<{ below: number; latest: boolean; tall: boolean }> {
  return d.executeScript(`
    const el = document.querySelector('[data-page="chat"] .chat-thread')
    return { below: el.scrollHeight - el.scrollTop - el.clientHeight, latest: !!el.querySelector('.chat-latest'),
             tall: el.scrollHeight > 2 * el.clientHeight }`)
}

test('the thread follows an answer to the end after a message of several lines and after one with a picture', async () => {
  run = await openStudio({ extraModels: [{ ...CHAT_MODEL, vision: true }] })
  const { program, vendor } = run
  const d = program.driver
  await openChatPage(d)
  // A long answer, revealed piece by piece while its stream stays open.
  const paragraphs = (end: string) => [...Array.from({ length: 40 }, (_, i) => `第 ${i + 1} 段：这一段写得很长，好让回答一行一行地长出来，长过整个窗口。`), end].join('\n\n')

  const field = await d.findElement(By.css('textarea.chat-input'))
  await vendor.next({ path: '/v1/chat/completions', sse: [chunk({ content: paragraphs('第一个回答到此为止') })], stall: true })
  await field.sendKeys('第一行', Key.chord(Key.SHIFT, Key.ENTER), '第二行', Key.chord(Key.SHIFT, Key.ENTER), '第三行',
    Key.chord(Key.SHIFT, Key.ENTER), '第四行', Key.chord(Key.SHIFT, Key.ENTER), '第五行', Key.ENTER)
  await waitFor('the whole first answer', 60_000, async () => ((await textOf(d, '.chat-answer')).includes('第一个回答到此为止') ? true : null))
  expect(await threadState(d)).toMatchObject({ latest: false, tall: true })
  expect((await threadState(d)).below).toBeLessThanOrEqual(48)
  await d.findElement(By.css('textarea.chat-input')).sendKeys(Key.ESCAPE)
  await waitFor('"已停止"', 20_000, async () => ((await textOf(d, '.chat-stopped')).includes('已停止') ? true : null))

  // A picture dropped on the composer, sent with a line of text.
  const picture = join(program.dataDir, 'drop-me.png')
  writeFileSync(picture, Buffer.from(PNG_1x1, 'base64'))
  await d.executeScript(`
    const dt = new DataTransfer()
    dt.setData('application/x-quillomer-media', JSON.stringify({ source: 'library', kind: 'image', name: 'drop-me.png', path: arguments[1] }))
    arguments[0].dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }))`,
  await d.findElement(By.css('textarea.chat-input')), picture)
  await waitFor('the attached picture', 20_000, async () =>
    (await d.executeScript<number>('return document.querySelectorAll(".chat-attachments img").length')) === 1 ? true : null,
  )
  await vendor.next({ path: '/v1/chat/completions', sse: [chunk({ content: paragraphs('第二个回答到此为止') })], stall: true })
  await d.findElement(By.css('textarea.chat-input')).sendKeys('看看这张图', Key.ENTER)
  await waitFor('the whole second answer', 60_000, async () => ((await textOf(d, '.chat-answer')).includes('第二个回答到此为止') ? true : null))
  expect(await d.executeScript<number>('return document.querySelectorAll(".chat-user-images img").length')).toBe(1)
  expect(await threadState(d)).toMatchObject({ latest: false })
  expect((await threadState(d)).below).toBeLessThanOrEqual(48)
})
