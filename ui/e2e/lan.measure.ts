// Measurement (figures, not assertions): how light the page stays while the real program moves
// LAN transfers, with the program on its nearby page in host 1 of a two-host rig and the headless
// LAN node in host 2 accepting every offer at once:
//   1. one 1 GiB file from the node to the program (taken with the page's 收下, clicked in the
//      page as the offer shows), and
//   2. one 1 GiB file from the program to the node;
//   3. 5,000 files of 4 KiB from the program to the node, as sends of 10 files from the page;
//   4. the same files from the node to the program, offers of 10 files taken on the page likewise.
// For each: the wall time, the rate, and the CPU time of the web process (the page: script, layout
// and painting, here under Xvfb's software rendering) as a share of the wall time, goals ≤ 5 % for
// the big file and ≤ 10 % for the small files; the program's own CPU time beside it. The floors in
// the same run: the page at rest, as it is and with the frame's background drift held (the
// transfers run with it held, so that their figures are the LAN's own), and the page redrawing one
// word at each progress tick, as it is, without the background orbs and without backdrop blur.
// LAN_MEASURE_BIG_MB and LAN_MEASURE_SMALL make the runs smaller.
import { spawn, type ChildProcess } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync, openSync, writeSync, closeSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { createInterface } from 'node:readline'
import { By } from 'selenium-webdriver'
import { afterAll, test } from 'vitest'
import { LAN_RIG, PROGRAM, lanFingerprint, processTree, writeAcceptedAgreement, rigDown, rigUp, startProgram, waitFor, waitForFrame, Waiting, type Program } from './harness'
import { startKeyringOnBus } from './ai/keyring'

const BIG = Number(process.env.LAN_MEASURE_BIG_MB ?? '1024') * 1024 * 1024
const SMALL = Number(process.env.LAN_MEASURE_SMALL ?? '5000')
const TICKS_PER_SECOND = 100
const NODE = join(dirname(PROGRAM), 'quillomer_lan_node')

const rig = rigUp(2)
const scratch = mkdtempSync(join(tmpdir(), 'lan-measure-'))
let program: Program | null = null
let node: Node | null = null
afterAll(async () => {
  node?.close()
  await program?.stop()
  rigDown(rig)
  rmSync(scratch, { recursive: true, force: true })
})

/** The headless node in host 2: one JSON call a line in, answers and events out. */
class Node {
  readonly home: string
  private readonly child: ChildProcess
  private next = 0
  private readonly waiting = new Map<number, (msg: { ok?: unknown; error?: string }) => void>()

  constructor(rigId: string) {
    this.home = join(scratch, 'node')
    mkdirSync(this.home, { recursive: true })
    this.child = spawn(
      LAN_RIG,
      ['exec', rigId, '2', '--', 'env', `XDG_DATA_HOME=${this.home}`, `HOME=${this.home}`,
        `DBUS_SESSION_BUS_ADDRESS=unix:path=${this.home}/no-bus`, NODE],
      { stdio: ['pipe', 'pipe', 'inherit'] },
    )
    createInterface({ input: this.child.stdout! }).on('line', (line) => {
      let msg
      try {
        msg = JSON.parse(line)
      } catch {
        return // a line cut short as the node ends
      }
      if (msg.event === 'lan://incoming') void this.call('lan_respond', { sessionId: msg.payload.sessionId, accept: true })
      else if (typeof msg.id === 'number') {
        this.waiting.get(msg.id)?.(msg)
        this.waiting.delete(msg.id)
      }
    })
  }

  call(cmd: string, args: Record<string, unknown> = {}): Promise<{ ok?: unknown; error?: string }> {
    const id = ++this.next
    return new Promise((resolve) => {
      this.waiting.set(id, resolve)
      this.child.stdin!.write(JSON.stringify({ id, cmd, args }) + '\n')
    })
  }

  close(): void {
    this.child.stdin!.end()
  }
}

/** CPU ticks (user + system) of the web processes below the program, and of the program itself. */
function cpuTicks(pid: number): { web: number; program: number } {
  let web = 0
  let own = 0
  for (const p of processTree(pid)) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8')
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'))
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
      const ticks = Number(rest[11]) + Number(rest[12])
      if (p === pid) own = ticks
      else if (comm.startsWith('WebKitWebProces')) web += ticks
    } catch {
      // ended while we looked
    }
  }
  return { web, program: own }
}

/** Runs `work` and reports its wall time and the CPU the page and the program spent meanwhile. */
async function measured(pid: number, work: () => Promise<void>): Promise<{ wallS: number; webS: number; programS: number }> {
  const before = cpuTicks(pid)
  const t0 = performance.now()
  await work()
  const wallS = (performance.now() - t0) / 1000
  const after = cpuTicks(pid)
  return { wallS, webS: (after.web - before.web) / TICKS_PER_SECOND, programS: (after.program - before.program) / TICKS_PER_SECOND }
}

function bigFile(path: string): void {
  const fd = openSync(path, 'w')
  const chunk = Buffer.alloc(1 << 20)
  for (let i = 0; i < BIG >> 20; i++) {
    for (let j = 0; j < chunk.length; j += 4) chunk.writeUInt32LE((i * 2654435761 + j * 40503) >>> 0, j)
    writeSync(fd, chunk)
  }
  closeSync(fd)
}

