// Sending files between devices on the nearby page of the real program: two instances, each in its
// own namespace of the network rig on one bridge, find each other and exchange files with accept
// and decline; a LocalSend peer in Python asks for a PIN and sends a file back. Screenshots of the
// page, the offer dialog, the PIN dialog and the recent list go to build/e2e-artifacts/.
import { spawn, type ChildProcess } from 'node:child_process'
import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { By, type WebDriver } from 'selenium-webdriver'
import { afterAll, expect, test } from 'vitest'
import {
  LAN_RIG,
  clickFree,
  REPO,
  lanFingerprint as fingerprintOf,
  rigDown,
  rigUp,
  screenshot,
  startProgram,
  sleep,
  waitFor,
  waitForFrame,
  writeAcceptedAgreement,
  type Program,
} from './harness'
import { startKeyringOnBus } from './ai/keyring'

const IP = (host: number) => `192.168.77.${host}`
const rig = rigUp(3)
const programs: Program[] = []
/** The instance in host namespace 1, which the second test goes on with. */
let first: Program | null = null
let peer: ChildProcess | null = null
afterAll(async () => {
  peer?.kill()
  await Promise.allSettled(programs.map((p) => p.stop()))
  rigDown(rig)
})

const files = mkdtempSync(join(tmpdir(), 'lan-transfer-'))

/** An instance in host namespace `host` that has accepted the agreement, so the frame starts the LAN. */
async function start(host: number, answer: string[]): Promise<Program> {
  const p = await startProgram({
    netns: { rig: rig!, host },
    env: { QUILLOMER_TEST_DIALOG_ANSWER: JSON.stringify(answer) },
    beforeLaunch: async (env, dataDir, launch) => {
      writeAcceptedAgreement(dataDir)
      await startKeyringOnBus(env, launch.root, launch.wrap)
    },
  })
  programs.push(p)
  await waitForFrame(p.driver)
  await p.driver.findElement(By.css('nav.sidebar button[aria-label="邻座"]')).click()
  return p
}

async function clickText(d: WebDriver, scope: string, text: string): Promise<void> {
  const found = await waitFor(`"${text}" in ${scope}`, 20_000, async () => {
    for (const el of await d.findElements(By.css(`${scope} button`))) {
      if ((await el.getText()).trim() === text && (await el.isDisplayed())) return el
    }
    return null
  })
  await clickFree(d, found)
}

async function textOf(d: WebDriver, css: string): Promise<string> {
  return d.executeScript<string>(`return Array.from(document.querySelectorAll(${JSON.stringify(css)})).map((e) => e.textContent).join('\\n')`)
}

async function waitText(d: WebDriver, css: string, text: string, timeoutMs = 30_000): Promise<void> {
  try {
    await waitFor(`"${text}" in ${css}`, timeoutMs, async () => ((await textOf(d, css)).includes(text) ? true : null))
  } catch (error) {
    // What the window showed instead, for the log of a failed run.
    console.log(await d.executeScript<string>('return document.body.innerText'))
    throw error
  }
}

/** No transfer dialog in the way of the page. */
async function dialogsGone(d: WebDriver): Promise<void> {
  await waitFor('the transfer dialogs to close', 30_000, async () =>
    (await d.findElements(By.css('.lan-incoming, .lan-outgoing, .lan-pin'))).length === 0 ? true : null,
  )
}

/** Opens the menu of a peer on the radar and picks "发文件". */
async function sendTo(d: WebDriver, peerId: string): Promise<void> {
  const scope = `[data-peer-id="${peerId}"]`
  await dialogsGone(d)
  // Two instances that start at the same moment may each announce before the other listens: the
  // page's 刷新 looks again, as a user would.
  let lastRefresh = Date.now()
  await waitFor(`peer ${peerId.slice(0, 8)} on the radar`, 60_000, async () => {
    if ((await d.findElements(By.css(scope))).length) return true
    if (Date.now() - lastRefresh > 5_000) {
      lastRefresh = Date.now()
      await d.findElement(By.css('.nearby-refresh')).click()
    }
    return null
  })
  await d.findElement(By.css(`${scope} .lan-radar-peer-button`)).click()
  // The menu, placed at the middle of a peer no wider than its avatar, keeps each item on one line.
  await waitFor('the peer menu', 10_000, async () => ((await d.findElements(By.css(`${scope} .lan-peer-menu-item`))).length === 2 ? true : null))
  expect(await linesOf(d, `${scope} .lan-peer-menu-item`)).toEqual({ 发文件: 1, 最近: 1 })
  await clickText(d, scope, '发文件')
}

/** How many lines the text of each element matching `css` takes, by its text. */
async function linesOf(d: WebDriver, css: string): Promise<Record<string, number>> {
  return d.executeScript<Record<string, number>>(
    `const out = {}
     for (const el of document.querySelectorAll(arguments[0])) {
       const range = document.createRange()
       range.selectNodeContents(el)
       const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)))
       out[el.textContent.trim()] = tops.size
     }
     return out`,
    css,
  )
}

function inboxFile(p: Program, name: string): Buffer | null {
  const dir = join(p.dataDir, 'lan-inbox')
  if (!existsSync(dir) || !readdirSync(dir).includes(name)) return null
  return readFileSync(join(dir, name))
}

