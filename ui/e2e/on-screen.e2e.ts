// Keys and clicks act where the user is, sent as a user sends them: through the test's X server
// (xdotool), so that they reach the page the way a keyboard's and a mouse's do. The canvas hears no
// key while another tab of the generate page is shown; the chat thread, clicked in and scrolled
// with PageUp, stays where the key took it; a click over the sidebar through a dialog's backdrop
// goes to the page it names.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, expect, test } from 'vitest'
import { By, until, type WebDriver } from 'selenium-webdriver'
import { clickFree, graphNode, graphsDocument, openGenerate, startProgram, waitFor, waitForFrame, writeAcceptedAgreement, type Program } from './harness'
import { startKeyringOnBus } from './ai/keyring'
import { centreOf, click, programWindow, xdotool } from './realInput'

let program: Program | null = null
afterEach(async () => {
  await program?.stop()
  program = null
})

const { document: GRAPHS } = graphsDocument('g-keys', '别删我', [
  graphNode('a', 'input.text', 0, { value: '一只猫', multiline: false }),
  graphNode('b', 'input.text', 320, { value: '一只狗', multiline: false }),
  graphNode('c', 'input.text', 640, { value: '一只鸟', multiline: false }),
], [])

function writeDocs(dataDir: string, docs: Record<string, unknown>): void {
  writeAcceptedAgreement(dataDir)
  for (const [name, value] of Object.entries(docs)) {
    const file = join(dataDir, name)
    mkdirSync(join(file, '..'), { recursive: true })
    writeFileSync(file, JSON.stringify(value))
  }
}

const ACCOUNT = { version: 1, nickname: '', email: 'keys@example.cn', emailVerifiedAt: 1_700_000_000_000 }

async function start(docs: Record<string, unknown>): Promise<{ p: Program; window: string }> {
  // The keyring starts unlocked: a locked one shows its unlock prompt, which takes the X server's
  // keys and pointer for itself.
  program = await startProgram({
    beforeLaunch: async (env, dataDir, launch) => {
      writeDocs(dataDir, { 'account.json': ACCOUNT, ...docs })
      await startKeyringOnBus(env, launch.root, launch.wrap)
    },
  })
  const p = program
  await waitForFrame(p.driver)
  const window = await waitFor('the program window on the display', 10_000, async () => programWindow(p))
  return { p, window }
}

/** Keys pressed and let go one after another, as xdotool names them ("ctrl+a", "Delete", "Prior"). */
function keys(...names: string[]): void {
  xdotool(['key', '--delay', '50', ...names])
}

function storedNodes(p: Program): string[] {
  const file = join(p.dataDir, 'graphs.json')
  if (!existsSync(file)) return []
  const doc = JSON.parse(readFileSync(file, 'utf8')) as { graphs: { id: string; nodes: { id: string }[] }[] }
  return doc.graphs.find((g) => g.id === 'g-keys')?.nodes.map((n) => n.id) ?? []
}

async function shownNodes(d: WebDriver): Promise<number> {
  return d.executeScript<number>('return document.querySelectorAll(".canvas-workbench .vue-flow__node").length')
}

async function chooseTab(d: WebDriver, mode: 'studio' | 'grid' | 'canvas'): Promise<void> {
  await clickFree(d, () => d.findElement(By.css(`[role="tab"][data-mode="${mode}"]`)))
  await d.wait(until.elementIsVisible(d.findElement(By.css(`.generate-slot[data-slot="${mode}"]`))), 10_000)
}

test('with another tab of 生图 shown, Ctrl+A and Delete leave the canvas as it is; back on 画布流 they act', async () => {
  const { p, window } = await start({
    'graphs.json': GRAPHS,
    'appearance.json': { generateMode: 'canvas', canvasPanels: { library: true, inspector: true, minimap: false, sideTab: 'nodes', inspectorMode: 'dock' } },
  })
  const d = p.driver
  await openGenerate(d, 'canvas')
  await waitFor('the three nodes', 20_000, async () => ((await shownNodes(d)) === 3 ? true : null))

  for (const tab of ['studio', 'grid'] as const) {
    await chooseTab(d, tab)
    // A click on empty space of the page, beside the tabs, then the keys that emptied the canvas.
    const head = await d.findElement(By.css('.generate-head')).getRect()
    click(centreOf(window, { x: head.x + head.width - 60, y: head.y, width: 20, height: head.height }))
    keys('ctrl+a', 'Delete', 'ctrl+a', 'BackSpace')
  }

  // Back on the canvas: every node is there, and so in the stored document once the tab is left.
  await chooseTab(d, 'canvas')
  expect(await shownNodes(d)).toBe(3)
  await chooseTab(d, 'studio')
  await waitFor('the stored canvas', 10_000, async () => (storedNodes(p).length > 0 ? true : null))
  expect(storedNodes(p)).toEqual(['a', 'b', 'c'])

  // On screen again, the same keys act on it.
  await chooseTab(d, 'canvas')
  const pane = await d.findElement(By.css('.canvas-workbench .vue-flow__pane')).getRect()
  click(centreOf(window, { x: pane.x + pane.width / 2, y: pane.y + pane.height - 60, width: 0, height: 0 }))
  keys('ctrl+a')
  await waitFor('all three selected', 10_000, async () =>
    (await d.executeScript<string>('return document.querySelector("[data-graph-inspector]")?.textContent ?? ""')).includes('已选 3 个节点')
      ? true
      : null,
  )
  keys('Delete')
  await waitFor('the canvas emptied by its own keys', 10_000, async () => ((await shownNodes(d)) === 0 ? true : null))
})