/** The page's running animations (and holds them when asked). */
function runningAnimations(p: Program, hold = false): Promise<string> {
  return p.driver.executeScript<string>(
    `const running = document.getAnimations().filter((a) => a.playState === 'running');
     if (arguments[0]) running.forEach((a) => a.pause());
     return running.map((a) => (a.animationName || a.transitionProperty || 'animation') + ' on .' + String(a.effect?.target?.className ?? '').split(' ').join('.')).join(', ')`,
    hold,
  )
}

async function ipcOk(p: Program, name: string, body: unknown): Promise<unknown> {
  const answer = await p.ipc(name, body)
  if (answer.status !== 200) throw new Error(`${name}: ${answer.status} ${answer.body}`)
  return answer.body ? JSON.parse(answer.body) : null
}

test.skipIf(rig === null)('measure the page while LAN transfers run', { timeout: 3_600_000 }, async () => {
  program = await startProgram({
    netns: { rig: rig!, host: 1 },
    beforeLaunch: async (env, dataDir, launch) => {
      writeAcceptedAgreement(dataDir)
      await startKeyringOnBus(env, launch.root, launch.wrap)
    },
  })
  const p = program
  await waitForFrame(p.driver)
  await p.driver.findElement(By.css('nav.sidebar button[aria-label="邻座"]')).click()
  await p.driver.manage().setTimeouts({ script: 3_600_000 })
  const pid = p.pid()!
  node = new Node(rig!)
  const started = (await node.call('lan_start')).ok as { fingerprint: string }
  const nodeId = started.fingerprint
  const programId = await lanFingerprint(p)
  await waitFor('the two to see each other', 60_000, async () => {
    const peers = (await ipcOk(p, 'lan_peers', {})) as { id: string }[]
    if (peers.some((x) => x.id === nodeId)) return true
    await ipcOk(p, 'lan_refresh', {})
    await node!.call('lan_refresh')
    return new Waiting(peers.length)
  })

  const lines: string[] = [`load average before: ${readFileSync('/proc/loadavg', 'utf8').trim()}`]
  const report = (what: string, r: { wallS: number; webS: number; programS: number }, amount: string, goal: number) => {
    const share = (r.webS / r.wallS) * 100
    lines.push(`${what}: ${r.wallS.toFixed(1)} s, ${amount}; web process ${r.webS.toFixed(2)} s CPU = ${share.toFixed(1)} % of wall time (goal ≤ ${goal} %); program ${r.programS.toFixed(1)} s CPU`)
  }

  // The page at rest beside the same peer, for comparison: as it is, then with the frame's
  // background drift held still, which the transfers below run with, so that their figures show
  // what the LAN's own rendering costs.
  const rest = await measured(pid, () => new Promise((r) => setTimeout(r, 5000)))
  lines.push(`at rest on the nearby page: web process ${((rest.webS / rest.wallS) * 100).toFixed(1)} % of wall time`)
  const held = await runningAnimations(p, true)
  const still = await measured(pid, () => new Promise((r) => setTimeout(r, 5000)))
  lines.push(`at rest with ${held || 'no animation'} held: web process ${((still.webS / still.wallS) * 100).toFixed(1)} % of wall time`)

  // The floor of drawing: a one-word change in a corner of the page at each progress tick (200 ms).
  const redraws = (css: string) => measured(pid, () =>
    p.inPage<void>(
      `const [css, done] = arguments;
       const style = document.createElement('style');
       style.textContent = css;
       document.head.append(style);
       const el = document.createElement('div');
       el.style.cssText = 'position:fixed;right:4px;bottom:4px;font-size:10px';
       document.body.append(el);
       let n = 0;
       const timer = setInterval(() => {
         el.textContent = String(++n);
         if (n === 25) { clearInterval(timer); el.remove(); style.remove(); done(); }
       }, 200);`,
      css,
    ),
  )
  for (const [what, css] of [
    ['', ''],
    [', the background orbs hidden', '.orb { display: none !important; }'],
    [', the orbs hidden and no backdrop blur', '.orb { display: none !important; } * { backdrop-filter: none !important; -webkit-backdrop-filter: none !important; }'],
  ]) {
    const r = await redraws(css!)
    lines.push(`a word redrawn every 200 ms${what}: web process ${((r.webS / r.wallS) * 100).toFixed(1)} % of wall time`)
  }
  await runningAnimations(p, true) // shown again, the orbs started anew

  // Offers from the node are taken with the page's 收下 as soon as they show, by an observer in
  // the page: as a user's click, without the driver's polling (each look a script in the page,
  // which the page's share would count).
  const takeOffers = () =>
    p.inPage<void>(
      `const done = arguments[0];
       const take = () => {
         for (const b of document.querySelectorAll('.lan-incoming button')) {
           if (b.textContent.trim() === '收下' && !b.dataset.taken) { b.dataset.taken = '1'; b.click(); }
         }
       };
       window.__measureTake = new MutationObserver(take);
       window.__measureTake.observe(document.body, { childList: true, subtree: true });
       done();`,
    )
  const stopTaking = () => p.inPage<void>('window.__measureTake.disconnect(); arguments[0]()')

  // 1. node → program: the offer shows in the page, which takes it.
  const big = join(scratch, 'big.bin')
  bigFile(big)
  const inbox = join(p.dataDir, 'lan-inbox')
  await takeOffers()
  const r1 = await measured(pid, async () => {
    const r = await node!.call('lan_send', { peerId: programId, files: [{ path: big, name: 'big-in.bin' }] })
    if (r.error) throw new Error(r.error)
  })
  await stopTaking()
  const got = statSync(join(inbox, 'big-in.bin')).size
  if (got !== BIG) throw new Error(`received ${got} bytes`)
  report(`1 GiB node → program`, r1, `${(BIG / r1.wallS / 1e6).toFixed(0)} MB/s`, 5)

  // 2. program → node through the page's command.
  const r2 = await measured(pid, async () => {
    await ipcOk(p, 'lan_send', { peerId: nodeId, files: [{ path: big, name: 'big-out.bin' }] })
  })
  report(`1 GiB program → node`, r2, `${(BIG / r2.wallS / 1e6).toFixed(0)} MB/s`, 5)
  rmSync(big)

  // 3. 5,000 small files from the program, ten a send.
  const small = join(scratch, 'small')
  mkdirSync(small)
  const payload = Buffer.alloc(4096, 7)
  const names: string[] = []
  for (let i = 0; i < SMALL; i++) {
    const name = `f${String(i).padStart(5, '0')}.bin`
    writeFileSync(join(small, name), payload)
    names.push(name)
  }
  // The sends run in the page, one after the other, without a round trip to the driver between them.
  const groups: { path: string; name: string }[][] = []
  for (let i = 0; i < SMALL; i += 10) groups.push(names.slice(i, i + 10).map((name) => ({ path: join(small, name), name })))
  let stamps: number[] = []
  let running = ''
  const r3 = await measured(pid, async () => {
    const sending = p.inPage<{ stamps: number[]; error?: string }>(
      `const [groups, peerId, done] = arguments;
       (async () => {
         const t0 = performance.now();
         const stamps = [];
         for (const files of groups) {
           const r = await fetch('ipc://localhost/lan_send', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ peerId, files }) });
           if (r.status !== 200) return done({ stamps, error: r.status + ' ' + (await r.text()) });
           stamps.push(performance.now() - t0);
         }
         done({ stamps });
       })()`,
      groups,
      nodeId,
    )
    // A look at the page half-way through: nothing should be animating.
    await waitFor('the sends half-way', 3_600_000, async () =>
      readdirSync(join(node!.home, 'com.quillomer.desktop', 'lan-inbox')).length >= SMALL / 2 ? true : null,
    )
    running = await runningAnimations(p)
    const r = await sending
    if (r.error) throw new Error(r.error)
    stamps = r.stamps
  })
  const perThousand = (k: number) => 1000 / (((stamps[(k + 1) * 100 - 1] ?? 0) - (k ? stamps[k * 100 - 1]! : 0)) / 1000)
  lines.push(`  animations running during the sends: ${running || 'none'}`)
  report(`${SMALL} files of 4 KiB program → node`, r3, `${(SMALL / r3.wallS).toFixed(0)} files/s`, 10)
  if (SMALL >= 2000) {
    const last = SMALL / 1000 - 1
    lines.push(`  first thousand ${perThousand(0).toFixed(0)} files/s, last thousand ${perThousand(last).toFixed(0)} files/s`)
  }

  // 4. The same files from the node to the program, ten an offer, each taken with the page's 收下.
  await takeOffers()
  const inStamps: number[] = []
  const r4 = await measured(pid, async () => {
    const t0 = performance.now()
    for (const files of groups) {
      const r = await node!.call('lan_send', { peerId: programId, files })
      if (r.error) throw new Error(r.error)
      inStamps.push(performance.now() - t0)
    }
  })
  await stopTaking()
  const received = readdirSync(inbox).filter((n) => /^f\d{5}\.bin$/.test(n)).length
  if (received !== SMALL) throw new Error(`received ${received} of ${SMALL} small files`)
  report(`${SMALL} files of 4 KiB node → program`, r4, `${(SMALL / r4.wallS).toFixed(0)} files/s`, 10)
  if (SMALL >= 2000) {
    stamps = inStamps
    const last = SMALL / 1000 - 1
    lines.push(`  first thousand ${perThousand(0).toFixed(0)} files/s, last thousand ${perThousand(last).toFixed(0)} files/s`)
  }
  const alive = (await p.driver.executeScript<number>('return 1 + 1')) === 2
  lines.push(`page alive after the runs: ${alive}`)
  lines.push(`load average after: ${readFileSync('/proc/loadavg', 'utf8').trim()}`)
  console.log(lines.join('\n'))
  if (process.env.QUILLOMER_MEASURE_OUT) writeFileSync(process.env.QUILLOMER_MEASURE_OUT, lines.join('\n') + '\n')
})
