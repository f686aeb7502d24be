import { afterEach, describe, expect, it, vi } from 'vitest'
import { CommandError, FakeShell } from '../test-support/fakeShell'
import { destroyWindowOrClose } from './window'

let shell: FakeShell
afterEach(() => shell?.dispose())

describe('destroyWindowOrClose', () => {
  it('destroys the window', async () => {
    shell = new FakeShell().on('window_destroy', () => null)
    await destroyWindowOrClose()
    expect(shell.names()).toEqual(['window_destroy'])
  })

  it('falls back to a close without interception when destroying fails', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    shell = new FakeShell()
      .on('window_destroy', () => {
        throw new CommandError('boom')
      })
      .on('window_intercept_close', () => null)
      .on('window_close', () => null)
    await destroyWindowOrClose()
    expect(shell.names()).toEqual(['window_destroy', 'window_intercept_close', 'window_close'])
    expect(shell.argsOf('window_intercept_close')).toEqual([{ enabled: false }])
    expect(error).toHaveBeenCalledWith('窗口销毁失败，退回 close：', 'boom')
  })
})