// A chat long enough to scroll many screens.
const CHAT_ID = 'chat-long'
const MESSAGES = Array.from({ length: 30 }, (_, i) => ({
  id: `m${i}`,
  role: i % 2 === 0 ? 'user' : 'assistant',
  model: 'gpt-5.5',
  createdAt: 1_700_000_000_000 + i * 1000,
  finishedAt: 1_700_000_000_500 + i * 1000,
  status: 'done',
  parts: [{ type: 'text', text: `第 ${i + 1} 条：${'这一段写得很长，好让对话长过整个窗口。'.repeat(6)}` }],
}))

test('after a click on a message\'s text, PageUp scrolls the chat up and the view stays there', async () => {
  const { p, window } = await start({
    'models.prefs.json': { version: 2, models: [{ id: 'gpt-5.5', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat', chat: true }] },
    'chats/index.json': {
      version: 1,
      currentId: CHAT_ID,
      items: [{ id: CHAT_ID, title: '长对话', model: 'gpt-5.5', pinned: false, createdAt: 1_700_000_000_000, updatedAt: 1_700_000_030_000, messageCount: MESSAGES.length }],
    },
    [`chats/${CHAT_ID}.json`]: { version: 1, id: CHAT_ID, messages: MESSAGES, contextBreaks: [] },
  })
  const d = p.driver
  await clickFree(d, () => d.findElement(By.css('button[aria-label="对话"]')))
  const below = () => d.executeScript<number>('const t = document.querySelector(".chat-thread"); return t.scrollHeight - t.scrollTop - t.clientHeight')
  await waitFor('the chat at its end', 20_000, async () =>
    (await d.executeScript<number>('return document.querySelectorAll(".chat-msg").length')) === MESSAGES.length && (await below()) <= 2 ? true : null,
  )

  // A click on the text of the last answer (no field takes the focus), then PageUp.
  const answers = await d.findElements(By.css('.chat-msg[data-role="assistant"] .chat-answer'))
  click(centreOf(window, await answers.at(-1)!.getRect()))
  keys('Prior')
  await waitFor('the button back to the latest', 10_000, async () => ((await d.findElements(By.css('.chat-latest'))).length > 0 ? true : null))
  const away = await below()
  expect(away).toBeGreaterThan(48)
  // Home takes it to the top, where it stays.
  keys('Home')
  await waitFor('the top of the chat', 10_000, async () =>
    (await d.executeScript<number>('return document.querySelector(".chat-thread").scrollTop')) === 0 ? true : null,
  )
  expect(await below()).toBeGreaterThan(away)
})

test('with the library\'s 改名 dialog open, one click on a sidebar item goes to that page', async () => {
  const { p, window } = await start({})
  const d = p.driver
  const root = join(p.root, 'library')
  mkdirSync(root, { recursive: true })
  writeFileSync(join(root, '草稿.txt'), '留着')
  const set = await p.ipc('library_set_root', { path: root })
  expect(set.status, set.body).toBe(200)
  await clickFree(d, () => d.findElement(By.css('nav.sidebar button[aria-label="素材"]')))
  const entry = await d.wait(until.elementLocated(By.css('.library-item[data-relative="草稿.txt"]')), 20_000)
  await d.executeScript('arguments[0].dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 200, clientY: 200 }))', entry)
  await clickFree(d, () => d.findElement(By.xpath("//button[@role='menuitem'][normalize-space()='改名']")))
  await d.wait(until.elementLocated(By.css('[role="dialog"][aria-label="改名"]')), 10_000)

  // The dialog's backdrop lies over the sidebar: the click lands there, over 对话.
  const item = await d.findElement(By.css('nav.sidebar button[aria-label="对话"]'))
  click(centreOf(window, await item.getRect()))
  await d.wait(until.elementLocated(By.css('[data-page="chat"]')), 10_000)
  expect(await d.findElements(By.css('[role="dialog"][aria-label="改名"]'))).toHaveLength(0)
})
