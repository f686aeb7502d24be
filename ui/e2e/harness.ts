// Starts the real program under WebKitWebDriver for one test: its own temporary XDG folders, its
// own D-Bus session bus (the single-instance rule lives on it) and its own driver port.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import { X509Certificate } from 'node:crypto'
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { connect, createServer, type Server } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { Builder, By, WebElement, WebElementCondition, WebElementPromise, type WebDriver } from 'selenium-webdriver'

export const REPO = resolve(import.meta.dirname, '../..')
export const PROGRAM = process.env.QUILLOMER_E2E_PROGRAM ?? join(REPO, 'build', 'quillomer')
export const IDENTIFIER = 'com.quillomer.desktop'
/** The application name the program reports to WebDriver. */
export const BROWSER_NAME = 'Quillomer'

export interface IpcAnswer {
  status: number
  seq: number | null
  body: string
}

export interface Program {
  /** The WebDriver session of the current launch (a restart makes a new one). */
  readonly driver: WebDriver
  root: string
  /** XDG_DATA_HOME of this run. */
  dataHome: string
  /** The program's data directory. */
  dataDir: string
  /** The environment the program runs with (bus, XDG folders). */
  env: NodeJS.ProcessEnv
  /** Posts one command call from the page, as the page's bridge does. */
  ipc(name: string, body: unknown): Promise<IpcAnswer>
  /** Runs an async script in the page: it gets `done` as its last argument. */
  inPage<T>(script: string, ...args: unknown[]): Promise<T>
  /** The program's process id while it runs, else null. */
  pid(): number | null
  /** Ends the program and its driver and starts them again on the same bus, XDG folders and keyring. */
  restart(): Promise<void>
  stop(): Promise<void>
}

function freePort(): Promise<number> {
  return new Promise((resolvePort, reject) => {
    const server = createServer()
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const address = server.address()
      const port = typeof address === 'object' && address ? address.port : 0
      server.close(() => resolvePort(port))
    })
  })
}

function sleep(ms: number): Promise<void> {
  return new Promise((r) => setTimeout(r, ms))
}

/**
 * One factor stretches every time limit of the tests for a slow machine
 * (QUILLOMER_E2E_TIME_FACTOR, a whole number, default 1). Limits only bound waits for a state, so
 * a larger one costs time only when the state never comes.
 */
export const TIME_FACTOR = Math.max(1, Math.floor(Number(process.env.QUILLOMER_E2E_TIME_FACTOR ?? '1')) || 1)

/** A wait's limit: generous (never under 20 s), times the machine's factor. */
export function limit(ms: number): number {
  return Math.max(ms, 20_000) * TIME_FACTOR
}

function describe(value: unknown): string {
  if (value instanceof Error) return `${value.name}: ${value.message}`
  try {
    const text = typeof value === 'string' ? value : JSON.stringify(value)
    return text === undefined ? String(value) : text.length > 300 ? `${text.slice(0, 300)}…` : text
  } catch {
    return String(value)
  }
}

/**
 * Polls `probe` until it answers something other than null or undefined. On time-out the error
 * names what was waited for and what the last probe answered or threw. A probe may answer
 * `{ waiting: seen }` to say what it saw while the state is not there yet.
 */
async function waitFor<T>(what: string, timeoutMs: number, probe: () => Promise<T | null | undefined | Waiting>): Promise<T> {
  const end = Date.now() + limit(timeoutMs)
  // The distinct states seen, oldest first (a state that came and went says more than the last).
  const seen: string[] = []
  const note = (value: unknown) => {
    const text = describe(value)
    if (seen.at(-1) !== text) seen.push(text)
    if (seen.length > 6) seen.splice(0, seen.length - 6)
  }
  for (;;) {
    try {
      const value = await probe()
      if (value instanceof Waiting) note(value.seen)
      else if (value !== null && value !== undefined) return value
      else note(value)
    } catch (error) {
      note(error)
    }
    if (Date.now() >= end) break
    await sleep(100)
  }
  throw new Error(`timed out after ${limit(timeoutMs)} ms waiting for ${what}; seen: ${seen.join(' → ') || 'nothing'}`)
}

