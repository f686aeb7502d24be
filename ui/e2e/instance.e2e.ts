// One program per session: a second launch hands over to the first and ends; the window closes
// only when the page lets it.
import { afterEach, expect, test } from 'vitest'
import { childPids, isRunning, launchAgain, startProgram, waitFor, type Program } from './harness'

let program: Program | null = null
afterEach(async () => {
  await program?.stop()
  program = null
})

const pageState = (p: Program) =>
  p.driver.executeScript<{ visibility: string; focused: boolean }>(
    'return { visibility: document.visibilityState, focused: document.hasFocus() }',
  )

test('a second launch brings the hidden window back, focused, and exits 0', async () => {
  program = await startProgram()
  const p = program
  const first = p.pid()!
  expect((await p.ipc('window_hide', {})).status).toBe(200)
  await waitFor('the window to be hidden', 10_000, async () => ((await pageState(p)).visibility === 'hidden' ? true : null))

  // Its arguments are ignored: neither an unknown option nor a file changes anything.
  expect(await launchAgain(p.env, ['--unknown-option', '/tmp/some file.png'])).toBe(0)
  await waitFor('the window to come back with the focus', 10_000, async () => {
    const s = await pageState(p)
    return s.visibility === 'visible' && s.focused ? true : null
  })
  expect(p.pid()).toBe(first)
  expect(childPids(first, 'quillomer')).toEqual([]) // no second program was left running

  // quit_app ends the program (the page may go before its answer arrives).
  await p.ipc('quit_app', {}).catch(() => null)
  await waitFor('the program to end', 10_000, async () => (isRunning(first) ? null : true))
})

test('a close request goes to the page while it intercepts closes; destroying the window ends the program', async () => {
  program = await startProgram()
  const p = program
  const pid = p.pid()!
  // The test stands in for the page's own close handling: it counts the requests and keeps them
  // from the front end, which would otherwise decide the window's fate itself.
  await p.driver.executeScript(`
    window.__closeRequests = 0;
    const original = window.__quillomerDispatch;
    window.__quillomerDispatch = (m) => {
      if (m.type === 'event' && m.event === 'window://close-requested') { window.__closeRequests++; m = { ...m, event: 'e2e://swallowed' } }
      original(m);
    };`)

  expect((await p.ipc('window_intercept_close', { enabled: true })).status).toBe(200)
  expect((await p.ipc('window_close', {})).status).toBe(200)
  await waitFor('the close request in the page', 5000, async () =>
    (await p.driver.executeScript<number>('return window.__closeRequests')) === 1 ? true : null,
  )
  // The intercepted close left the program running: it still answers.
  expect((await p.ipc('app_version', {})).status).toBe(200)
  expect(isRunning(pid)).toBe(true)

  // The page may go before the test hears the answer.
  await p.ipc('window_destroy', {}).catch(() => null)
  await waitFor('the program to end', 10_000, async () => (isRunning(pid) ? null : true))
})
