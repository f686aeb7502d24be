// The tray, the close and quit flow and the agreement in the real program. A small
// StatusNotifierWatcher on the program's private bus stands in for the desktop's tray host; the
// tests click the tray icon and its menu over D-Bus as the host would.
import { execFile } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { afterEach, expect, test } from 'vitest'
import { isRunning, startProgram, waitFor, type Program } from './harness'

const run = promisify(execFile)

let program: Program | null = null
afterEach(async () => {
  await program?.stop()
  program = null
})

/** A user who accepted the built-in agreement before, so nothing covers the window. */
function acceptedBefore(dataDir: string): void {
  mkdirSync(dataDir, { recursive: true })
  writeFileSync(
    join(dataDir, 'agreement.json'),
    JSON.stringify({ version: 1, accepted: { version: 1, acceptedAt: Date.now(), source: 'bundled' } }),
  )
}

async function withTray(): Promise<Program> {
  return startProgram({ withTray: true, beforeLaunch: async (_env, dataDir) => acceptedBefore(dataDir) })
}

async function gdbus(p: Program, ...args: string[]): Promise<string> {
  const { stdout } = await run('gdbus', ['call', '--session', ...args], { env: p.env })
  return stdout
}

/** The bus name of the program's tray item, as the watcher has it. */
async function trayItem(p: Program): Promise<string> {
  return waitFor('the tray item', 15_000, async () => {
    const out = await gdbus(
      p,
      '--dest', 'org.kde.StatusNotifierWatcher',
      '--object-path', '/StatusNotifierWatcher',
      '--method', 'org.freedesktop.DBus.Properties.Get',
      'org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems',
    )
    return /org\.kde\.StatusNotifierItem-[0-9-]+/.exec(out)?.[0] ?? null
  })
}

async function clickTrayIcon(p: Program, item: string): Promise<void> {
  await gdbus(p, '--dest', item, '--object-path', '/StatusNotifierItem', '--method', 'org.kde.StatusNotifierItem.Activate', '0', '0')
}

