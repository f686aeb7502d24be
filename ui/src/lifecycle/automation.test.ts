import { afterEach, describe, expect, it, vi } from 'vitest'
import { TaskQueue } from '../relay-client'
import { installAutomationHooks } from './automation'

afterEach(() => {
  delete window.__quillomerAutomation
  vi.unstubAllGlobals()
})

describe('automation hooks', () => {
  it('exist only under WebDriver', () => {
    installAutomationHooks(new TaskQueue())
    expect(window.__quillomerAutomation).toBeUndefined()
  })

  it('hold a running task until released', async () => {
    vi.stubGlobal('navigator', { ...navigator, webdriver: true })
    const queue = new TaskQueue()
    installAutomationHooks(queue)
    const id = window.__quillomerAutomation!.holdTask()
    await vi.waitFor(() => expect(queue.get(id)?.status).toBe('running'))
    window.__quillomerAutomation!.releaseTasks()
    await vi.waitFor(() => expect(queue.get(id)?.status).toBe('succeeded'))
  })
})