/** What a waitFor probe saw while the state it waits for is not there yet. */
export class Waiting {
  constructor(readonly seen: unknown) {}
}

/**
 * Waits until the page has shown a toast containing `text` (from the page's own log of toasts, so a
 * toast that came and went between two looks still counts); answers the whole message. `after`
 * skips the messages shown before it (take it from `toastCount` before the action).
 */
export async function waitForToast(driver: WebDriver, text: string, timeoutMs = 15_000, after = 0): Promise<string> {
  return waitFor(`a toast with "${text}"`, timeoutMs, async () => {
    const shown = await driver.executeScript<string[] | null>('return window.__quillomerAutomation?.toasts() ?? null')
    if (!shown) return new Waiting('no automation hooks yet')
    const hit = shown.slice(after).find((m) => m.includes(text))
    return hit ?? new Waiting(shown.slice(after).join(' | ') || 'no toast')
  })
}

/** How many toasts the page has shown so far (for `waitForToast`'s `after`). */
export async function toastCount(driver: WebDriver): Promise<number> {
  return (await driver.executeScript<number | null>('return window.__quillomerAutomation?.toasts().length ?? 0')) ?? 0
}

/** Child processes of `parent` whose command name is `name`. */
export function childPids(parent: number, name: string): number[] {
  const found: number[] = []
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8')
      // pid (comm) state ppid ...
      const close = stat.lastIndexOf(')')
      const comm = stat.slice(stat.indexOf('(') + 1, close)
      const ppid = Number(stat.slice(close + 2).split(' ')[1])
      if (ppid === parent && comm === name) found.push(Number(entry))
    } catch {
      // the process ended while we looked
    }
  }
  return found
}

/** `pid` and every process below it. */
export function processTree(pid: number): number[] {
  const parents = new Map<number, number[]>()
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      parents.set(ppid, [...(parents.get(ppid) ?? []), Number(entry)])
    } catch {
      // ended while we looked
    }
  }
  const out = [pid]
  for (let i = 0; i < out.length; i++) out.push(...(parents.get(out[i]!) ?? []))
  return out
}

export function isRunning(pid: number): boolean {
  try {
    process.kill(pid, 0)
    const state = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1]?.[0]
    return state !== 'Z'
  } catch {
    return false
  }
}

function startBus(
  env: NodeJS.ProcessEnv,
  wrap: LaunchContext['wrap'],
): Promise<{ process: ChildProcess; address: string }> {
  return new Promise((resolveBus, reject) => {
    const [command, args] = wrap('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'])
    const bus = spawn(command, args, {
      env,
      stdio: ['ignore', 'pipe', 'ignore'],
    })
    let out = ''
    const timer = setTimeout(() => reject(new Error('dbus-daemon did not start')), limit(10_000))
    bus.once('error', reject)
    bus.stdout!.on('data', (chunk: Buffer) => {
      out += chunk.toString()
      const line = out.split('\n')[0]
      if (out.includes('\n') && line) {
        clearTimeout(timer)
        resolveBus({ process: bus, address: line.trim() })
      }
    })
  })
}

function stopChild(child: ChildProcess | null, timeoutMs = 5000): Promise<void> {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve()
  return new Promise((done) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL')
    }, timeoutMs)
    child.once('exit', () => {
      clearTimeout(timer)
      done()
    })
    child.kill('SIGTERM')
  })
}

export interface StartOptions {
  /** More environment for the program (test-build switches such as QUILLOMER_TEST_DIALOG_ANSWER). */
  env?: Record<string, string>
  /** Puts a tray host (a small StatusNotifierWatcher) on the program's bus before it starts. */
  withTray?: boolean
  /** Another executable than the build's (a copy that may replace itself). */
  program?: string
  /** Runs once the program's bus is up, before the program starts (its environment and data directory). */
  beforeLaunch?: (env: NodeJS.ProcessEnv, dataDir: string, launch: LaunchContext) => Promise<void>
  /**
   * Runs the bus, the driver and the program in host namespace `host` of a rig made by
   * scripts/lan-rig.sh (`rigUp`); the test reaches the driver through a Unix-socket forwarder.
   */
  netns?: { rig: string; host: number }
}

