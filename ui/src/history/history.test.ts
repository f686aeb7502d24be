import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { CommandError, FakeShell } from '../test-support/fakeShell'
import {
  historyKindLabel,
  historySourceLabel,
  isRowShotId,
  isStudioHistoryEntry,
  newHistoryId,
  removeHistory,
  type HistoryEntry,
} from './client'
import HistoryPage from './HistoryPage.vue'

let shell: FakeShell
beforeEach(() => {
  shell = new FakeShell()
})
afterEach(() => {
  shell.dispose()
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
})

describe('the history client', () => {
  it('sends nothing for blank ids, and trims the others', async () => {
    shell.on('remove_history', () => null)
    await removeHistory(['', '  '])
    expect(shell.calls).toEqual([])
    await removeHistory([' shot-1 ', '', 'shot-2'])
    expect(shell.argsOf('remove_history')).toEqual([{ ids: ['shot-1', 'shot-2'] }])
  })

  it.each([
    [{ id: 'x', kind: 'text', source: 'studio' }, true],
    [{ id: 'shot-1', kind: 'image' }, true],
    [{ id: 'shot-1', kind: 'text' }, false],
    [{ id: 'shot-1', kind: 'image', source: 'grid' }, false],
    [{ id: 'row-1', kind: 'image' }, false],
  ])('studio entry %o: %s', (entry, expected) => {
    expect(isStudioHistoryEntry(entry)).toBe(expected)
  })

  it.each([
    ['row-abc', true],
    ['row', false],
    ['shot-row-1', false],
    ['', false],
  ])('row shot id %s: %s', (id, expected) => {
    expect(isRowShotId(id)).toBe(expected)
  })

  it('makes ids with a UUID, or with the time and 8 characters without one', () => {
    expect(newHistoryId('chat')).toMatch(/^chat-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
    vi.stubGlobal('crypto', {})
    expect(newHistoryId('tpl')).toMatch(/^tpl-[0-9a-z]+-[0-9a-z]{8}$/)
  })

  it.each([
    ['image', '生图'],
    ['text', '生文'],
    ['workflow', '工作流'],
    ['toString', '工作流'],
  ])('kind %s is %s', (kind, label) => {
    expect(historyKindLabel(kind)).toBe(label)
  })

  it.each([
    ['grid', '多维表'],
    ['canvas', '画布流'],
    ['chat', '对话'],
    ['studio', '常规'],
    ['template', '模板'],
    [undefined, ''],
    ['market', ''],
  ])('source %s is %s', (source, label) => {
    expect(historySourceLabel(source)).toBe(label)
  })
})

const entry = (over: Partial<HistoryEntry>): HistoryEntry => ({
  id: 'e1',
  kind: 'image',
  title: '海边',
  createdAt: new Date(2026, 0, 5, 9, 7).getTime(),
  resultText: null,
  resultPath: null,
  ...over,
})

describe('the history page', () => {
  it('shows loading, then the error', async () => {
    let fail: (() => void) | null = null
    shell.on('list_history', () => new Promise((_, reject) => (fail = () => reject(new CommandError('坏了')))))
    const w = mount(HistoryPage)
    await flushPromises()
    expect(w.text()).toContain('正在读取历史')
    fail!()
    await flushPromises()
    expect(w.text()).toContain('读取失败')
    expect(w.text()).toContain('坏了')
  })

  it('shows the empty screen', async () => {
    shell.on('list_history', () => [])
    const w = mount(HistoryPage)
    await flushPromises()
    expect(w.text()).toContain('还没有历史')
  })

  it('lists the rows and opens their detail', async () => {
    shell.on('list_history', () => [
      entry({ id: 'a', source: 'grid', resultPath: '/d/outputs/a.png' }),
      entry({ id: 'b', title: '', kind: 'text', resultText: '一行\n两行' }),
      entry({ id: 'c', title: '无源', resultPath: '/d/outputs/' }),
    ])
    const w = mount(HistoryPage, { attachTo: document.body })
    await flushPromises()
    const rows = w.findAll('.history-row')
    expect(rows.map((r) => r.get('.history-meta').text())).toEqual(['多维表 · 生图 · 1月5日 09:07', '生文 · 1月5日 09:07', '生图 · 1月5日 09:07'])
    expect(rows[1]!.get('.history-result').text()).toBe('一行\n两行')
    expect(rows[1]!.find('img').exists()).toBe(false)

    const detail = async (i: number) => {
      await rows[i]!.trigger('click')
      await flushPromises()
      const overlay = w.findComponent({ name: 'ImageDetailOverlay' })
      return overlay.props() as { title: string; fileName: string | null; rows: { label: string; value: string }[]; src: string }
    }
    let d = await detail(0)
    expect(d.title).toBe('海边')
    expect(d.fileName).toBe('a.png')
    expect(d.rows.map((r) => `${r.label}:${r.value}`)).toEqual(['来源:多维表', '类型:生图', '时间:2026年1月5日 09:07:00'])
    d = await detail(1)
    expect(d.title).toBe('历史')
    expect(d.src).toBe('')
    expect(d.rows[0]!.value).toBe('—')
    d = await detail(2)
    expect(d.fileName).toBe('image.png')
    w.unmount()
  })

  it('drags a thumbnail with the title, or 历史图', async () => {
    shell.on('list_history', () => [entry({ id: 'a', resultPath: '/d/a.png' }), entry({ id: 'b', title: '', resultPath: '/d/b.png' })])
    const w = mount(HistoryPage)
    await flushPromises()
    const names: string[] = []
    for (const img of w.findAll('.history-thumb')) {
      const data = new Map<string, string>()
      const dataTransfer = { setData: (t: string, v: string) => data.set(t, v), effectAllowed: '' }
      const event = new Event('dragstart')
      Object.defineProperty(event, 'dataTransfer', { value: dataTransfer })
      img.element.dispatchEvent(event)
      const payload = JSON.parse(data.get('application/x-quillomer-media')!)
      expect(payload).toMatchObject({ source: 'history', kind: 'image' })
      names.push(payload.name)
    }
    expect(names).toEqual(['海边', '历史图'])
  })
})
