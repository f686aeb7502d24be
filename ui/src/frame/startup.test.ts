import { describe, expect, it, vi } from 'vitest'
import { createStartup } from './startup'
import type { StartupService } from './wiring'

function deferred() {
  let open!: () => void
  let refuse!: (e: unknown) => void
  const promise = new Promise<void>((resolve, reject) => {
    open = resolve
    refuse = reject
  })
  return { promise, open, refuse }
}

function recordingServices(log: string[]) {
  const make = (name: string, opts: { failStart?: boolean } = {}): StartupService => ({
    start: () => {
      log.push(`start ${name}`)
      if (opts.failStart) throw new Error(`${name} broke`)
    },
    stop: () => log.push(`stop ${name}`),
  })
  return {
    lan: make('lan'),
    feedback: make('feedback'),
    catalog: make('catalog'),
    notices: make('notices', { failStart: true }),
    updater: make('updater'),
  }
}

describe('start-up sequence', () => {
  it('starts nothing before the gate opens, then everything in order', async () => {
    const log: string[] = []
    const gate = deferred()
    let idle: (() => void) | null = null
    const startup = createStartup({
      gate: () => gate.promise,
      services: recordingServices(log),
      idleWork: () => log.push('preload editor'),
      scheduleIdle: (task) => {
        idle = task
        return () => (idle = null)
      },
    })
    const running = startup.run()
    await Promise.resolve()
    await new Promise((r) => setTimeout(r, 0))
    expect(log).toEqual([])
    expect(idle).toBeNull()

    gate.open()
    await running
    expect(log).toEqual(['start catalog', 'start updater', 'start notices', 'start feedback', 'start lan'])
    expect(idle).not.toBeNull()
    idle!()
    expect(log.at(-1)).toBe('preload editor')

    startup.stop()
    expect(log.slice(-5)).toEqual(['stop catalog', 'stop updater', 'stop notices', 'stop feedback', 'stop lan'])
  })

  it('never starts anything when stopped while waiting for the gate', async () => {
    const log: string[] = []
    const gate = deferred()
    const scheduleIdle = vi.fn(() => () => {})
    const startup = createStartup({ gate: () => gate.promise, services: recordingServices(log), idleWork: () => {}, scheduleIdle })
    const running = startup.run()
    startup.stop()
    gate.open()
    await running
    expect(log).toEqual([])
    expect(scheduleIdle).not.toHaveBeenCalled()
  })

  it('cancels the idle work when stopped before it ran', async () => {
    const cancel = vi.fn()
    const work = vi.fn()
    const startup = createStartup({ gate: null, services: {}, idleWork: work, scheduleIdle: () => cancel })
    await startup.run()
    startup.stop()
    expect(cancel).toHaveBeenCalledOnce()
    expect(work).not.toHaveBeenCalled()
  })

  it('runs at once without a gate, and only once', async () => {
    const log: string[] = []
    const startup = createStartup({ gate: null, services: recordingServices(log) })
    await Promise.all([startup.run(), startup.run()])
    expect(log.filter((l) => l.startsWith('start'))).toHaveLength(5)
  })

  it('starts nothing when the gate fails', async () => {
    const log: string[] = []
    const startup = createStartup({ gate: () => Promise.reject(new Error('declined')), services: recordingServices(log) })
    await startup.run()
    expect(log).toEqual([])
  })

  it('goes on when a service fails to start, and stops only what it started', async () => {
    const log: string[] = []
    const services = recordingServices(log)
    const asyncFailure: StartupService = { start: () => Promise.reject(new Error('x')), stop: () => log.push('stop async') }
    const startup = createStartup({ gate: null, services: { notices: services.notices, lan: services.lan, feedback: asyncFailure } })
    await startup.run()
    expect(log).toEqual(['start notices', 'start lan'])
    startup.stop()
    expect(log.slice(2)).toEqual(['stop notices', 'stop async', 'stop lan'])
  })
})