/** What beforeLaunch may use to start helpers beside the program. */
export interface LaunchContext {
  root: string
  /** The command line that runs `command` where the program runs (inside its namespace, if any). */
  wrap: (command: string, args: string[]) => [string, string[]]
}

export const LAN_RIG = join(REPO, 'scripts', 'lan-rig.sh')

/** A start-up as after the user accepted the agreement: the frame goes on to start the LAN. */
export function writeAcceptedAgreement(dataDir: string): void {
  mkdirSync(dataDir, { recursive: true })
  writeFileSync(
    join(dataDir, 'agreement.json'),
    JSON.stringify({ version: 1, accepted: { version: 1, acceptedAt: Date.now(), source: 'bundled' } }),
  )
}

/** Makes a rig of `hosts` namespaces; answers its id, or null where namespaces cannot be made. */
export function rigUp(hosts: number): string | null {
  try {
    return execFileSync(LAN_RIG, ['up', String(hosts)], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim()
  } catch {
    return null
  }
}

export function rigDown(id: string | null): void {
  if (id) execFileSync(LAN_RIG, ['down', id], { stdio: 'ignore' })
}

/** The instance's LAN identity (its peer id), once its service has made it. */
export function lanFingerprint(p: Program): Promise<string> {
  return waitFor('lan-state.json', 20_000, async () => {
    const state = JSON.parse(readFileSync(join(p.dataDir, 'lan-state.json'), 'utf8'))
    return new X509Certificate(state.certPem).fingerprint256.replaceAll(':', '').toLowerCase()
  })
}

export const ARTIFACTS = join(REPO, 'build', 'e2e-artifacts')

/**
 * Waits until nothing in the page moves: no transition or finite animation still running (a
 * sliding sheet, a fading dialog). Endless ones (spinners, the orbs) do not count.
 */
export async function settled(d: WebDriver, timeoutMs = 20_000): Promise<void> {
  await waitFor('the page to come to rest', timeoutMs, async () => {
    const moving = await d.executeScript<string[]>(`
      return document.getAnimations()
        .filter((a) => a.playState === 'running' || a.playState === 'pending')
        .filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity)
        .map((a) => (a.animationName || a.transitionProperty || 'animation') + ' on ' + (a.effect.target ? a.effect.target.tagName.toLowerCase() + '.' + String(a.effect.target.className) : '?'))`)
    return moving.length === 0 ? true : new Waiting(moving)
  })
}

/** Keeps a screenshot of the window in build/e2e-artifacts/, once the page has come to rest. */
export async function screenshot(d: WebDriver, name: string): Promise<void> {
  await settled(d)
  mkdirSync(ARTIFACTS, { recursive: true })
  writeFileSync(join(ARTIFACTS, name), await d.takeScreenshot(), 'base64')
}

/**
 * The tests' `driver.wait` calls get the machine's time factor (and the generous floor) on their
 * limits, and a wait on a function says on time-out what the function answered last.
 */
function stretchWaits(driver: WebDriver): void {
  const plainWait = driver.wait.bind(driver) as (...args: unknown[]) => Promise<unknown>
  ;(driver as unknown as { wait: unknown }).wait = (condition: unknown, timeout?: number, message?: string, poll?: number) => {
    const stretched = timeout === undefined ? undefined : limit(timeout)
    // Selenium's own stack ends in its library; the caller's line is what says which wait it was.
    const origin = new Error('waited from')
    let last: unknown = 'nothing yet'
    // A condition that looks up elements while the page re-renders may meet one that just left
    // (or is not there yet): that is a state not reached yet, not a failure of the wait.
    const watched =
      typeof condition === 'function'
        ? async (d: WebDriver) => {
            try {
              last = await (condition as (d: WebDriver) => unknown)(d)
              return last
            } catch (error) {
              last = error
              if (GONE.includes((error as Error).name)) return false
              throw error
            }
          }
        : condition
    const waited = plainWait(watched, stretched, message, poll).catch(async (error: Error) => {
      if (error?.name === 'TimeoutError') {
        if (typeof condition === 'function') error.message += `; last seen: ${describe(last)}`
        error.message += `\n${callerLines(origin)}`
        await keepFailureScreenshot(driver, error.message)
      }
      throw error
    })
    return condition instanceof WebElementCondition ? new WebElementPromise(driver, waited as Promise<WebElement>) : waited
  }
}

/** The lines of a stack that lie in the tests (not in the harness or the libraries). */
function callerLines(origin: Error): string {
  return (origin.stack ?? '')
    .split('\n')
    .filter((line) => /\.(e2e|measure)\.ts|e2e\/(ai|service|studio|robots)\//.test(line))
    .map((line) => `  at ${line.trim().replace(/^at /, '')}`)
    .join('\n')
}

let failureShots = 0
/** A picture of the window at the moment a wait gave up, in build/e2e-artifacts/failures/. */
async function keepFailureScreenshot(d: WebDriver, why: string): Promise<void> {
  try {
    const dir = join(ARTIFACTS, 'failures')
    mkdirSync(dir, { recursive: true })
    const name = `${process.pid}-${++failureShots}.png`
    writeFileSync(join(dir, name), await d.takeScreenshot(), 'base64')
    console.error(`e2e: window when the wait gave up: build/e2e-artifacts/failures/${name} (${why.split('\n')[0]})`)
  } catch {
    // the program may be gone; the error itself still says what was waited for
  }
}

/** The contrast ratio of two opaque CSS colours written "rgb(r, g, b)" or "rgba(r, g, b, a)". */
export function contrastRatio(a: string, b: string): number {
  const luminance = (css: string) => {
    const [r, g, bl] = (css.match(/[\d.]+/g) ?? []).slice(0, 3).map((v) => {
      const c = Number(v) / 255
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
    })
    return 0.2126 * r! + 0.7152 * g! + 0.0722 * bl!
  }
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x)
  return (hi! + 0.05) / (lo! + 0.05)
}

/**
 * The first element matching `css` in the light and the dark theme: its background's opacity and its
 * text's contrast against that background, once the theme's colour transition has settled; a
 * screenshot of each is kept as `${name}-light.png` and `${name}-dark.png`. The theme comes back.
 */
export async function surfaceInThemes(
  d: WebDriver,
  css: string,
  name: string,
): Promise<{ theme: string; alpha: number; contrast: number; background: string }[]> {
  const original = await d.executeScript<string>('return document.documentElement.classList.contains("dark") ? "dark" : "light"')
  const out: { theme: string; alpha: number; contrast: number; background: string }[] = []
  const read = () =>
    d.executeScript<string[]>('const s = getComputedStyle(document.querySelector(arguments[0])); return [s.color, s.backgroundColor]', css)
  for (const theme of ['light', 'dark']) {
    await d.executeScript('const r = document.documentElement; r.classList.remove("light", "dark"); r.classList.add(arguments[0])', theme)
    let last = ''
    const [color, background] = await waitFor(`settled colours of ${css}`, 10_000, async () => {
      const now = await read()
      const same = now.join('|') === last
      last = now.join('|')
      await sleep(150)
      return same ? now : null
    })
    const alpha = /rgba/.test(background!) ? Number(background!.match(/[\d.]+/g)![3]) : 1
    out.push({ theme, alpha, contrast: contrastRatio(color!, background!), background: background! })
    await screenshot(d, `${name}-${theme}.png`)
  }
  await d.executeScript('const r = document.documentElement; r.classList.remove("light", "dark"); r.classList.add(arguments[0])', original)
  return out
}

function wrapper(netns: StartOptions['netns']): LaunchContext['wrap'] {
  if (!netns) return (command, args) => [command, args]
  return (command, args) => [LAN_RIG, ['exec', netns.rig, String(netns.host), '--', command, ...args]]
}

// In the namespace: a Unix socket in `dir` that leads to 127.0.0.1:port there.
const INNER_FORWARDER = `
const net = require('node:net'); const [sock, port] = process.argv.slice(1)
net.createServer((c) => { const t = net.connect(Number(port), '127.0.0.1'); c.pipe(t).pipe(c)
  c.on('error', () => t.destroy()); t.on('error', () => c.destroy()) }).listen(sock, () => console.log('ready'))`

/** 127.0.0.1:<port> here leads to 127.0.0.1:<port> in the namespace, through a Unix socket. */
async function forwardIntoNamespace(
  wrap: LaunchContext['wrap'],
  root: string,
  port: number,
): Promise<{ child: ChildProcess; server: Server }> {
  const sock = join(root, `driver-${port}.sock`)
  const [command, args] = wrap(process.execPath, ['-e', INNER_FORWARDER, sock, String(port)])
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'ignore'] })
  await new Promise<void>((resolveReady, reject) => {
    const timer = setTimeout(() => reject(new Error('the driver forwarder did not start')), limit(10_000))
    child.once('error', reject)
    child.stdout!.on('data', (chunk: Buffer) => {
      if (chunk.toString().includes('ready')) {
        clearTimeout(timer)
        resolveReady()
      }
    })
  })
  const server = createServer((c) => {
    const t = connect(sock)
    c.pipe(t).pipe(c)
    c.on('error', () => t.destroy())
    t.on('error', () => c.destroy())
  })
  await new Promise<void>((r) => server.listen(port, '127.0.0.1', () => r()))
  return { child, server }
}

