// Measurements of the real program (not assertions): the round trip of a trivial command from the
// page against the floor of the same scheme answering at once, the time from process start to the
// mounted page, and the memory of the idle program.
import { readFileSync } from 'node:fs'
import { afterEach, test } from 'vitest'
import { childPids, sleep, startProgram, type Program } from './harness'

let program: Program | null = null
afterEach(async () => {
  await program?.stop()
  program = null
})

const TICKS_PER_SECOND = 100

/** The process's start as Unix milliseconds (to the 10 ms of the kernel's clock ticks). */
function processStartMs(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
  const startTicks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19])
  const uptime = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0])
  return Date.now() - (uptime - startTicks / TICKS_PER_SECOND) * 1000
}

function rssKiB(pid: number): number {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))
  return m ? Number(m[1]) : 0
}

test('measure the bridge, the start and the memory', async () => {
  program = await startProgram()
  const p = program
  const pid = p.pid()!

  const loaded = await p.driver.executeScript<number>(
    `const nav = performance.getEntriesByType('navigation')[0];
     return performance.timeOrigin + nav.domContentLoadedEventEnd`,
  )
  const startToPage = loaded - processStartMs(pid)

  const rounds = 300
  await p.driver.manage().setTimeouts({ script: 110_000 })
  // The page's clock is coarse (1 ms), so each figure is the mean over a run of calls one after
  // the other; runs alternate so that both kinds see the same conditions.
  const timing = await p.inPage<{ command: number[]; floor: number[] }>(
    `const [rounds, done] = arguments;
     const post = (name) => fetch('ipc://localhost/' + name, { method: 'POST', body: '{}' }).then((r) => r.text());
     const run = async (name) => {
       const t = performance.now();
       for (let i = 0; i < rounds; i++) await post(name);
       return (performance.now() - t) / rounds;
     };
     (async () => {
       await run('app_version'); await run('no_such_command');  // warm up
       const command = [], floor = [];
       for (let i = 0; i < 5; i++) { command.push(await run('app_version')); floor.push(await run('no_such_command')) }
       done({ command, floor });
     })()`,
    rounds,
  )
  const best = (xs: number[]) => Math.min(...xs)
  const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!

  await sleep(3000)
  const helpers = [...childPids(pid, 'WebKitWebProces'), ...childPids(pid, 'WebKitNetworkPr')]
  const own = rssKiB(pid)
  const total = own + helpers.reduce((sum, h) => sum + rssKiB(h), 0)

  const ms = (x: number) => `${x.toFixed(3)} ms`
  console.log(
    [
      `round trip of app_version from the page, mean per call over 5 runs of ${rounds}: median ${ms(median(timing.command))}, best ${ms(best(timing.command))}`,
      `floor, an unknown name answered by the ipc scheme at once:              median ${ms(median(timing.floor))}, best ${ms(best(timing.floor))}`,
      `process start to the mounted page: ${startToPage.toFixed(0)} ms`,
      `idle memory (RSS): program ${(own / 1024).toFixed(1)} MiB, with its ${helpers.length} WebKit processes ${(total / 1024).toFixed(1)} MiB`,
    ].join('\n'),
  )
})
