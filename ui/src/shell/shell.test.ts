import { beforeEach, describe, expect, it, vi } from 'vitest'

type Bridge = typeof import('../bridge/ipc')
type Shell = typeof import('./index')

interface Call {
  name: string
  args: Record<string, unknown>
}

let bridge: Bridge
let shell: Shell
let calls: Call[]
let answers: Record<string, { status: number; body: string }>
let seq: number

// Answers every command at once (null unless the test set an answer) and records it.
beforeEach(async () => {
  delete window.__quillomerDispatch
  delete window.__quillomerPending
  vi.resetModules()
  bridge = await import('../bridge/ipc')
  shell = await import('./index')
  calls = []
  answers = {}
  seq = 0
  bridge.setTransport(async (name, body) => {
    calls.push({ name, args: JSON.parse(body) as Record<string, unknown> })
    const a = answers[name] ?? { status: 200, body: 'null' }
    return { ...a, seq }
  })
})

function push(event: string, payload: unknown = null): void {
  seq += 1
  bridge.dispatchMessage({ seq, type: 'event', event, payload })
}

const settle = () => new Promise((r) => setTimeout(r, 0))

describe('window commands', () => {
  it('names each command and sends no arguments', async () => {
    const table: [() => Promise<unknown>, string][] = [
      [shell.minimizeWindow, 'window_minimize'],
      [shell.unminimizeWindow, 'window_unminimize'],
      [shell.toggleMaximizeWindow, 'window_toggle_maximize'],
      [shell.isWindowMaximized, 'window_is_maximized'],
      [shell.showWindow, 'window_show'],
      [shell.hideWindow, 'window_hide'],
      [shell.focusWindow, 'window_set_focus'],
      [shell.startWindowDragging, 'window_start_dragging'],
      [shell.closeWindow, 'window_close'],
      [shell.destroyWindow, 'window_destroy'],
      [shell.getAppVersion, 'app_version'],
    ]
    for (const [call] of table) await call()
    expect(calls).toEqual(table.map(([, name]) => ({ name, args: {} })))
  })

  it('answers the shell value and rejects with its error text', async () => {
    answers.window_is_maximized = { status: 200, body: 'true' }
    answers.app_version = { status: 200, body: '"0.1.3"' }
    answers.window_minimize = { status: 400, body: '"window not found: main"' }
    await expect(shell.isWindowMaximized()).resolves.toBe(true)
    await expect(shell.getAppVersion()).resolves.toBe('0.1.3')
    await expect(shell.minimizeWindow()).rejects.toBe('window not found: main')
  })

  it('hands resize events with the new size to the handler until it stops listening', async () => {
    const sizes: unknown[] = []
    const stop = await shell.onWindowResized((size) => sizes.push(size))
    push('window://resized', { width: 1280, height: 820 })
    stop()
    push('window://resized', { width: 10, height: 10 })
    expect(sizes).toEqual([{ width: 1280, height: 820 }])
  })
})

describe('close interception', () => {
  it('intercepts closes while a handler is registered and destroys the window unless one prevents it', async () => {
    const seen: string[] = []
    const stopA = await shell.onCloseRequested(() => {
      seen.push('a')
    })
    const stopB = await shell.onCloseRequested(async (event) => {
      seen.push(`b:${event.defaultPrevented}`)
    })
    expect(calls.map((c) => c.name)).toEqual(['window_intercept_close'])
    expect(calls[0]!.args).toEqual({ enabled: true })

    push('window://close-requested')
    await settle()
    expect(seen).toEqual(['a', 'b:false'])
    expect(calls.at(-1)!.name).toBe('window_destroy')

    stopA()
    stopB()
    stopB() // a second call changes nothing
    await settle()
    expect(calls.filter((c) => c.name === 'window_intercept_close').map((c) => c.args)).toEqual([
      { enabled: true },
      { enabled: false },
    ])
  })

  it('keeps the window when a handler prevents the close, even after another handler failed', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    await shell.onCloseRequested(() => {
      throw new Error('store flush failed')
    })
    await shell.onCloseRequested((event) => event.preventDefault())
    push('window://close-requested')
    await settle()
    expect(calls.map((c) => c.name)).not.toContain('window_destroy')
    expect(errors).toHaveBeenCalled()
  })

  it('a handler whose failure made nothing prevent the close still lets the window close', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await shell.onCloseRequested(() => Promise.reject(new Error('x')))
    push('window://close-requested')
    await settle()
    expect(calls.at(-1)!.name).toBe('window_destroy')
  })

  it('does not register the handler when the shell refuses the interception', async () => {
    answers.window_intercept_close = { status: 400, body: '"window not found: main"' }
    await expect(shell.onCloseRequested(() => {})).rejects.toBe('window not found: main')
    answers.window_intercept_close = { status: 200, body: 'null' }
    push('window://close-requested')
    await settle()
    expect(calls.map((c) => c.name)).not.toContain('window_destroy')
    // A later registration asks again.
    await shell.onCloseRequested(() => {})
    expect(calls.filter((c) => c.name === 'window_intercept_close')).toHaveLength(2)
  })
})

describe('dialogs', () => {
  it('sends the options under "options" and answers the chosen paths or null', async () => {
    answers.dialog_open = { status: 200, body: '["/home/u/a.png","/home/u/b.png"]' }
    answers.dialog_save = { status: 200, body: 'null' }
    const filters = [{ name: 'PNG', extensions: ['png'] }]
    await expect(shell.openFileDialog({ multiple: true, filters })).resolves.toEqual(['/home/u/a.png', '/home/u/b.png'])
    await expect(shell.saveFileDialog({ defaultPath: '/home/u/图片/a.png', filters })).resolves.toBeNull()
    await shell.openFileDialog()
    expect(calls).toEqual([
      { name: 'dialog_open', args: { options: { multiple: true, filters } } },
      { name: 'dialog_save', args: { options: { defaultPath: '/home/u/图片/a.png', filters } } },
      { name: 'dialog_open', args: { options: {} } },
    ])
  })
})