/** The tray host of the tests, next to the program. */
export const TRAY_WATCHER = join(dirname(PROGRAM), 'quillomer_sni_watcher')

function startTrayWatcher(env: NodeJS.ProcessEnv, wrap: LaunchContext['wrap']): Promise<ChildProcess> {
  return new Promise((resolveWatcher, reject) => {
    const [command, args] = wrap(TRAY_WATCHER, [])
    const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'ignore'] })
    const timer = setTimeout(() => reject(new Error('the tray watcher did not start')), limit(10_000))
    child.once('error', reject)
    child.stdout!.on('data', (chunk: Buffer) => {
      if (chunk.toString().includes('ready')) {
        clearTimeout(timer)
        resolveWatcher(child)
      }
    })
  })
}

export async function startProgram(options: StartOptions = {}): Promise<Program> {
  const root = mkdtempSync(join(tmpdir(), 'quillomer-e2e-'))
  const dataHome = join(root, 'data')
  const runtimeDir = join(root, 'runtime')
  for (const dir of [dataHome, join(root, 'config'), join(root, 'cache'), join(root, 'home')]) mkdirSync(dir)
  mkdirSync(runtimeDir, { mode: 0o700 })
  const baseEnv: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: join(root, 'home'),
    XDG_DATA_HOME: dataHome,
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_CACHE_HOME: join(root, 'cache'),
    XDG_RUNTIME_DIR: runtimeDir,
    NO_AT_BRIDGE: '1',
    GDK_BACKEND: 'x11',
    ...options.env,
  }
  const wrap = wrapper(options.netns)
  let bus: ChildProcess | null = null
  let trayWatcher: ChildProcess | null = null
  let driverProcess: ChildProcess | null = null
  let forwarder: { child: ChildProcess; server: Server } | null = null
  let driver: WebDriver | null = null
  let programPid: number | null = null
  let env: NodeJS.ProcessEnv = baseEnv

  // Ends the program and its driver; the bus, the tray host and the folders stay.
  const endLaunch = async () => {
    if (driver) {
      await Promise.race([driver.quit().catch(() => {}), sleep(10_000)])
      driver = null
    }
    const ended = programPid
    if (ended !== null && isRunning(ended)) {
      process.kill(ended, 'SIGKILL')
    }
    programPid = null
    if (ended !== null) {
      // A restart on the same bus must not start before the old program has let go of its
      // single-instance name: the new one would ask the dying one to take over and get no answer.
      await waitFor('the ended program to be gone', 10_000, async () => (isRunning(ended) ? new Waiting(`pid ${ended} running`) : true))
      await waitFor('the single-instance name to be free', 10_000, async () => {
        const [command, args] = wrap('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
          'org.freedesktop.DBus.NameHasOwner', `string:${IDENTIFIER}`])
        let reply: string
        try {
          reply = execFileSync(command, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] })
        } catch {
          return true // the bus (or its namespace) is gone already: nobody holds the name
        }
        return reply.includes('boolean false') ? true : new Waiting(reply.trim().split('\n').at(-1))
      })
    }
    await stopChild(driverProcess)
    driverProcess = null
    if (forwarder) {
      forwarder.server.close()
      await stopChild(forwarder.child)
      forwarder = null
    }
  }

  const stop = async () => {
    await endLaunch()
    await stopChild(trayWatcher)
    await stopChild(bus)
    // WebKit's helper processes may still be writing their caches for a moment after the program
    // is killed; a folder that will not go away is left in the temp dir rather than failing a test.
    try {
      rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 })
    } catch (error) {
      console.warn(`e2e: could not remove ${root}: ${String(error)}`)
    }
  }

  const launch = async () => {
    const port = await freePort()
    const driverLog: string[] = []
    const [command, args] = wrap('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'])
    driverProcess = spawn(command, args, {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    const keepLog = (chunk: Buffer) => {
      driverLog.push(chunk.toString())
      if (process.env.QUILLOMER_E2E_VERBOSE) process.stderr.write(chunk)
    }
    driverProcess.stdout!.on('data', keepLog)
    driverProcess.stderr!.on('data', keepLog)
    if (options.netns) forwarder = await forwardIntoNamespace(wrap, root, port)
    await waitFor('WebKitWebDriver', 15_000, async () => {
      const r = await fetch(`http://127.0.0.1:${port}/status`)
      return r.ok ? true : null
    })

    driver = await Promise.race([
      new Builder()
        .usingServer(`http://127.0.0.1:${port}`)
        .withCapabilities({
          browserName: BROWSER_NAME,
          'webkitgtk:browserOptions': { binary: options.program ?? PROGRAM, args: ['--automation'] },
        })
        .build(),
      sleep(limit(60_000)).then(() => {
        throw new Error(`no WebDriver session within ${limit(60_000) / 1000} s\n${driverLog.join('')}`)
      }),
    ])
    stretchWaits(driver)
    await driver.manage().setTimeouts({ script: limit(20_000) })
    const theDriver = driver
    // The rig's wrapper execs into the driver, so the driver keeps the spawned process's id.
    programPid = await waitFor('the program process', 10_000, async () => childPids(driverProcess!.pid!, 'quillomer')[0])
    await waitFor('the page', 60_000, () =>
      theDriver.executeScript<string>(
        'return location.href + " " + document.readyState + (typeof window.__quillomerDispatch === "function" ? " dispatch" : " no dispatch")',
      ).then((state) => (state.endsWith(' complete dispatch') ? true : new Waiting(state))),
    )
    // The boot screen covers the frame for its first 720 ms and then fades; a click that lands in
    // that time is intercepted. Waiting for it to go (but not failing when it stays) keeps every
    // test's first click from racing it.
    await waitFor('the boot screen to leave', 10_000, () =>
      theDriver
        .executeScript<boolean>('return !document.getElementById("app-boot")')
        .then((gone) => (gone ? true : null)),
    ).catch(() => {})
  }

  try {
    const started = await startBus(baseEnv, wrap)
    bus = started.process
    env = { ...baseEnv, DBUS_SESSION_BUS_ADDRESS: started.address }
    if (options.withTray) trayWatcher = await startTrayWatcher(env, wrap)
    await options.beforeLaunch?.(env, join(dataHome, IDENTIFIER), { root, wrap })
    await launch()

    const current = () => {
      if (!driver) throw new Error('the program is not running')
      return driver
    }
    const inPage = <T>(script: string, ...args: unknown[]) => current().executeAsyncScript<T>(script, ...args)
    const ipc = (name: string, body: unknown) =>
      inPage<IpcAnswer>(
        `const [name, body, done] = arguments;
         fetch('ipc://localhost/' + encodeURIComponent(name), {
           method: 'POST', headers: { 'Content-Type': 'application/json' },
           body: typeof body === 'string' ? body : JSON.stringify(body),
         }).then(async (r) => {
           const seq = r.headers.get('X-Quillomer-Seq')
           done({ status: r.status, seq: seq === null ? null : Number(seq), body: await r.text() })
         }, (e) => done({ status: -1, seq: null, body: String(e) }))`,
        name,
        body,
      )
    return {
      get driver() {
        return current()
      },
      root,
      dataHome,
      dataDir: join(dataHome, IDENTIFIER),
      env,
      ipc,
      inPage,
      pid: () => (programPid !== null && isRunning(programPid) ? programPid : null),
      restart: async () => {
        await endLaunch()
        await launch()
      },
      stop,
    }
  } catch (error) {
    await stop()
    throw error
  }
}

