import { afterEach, describe, expect, it } from 'vitest'
import { fakeCommands, type FakeCommands } from '../frame/testing'
import { applyUpdateProgress, retryUpdateDownload, startUpdateDownload, updateState } from './client'
import { isReadyVersion, ringOffset, updateCheckSummary, updateEntryView, updateNoticeHint, updatePercent } from './view'

let fake: FakeCommands | null = null
afterEach(() => {
  fake?.restore()
  fake = null
  Object.assign(updateState, { phase: 'idle', version: '', downloaded: 0, total: null, error: '', supported: true, lastSeq: -1 })
})

const base = { version: 'v0.1.4', downloaded: 512, total: 1024 as number | null, supported: true }

describe('update views', () => {
  it('entry view by phase', () => {
    const cases = [
      { phase: 'downloading' as const, total: 1024, expect: { mode: 'downloading', percentLabel: '50%', statusText: '下载中 50%', ringPercent: 50, indeterminate: false } },
      {
        phase: 'downloading' as const,
        total: null,
        expect: { mode: 'downloading', percentLabel: '', statusText: '下载中', ringPercent: 0, indeterminate: true, tooltip: 'Quillomer v0.1.4 beta · 下载中' },
      },
      { phase: 'ready' as const, total: 1024, expect: { mode: 'ready', percentLabel: '100%', action: 'restart', badge: 'primary', ringPercent: 100 } },
      { phase: 'error' as const, total: 1024, expect: { mode: 'error', statusText: '下载失败', action: 'retry', badge: 'danger' } },
      { phase: 'idle' as const, total: 1024, expect: { visible: false, mode: 'hidden' } },
    ]
    for (const c of cases) expect(updateEntryView({ ...base, phase: c.phase, total: c.total }), c.phase).toMatchObject(c.expect)
    expect(updateEntryView({ ...base, phase: 'ready', version: '' }).title).toBe('Quillomer beta')
    expect(updateEntryView({ ...base, phase: 'ready', supported: false }).visible).toBe(false)
    expect(ringOffset(50)).toBeCloseTo(100.53 * 0.5)
    expect([updatePercent(1, 0), updatePercent(5, 1000), updatePercent(2000, 1000), updatePercent(NaN, 10)]).toEqual([0, 1, 100, 0])
  })

  it('ready versions, summaries and hints', () => {
    expect(isReadyVersion('ready', 'v2.4.0', '2.4.0')).toBe(true)
    expect(isReadyVersion('ready', '2.4.0', 'v')).toBe(false)
    expect(isReadyVersion('downloading', '2.4.0', '2.4.0')).toBe(false)
    expect(updateCheckSummary({ available: false, phase: 'idle', readyVersion: '', foundVersion: '' })).toBe('已是最新版本')
    expect(updateCheckSummary({ available: true, phase: 'ready', readyVersion: '2.4.0', foundVersion: 'v2.4.0' })).toBe('新版本已下载好，点侧栏「重启更新」')
    expect(updateCheckSummary({ available: true, phase: 'ready', readyVersion: '2.4.0', foundVersion: '2.5.0' })).toBe('已在后台下载，进度见侧栏')
    expect(['downloading', 'ready', 'error', 'idle'].map(updateNoticeHint)).toEqual([
      '正在后台下载，进度见侧栏',
      '已下载好，点侧栏「重启更新」',
      '下载失败，可在侧栏重试',
      '',
    ])
  })
})

describe('the updater client', () => {
  it('applies snapshots in seq order', () => {
    applyUpdateProgress({ phase: 'downloading', version: '0.2.0', downloaded: 10, total: 100, error: '', seq: 5 })
    applyUpdateProgress({ phase: 'idle', version: '', downloaded: 0, total: null, error: '', seq: 4 })
    expect(updateState.phase).toBe('downloading')
    applyUpdateProgress({ phase: 'ready', version: '0.2.0', downloaded: 100, total: 100, error: '', seq: 5 })
    expect(updateState.phase).toBe('ready')
    applyUpdateProgress({ phase: 'weird', version: null, downloaded: 'x', total: '7' })
    expect(updateState).toMatchObject({ phase: 'idle', version: '', downloaded: 0, total: null, lastSeq: 5 })
  })

  it('a local-mode refusal hides the entry for good; a retry shows the download at once', async () => {
    fake = fakeCommands({
      update_download: () => {
        throw '本地模式没有更新地址'
      },
    })
    expect(await startUpdateDownload()).toBe(false)
    expect(updateState.supported).toBe(false)
    applyUpdateProgress({ phase: 'ready', version: '0.2.0', downloaded: 1, total: 1, error: '', seq: 1 })
    expect(updateEntryView(updateState).visible).toBe(false)

    fake.restore()
    fake = fakeCommands({
      update_download: () => null,
      update_state: () => ({ phase: 'error', version: '0.2.0', downloaded: 3, total: 9, error: '连不上更新服务器', seq: 2 }),
    })
    await retryUpdateDownload()
    expect(updateState).toMatchObject({ phase: 'downloading', downloaded: 0, total: null, error: '' })
  })
})