test.skipIf(rig === null)('two instances find each other and send files with accept and decline', async () => {
  const toB = join(files, '报告.bin')
  writeFileSync(toB, Buffer.from(Array.from({ length: 300_000 }, (_, i) => (i * 7 + 3) % 256)))
  // A name of 180 characters: the offer cuts it short and keeps the size beside it ("12 B") on one line.
  const longName = `${'quarterly-report-draft-'.repeat(8).slice(0, 176)}.txt`
  const toA = join(files, longName)
  writeFileSync(toA, '收不收？')
  // A retry starts afresh: the instances of a failed attempt still hold the port in their namespaces.
  await Promise.allSettled(programs.splice(0).map((p) => p.stop()))
  const [a, b] = await Promise.all([start(1, [toB]), start(2, [toA])])
  first = a
  const [idA, idB] = await Promise.all([fingerprintOf(a), fingerprintOf(b)])

  // A sends to B; B accepts in its offer dialog; the file arrives byte for byte.
  await sendTo(a.driver, idB)
  await waitText(b.driver, '.lan-incoming', '想发给你 1 个文件')
  await screenshot(a.driver, 'nearby-page.png')
  await screenshot(b.driver, 'nearby-offer.png')
  await clickText(b.driver, '.lan-incoming', '收下')
  const got = await waitFor("the file in B's inbox", 30_000, async () => inboxFile(b, '报告.bin'))
  expect(createHash('sha256').update(got).digest('hex')).toBe(createHash('sha256').update(readFileSync(toB)).digest('hex'))
  await waitText(a.driver, '.lan-recent-row', '已完成')
  await waitText(b.driver, '.lan-recent-row', '已完成')

  // B sends to A; A declines; B learns it. (A's "已送达" closes first: it lies over an offer.)
  await dialogsGone(a.driver)
  await sendTo(b.driver, idA)
  await waitText(a.driver, '.lan-incoming', longName)
  expect(await linesOf(a.driver, '.lan-incoming .lan-offer-size')).toEqual({ '12 B': 1 })
  await screenshot(a.driver, 'nearby-offer-long-name.png')
  await clickText(a.driver, '.lan-incoming', '不收')
  await waitText(b.driver, '.lan-recent-row', '对方没有收下')
  expect(inboxFile(a, longName)).toBeNull()

  // The recent list lives in the dock, folded at the foot of the page: it is opened for the
  // picture only once nothing more is clicked on B (the open sheet covers the radar).
  await dialogsGone(b.driver)
  await b.driver.executeScript('document.querySelector(".lan-dock-peek").click()')
  await waitFor('the open dock', 10_000, async () =>
    (await b.driver.executeScript<boolean>('return !!document.querySelector(".lan-dock.is-open")')) ? true : null,
  )
  await screenshot(b.driver, 'nearby-recent.png')
})

/** The Python LocalSend peer in host namespace 3, driven by JSON lines. */
function startPeer(): { send: (cmd: object) => void; next: (event: string) => Promise<Record<string, unknown>> } {
  peer = spawn(LAN_RIG, ['exec', rig!, '3', '--', 'python3', join(REPO, 'tests/lan/peer/peer.py'), '--ip', IP(3), '--no-multicast',
    '--alias', '树莓派'], { stdio: ['pipe', 'pipe', 'ignore'] })
  const lines: Record<string, unknown>[] = []
  createInterface({ input: peer.stdout! }).on('line', (line) => lines.push(JSON.parse(line)))
  const next = (event: string) =>
    waitFor(`the peer's ${event}`, 30_000, async () => {
      const i = lines.findIndex((l) => l.event === event)
      return i >= 0 ? lines.splice(i, 1)[0] : null
    })
  return { send: (cmd) => peer!.stdin!.write(JSON.stringify(cmd) + '\n'), next }
}

test.skipIf(rig === null)('a PIN asked by a LocalSend peer is given in its dialog, and the peer\'s file is accepted', async () => {
  const a = first!
  const idA = await fingerprintOf(a)
  // A retry's peer takes the port of the failed attempt's one.
  if (peer && peer.exitCode === null && peer.signalCode === null) {
    const gone = new Promise((resolve) => peer!.once('exit', resolve))
    peer.kill()
    await gone
  }
  const p = startPeer()
  const ready = await p.next('ready')
  const peerId = String(ready.fingerprint)
  p.send({ cmd: 'script', prepare: 'pin', pin: '2468' })
  await p.next('scripted')
  // The peer makes itself known to A the LocalSend way; A's server may still be opening.
  await waitFor('A to take the registration', 20_000, async () => {
    p.send({ cmd: 'register', ip: IP(1), port: 53317, fingerprint: idA })
    const result = await p.next('register-result')
    if (result.status !== 200) console.log('register', JSON.stringify(result))
    return result.status === 200 ? true : null
  })

  // The dialog answer of A still names 报告.bin.
  await sendTo(a.driver, peerId)
  await waitText(a.driver, '.lan-pin', '树莓派 要了 PIN')
  await a.driver.findElement(By.css('.lan-pin input')).sendKeys('2468')
  await screenshot(a.driver, 'nearby-pin.png')
  await clickText(a.driver, '.lan-pin', '发送')
  const upload = await p.next('upload')
  expect(upload.sha256).toBe(createHash('sha256').update(readFileSync(join(files, '报告.bin'))).digest('hex'))
  await dialogsGone(a.driver)

  p.send({ cmd: 'send', ip: IP(1), port: 53317, fingerprint: idA, files: [{ name: '来自树莓派.txt', text: '你好，邻座' }] })
  await waitText(a.driver, '.lan-incoming', '来自树莓派.txt')
  await clickText(a.driver, '.lan-incoming', '收下')
  await p.next('sent')
  const got = await waitFor('the peer\'s file in A\'s inbox', 30_000, async () => inboxFile(a, '来自树莓派.txt'))
  expect(got.toString('utf8')).toBe('你好，邻座')
})