/** Runs the program once more (a second launch) and answers its exit code. */
export function launchAgain(env: NodeJS.ProcessEnv, args: string[], timeoutMs = 20_000): Promise<number | null> {
  return new Promise((resolveExit, reject) => {
    const child = spawn(PROGRAM, args, { env, stdio: 'ignore' })
    const timer = setTimeout(() => {
      child.kill('SIGKILL')
      reject(new Error('the second launch did not end'))
    }, timeoutMs)
    child.once('error', reject)
    child.once('exit', (code) => {
      clearTimeout(timer)
      resolveExit(code)
    })
  })
}

/**
 * Waits until the frame is up: the sidebar is drawn and the boot screen, which takes the first
 * clicks while it fades, has gone.
 */
/** Writes these data documents through the program, each one answered 200 or the test fails. */
export async function writeDocs(p: Program, docs: Record<string, unknown>): Promise<void> {
  for (const [fileName, value] of Object.entries(docs)) {
    const answer = await p.ipc('write_data_json', { fileName, value })
    if (answer.status !== 200) throw new Error(`write_data_json ${fileName}: ${answer.status} ${answer.body}`)
  }
}

export async function waitForFrame(d: WebDriver, timeoutMs = 20_000): Promise<void> {
  await waitFor('the frame', timeoutMs, async () =>
    (await d.executeScript<boolean>('return !!document.querySelector("nav.sidebar") && !document.getElementById("app-boot")'))
      ? true
      : null,
  )
}

