import { afterEach, describe, expect, it, vi } from 'vitest'
import { dispatchMessage } from '../bridge'
import { CommandError, FakeShell } from '../test-support/fakeShell'
import { destroyWindow, onCloseRequested } from './window'

let shell: FakeShell
// Pushed messages are numbered for the life of the page (this file).
let seq = 0
afterEach(() => shell?.dispose())

function pushClose() {
  seq += 1
  dispatchMessage({ seq, type: 'event', event: 'window://close-requested', payload: null })
}

describe('window wrappers of the quit flow', () => {
  it('a close request reaches the handler; without preventDefault the window is destroyed', async () => {
    shell = new FakeShell().on('window_intercept_close', () => null).on('window_destroy', () => null)
    let prevent = true
    const handler = vi.fn((e: { preventDefault(): void }) => {
      if (prevent) e.preventDefault()
    })
    const off = await onCloseRequested(handler)
    expect(shell.argsOf('window_intercept_close')).toEqual([{ enabled: true }])
    pushClose()
    expect(handler).toHaveBeenCalledTimes(1)
    await Promise.resolve()
    expect(shell.names()).not.toContain('window_destroy')
    prevent = false
    pushClose()
    await vi.waitFor(() => expect(shell.names()).toContain('window_destroy'))
    off()
    pushClose()
    expect(handler).toHaveBeenCalledTimes(2)
  })

  it('a failed interception request unsubscribes and reports', async () => {
    shell = new FakeShell().on('window_intercept_close', () => {
      throw new CommandError('window not found: main')
    })
    const handler = vi.fn()
    await expect(onCloseRequested(handler)).rejects.toBe('window not found: main')
    pushClose()
    expect(handler).not.toHaveBeenCalled()
  })

  it('a failed destroy falls back to a close without interception', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    shell = new FakeShell()
      .on('window_destroy', () => {
        throw new CommandError('boom')
      })
      .on('window_intercept_close', () => null)
      .on('window_close', () => null)
    await destroyWindow()
    expect(shell.names()).toEqual(['window_destroy', 'window_intercept_close', 'window_close'])
    expect(shell.argsOf('window_intercept_close')).toEqual([{ enabled: false }])
    expect(error).toHaveBeenCalledWith('窗口销毁失败，退回 close：', 'boom')
  })
})