async function chooseTrayMenu(p: Program, item: string, label: string): Promise<void> {
  const layout = await gdbus(p, '--dest', item, '--object-path', '/MenuBar', '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '@as []')
  const id = new RegExp(`\\((\\d+), \\{[^}]*'label': <'${label}'>`).exec(layout)?.[1]
  expect(id, layout).toBeDefined()
  await gdbus(p, '--dest', item, '--object-path', '/MenuBar', '--method', 'com.canonical.dbusmenu.Event', id!, 'clicked', '<0>', '0')
}

const visibility = (p: Program) => p.driver.executeScript<string>('return document.visibilityState')

async function waitForExit(pid: number, what: string): Promise<void> {
  await waitFor(what, 15_000, async () => (isRunning(pid) ? null : true))
}

test('closing hides the window to the tray, and clicking the tray icon brings it back', async () => {
  program = await withTray()
  const p = program
  const item = await trayItem(p)
  expect(await visibility(p)).toBe('visible')

  // The title bar's close button is a close request like this one.
  expect((await p.ipc('window_close', {})).status).toBe(200)
  await waitFor('the window to hide', 10_000, async () => ((await visibility(p)) === 'hidden' ? true : null))
  expect(p.pid()).not.toBeNull()
  // The first hide is remembered, so its hint is offered once.
  await waitFor('tray.json', 5000, async () => (existsSync(join(p.dataDir, 'tray.json')) ? true : null))
  expect(JSON.parse(readFileSync(join(p.dataDir, 'tray.json'), 'utf8'))).toEqual({ hintShown: true })

  await clickTrayIcon(p, item)
  await waitFor('the window to come back', 10_000, async () => ((await visibility(p)) === 'visible' ? true : null))
})

test('quitting from the tray menu with a task running asks first; confirming ends the program', async () => {
  program = await withTray()
  const p = program
  const pid = p.pid()!
  const item = await trayItem(p)
  await waitFor('the automation hooks', 10_000, () =>
    p.driver.executeScript<boolean>('return !!window.__quillomerAutomation').then((ok) => (ok ? true : null)),
  )
  await p.driver.executeScript('window.__quillomerAutomation.holdTask()')

  await chooseTrayMenu(p, item, '退出')
  const title = await waitFor('the quit confirmation', 10_000, () =>
    p.driver.executeScript<string | null>(
      "return document.querySelector('.quit-confirm-root .overlay-title')?.textContent ?? null",
    ),
  )
  expect(title).toBe('还有 1 个任务在进行')
  expect(
    await p.driver.executeScript<string>("return document.querySelector('.quit-confirm-root .quit-confirm-body').textContent"),
  ).toBe('退出后这些任务会中断。')

  // "取消" keeps the program; a later "退出" asks again.
  await p.driver.executeScript(
    "[...document.querySelectorAll('.quit-confirm-root button')].find((b) => b.textContent.trim() === '取消').click()",
  )
  await waitFor('the confirmation to close', 5000, () =>
    p.driver.executeScript<boolean>("return !document.querySelector('.quit-confirm-root')").then((gone) => (gone ? true : null)),
  )
  // Still there and answering once the page has handled the cancel.
  expect((await p.ipc('app_version', {})).status).toBe(200)
  expect(isRunning(pid)).toBe(true)

  await chooseTrayMenu(p, item, '退出')
  await waitFor('the quit confirmation again', 10_000, () =>
    p.driver.executeScript<boolean>("return !!document.querySelector('.quit-confirm-root')").then((open) => (open ? true : null)),
  )
  // The program may end before the script's answer comes back.
  await p.driver
    .executeScript("[...document.querySelectorAll('.quit-confirm-root button')].find((b) => b.textContent.trim() === '退出').click()")
    .catch(() => {})
  await waitForExit(pid, 'the program to end')
})

test('without a tray host, closing the window ends the program', async () => {
  program = await startProgram({ beforeLaunch: async (_env, dataDir) => acceptedBefore(dataDir) })
  const p = program
  const pid = p.pid()!
  await waitFor('the close interception', 10_000, async () => {
    // The frame installs it when it mounts; the brand is there by then.
    const mounted = await p.driver.executeScript<boolean>("return !!document.querySelector('#app *')")
    return mounted ? true : null
  })
  expect((await p.ipc('window_close', {})).status).toBe(200)
  await waitForExit(pid, 'the program to end')
  const log = readFileSync(join(p.dataDir, 'logs', 'app.log'), 'utf8')
  expect(log).toMatch(/\[error\] 托盘创建失败: /)
})

test('the agreement gate shows the built-in agreement at first start and remembers the consent', async () => {
  program = await startProgram()
  const p = program
  await waitFor('the agreement', 15_000, () =>
    p.driver.executeScript<string | null>("return document.querySelector('.agreement-title')?.textContent ?? null"),
  )
  expect(await p.driver.executeScript<string>("return document.querySelector('.agreement-title').textContent")).toBe(
    'Quillomer 用户协议',
  )
  await p.driver.executeScript("document.querySelector('.agreement-check input').click()")
  await p.driver.executeScript(
    "[...document.querySelectorAll('.agreement-actions button')].find((b) => b.textContent.trim() === '同意并继续').click()",
  )
  const file = join(p.dataDir, 'agreement.json')
  await waitFor('agreement.json', 10_000, async () => (existsSync(file) ? true : null))
  const saved = JSON.parse(readFileSync(file, 'utf8'))
  expect(saved).toMatchObject({ version: 1, accepted: { version: 1, source: 'bundled' } })
  expect(saved.cache).toBeUndefined()
  await waitFor('the gate to close', 5000, () =>
    p.driver.executeScript<boolean>("return !document.querySelector('.agreement-root')").then((gone) => (gone ? true : null)),
  )
})