// In the page: why `el` cannot take a click now, or 'ready'. A click needs the element attached,
// shown, enabled, on top at its centre and at rest: its box the same as at the previous look (a
// panel that slides or a list that reflows moves it), so the click lands where it was aimed.
const CLICKABLE = `
const target = arguments[0]
if (!target.isConnected) return 'detached from the page'
if (target.disabled || target.closest('fieldset:disabled') || target.getAttribute('aria-disabled') === 'true') return 'disabled'
// An option of a closed list has no box of its own; WebDriver chooses it through its list.
const el = target.tagName === 'OPTION' ? target.closest('select') || target : target
if (el !== target && el.disabled) return 'its list is disabled'
const style = getComputedStyle(el)
if (style.visibility !== 'visible' || style.pointerEvents === 'none') return 'not visible (' + style.visibility + ', pointer-events ' + style.pointerEvents + ')'
el.scrollIntoView({ block: 'nearest', inline: 'nearest' })
const r = el.getBoundingClientRect()
if (r.width < 1 || r.height < 1) return 'not displayed (' + r.width + ' x ' + r.height + ')'
const box = [r.x, r.y, r.width, r.height].map((v) => Math.round(v * 10) / 10).join(',')
const before = el.__quillomerBox
el.__quillomerBox = box
if (before !== box) return 'moving (' + box + ')'
const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)
if (!hit) return 'outside the window at (' + Math.round(r.x + r.width / 2) + ', ' + Math.round(r.y + r.height / 2) + ')'
if (hit !== el && !el.contains(hit)) {
  const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (typeof e.className === 'string' && e.className ? '.' + e.className.trim().split(/\\s+/).join('.') : '')
  return 'covered by ' + name(hit) + (hit.parentElement ? ' in ' + name(hit.parentElement) : '')
}
return 'ready'`

/** Waits until `el` can take a click (see CLICKABLE): what the click of every test waits for. */
export async function waitClickable(d: WebDriver, el: WebElement, timeoutMs = 20_000): Promise<void> {
  let gone: Error | null = null
  await waitFor('an element to be clickable', timeoutMs, async () => {
    try {
      const state = await d.executeScript<string>(CLICKABLE, el)
      return state === 'ready' ? true : new Waiting(state)
    } catch (error) {
      // The element left the page (a re-render, a reload): waiting cannot bring it back.
      if (GONE.includes((error as Error).name)) gone = error as Error
      if (gone) return true
      throw error
    }
  }).catch(async (error: Error) => {
    await keepFailureScreenshot(d, error.message)
    throw error
  })
  if (gone) throw gone
}

/** The errors of an element reference that no longer leads to an element of the page. */
const GONE = ['NoSuchElementError', 'StaleElementReferenceError']

// Every click of the tests first waits until its element can take it; a click aimed at an element
// that is still sliding in, fading out behind a notice or disabled would otherwise land elsewhere
// or nowhere. An intercepted click was not delivered, so the wait starts over.
const plainClick = WebElement.prototype.click
WebElement.prototype.click = async function click(this: WebElement): Promise<void> {
  const d = this.getDriver()
  const end = Date.now() + limit(20_000)
  for (;;) {
    await waitClickable(d, this, Math.max(1, end - Date.now()) / TIME_FACTOR)
    try {
      return await plainClick.call(this)
    } catch (error) {
      if ((error as Error).name !== 'ElementClickInterceptedError' || Date.now() >= end) throw error
    }
  }
}

/**
 * Clicks `target` once it can take the click. Given a finder, the element is found afresh until
 * it is there and clickable, so one not there yet or replaced by a re-render is waited for too.
 */
export async function clickFree(d: WebDriver, target: WebElement | (() => Promise<WebElement>), timeoutMs = 20_000): Promise<void> {
  if (typeof target !== 'function') return target.click()
  const el = await waitFor('an element to click', timeoutMs, async () => {
    try {
      const found = await target()
      const state = await d.executeScript<string>(CLICKABLE, found)
      return state === 'ready' ? found : new Waiting(state)
    } catch (error) {
      if (['NoSuchElementError', 'StaleElementReferenceError'].includes((error as Error).name)) return new Waiting(error)
      throw error
    }
  })
  await el.click()
}

/** Opens the generate page (生图) on its grid or canvas tab. */
export async function openGenerate(d: WebDriver, mode: 'grid' | 'canvas'): Promise<void> {
  await clickFree(d, () => d.findElement(By.css('nav.sidebar button[aria-label="生图"]')))
  await clickFree(d, () => d.findElement(By.css(`[role="tab"][data-mode="${mode}"]`)))
}

/** One node of a graph document, placed on the row the tests' small graphs use. */
export function graphNode(id: string, type: string, x: number, config: Record<string, unknown> = {}) {
  return { id, type, position: { x, y: 100 }, config }
}

/** One edge of a graph document, from a node's output port to another node's input port. */
export function graphEdge(id: string, from: string, fromPort: string, to: string, toPort: string) {
  return { id, from: { node: from, port: fromPort }, to: { node: to, port: toPort } }
}

/**
 * A `graphs.json` holding one graph in the default group, made current, and the graph itself: the
 * shape every canvas test seeds before it starts the program.
 */
export function graphsDocument(id: string, name: string, nodes: unknown[], edges: unknown[]) {
  const graph = {
    version: 1,
    id,
    name,
    groupId: 'group-1',
    shared: false,
    createdAt: 1,
    updatedAt: 1,
    viewport: { x: 0, y: 0, zoom: 0.8 },
    nodes,
    edges,
  }
  return {
    graph,
    document: { version: 2, currentId: id, groups: [{ id: 'group-1', name: '默认分组', shared: false, collapsed: false }], graphs: [graph] },
  }
}

export { waitFor, sleep }
