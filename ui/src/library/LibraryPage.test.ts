import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { CommandError, FakeShell, withDocuments } from '../test-support/fakeShell'
import { provideImageEditor } from '../widgets'
import type { LibraryEntry } from './client'
import LibraryPage from './LibraryPage.vue'

const ROOT = '/home/me/lib'

const e = (relative: string, kind: LibraryEntry['kind'] = 'image', bytes = 3): LibraryEntry => ({
  name: relative.split('/').pop()!,
  relative,
  path: `${ROOT}/${relative}`,
  kind,
  bytes,
  modifiedAt: 0,
})

let shell: FakeShell
let wrapper: VueWrapper | null = null
let folders: Record<string, LibraryEntry[]>

beforeEach(() => {
  shell = new FakeShell()
  withDocuments(shell)
  folders = { '': [e('photos', 'folder'), e('a.png')], photos: [e('photos/old', 'folder'), e('photos/p.png')], 'photos/old': [] }
  shell.on('library_root', () => ({ root: ROOT, lastRelative: 'photos', missing: false, custom: true, configured: true, favorites: [] }))
  const listing = (args: Record<string, unknown>) => {
    const list = folders[String(args.relative)]
    if (!list) throw new CommandError('文件夹不存在')
    return { folders: list.filter((x) => x.kind === 'folder'), files: list.filter((x) => x.kind !== 'folder') }
  }
  shell.on('library_open', listing)
  shell.on('library_list', listing)
  shell.on('library_read_text', () => 'text')
  shell.on('library_import', (a) => e(String(a.fileName ?? 'x')))
  shell.on('library_move', () => null)
  shell.on('library_delete', () => null)
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  shell.dispose()
  provideImageEditor(null)
  vi.useRealTimers()
})

async function page(): Promise<VueWrapper> {
  wrapper = mount(LibraryPage, { attachTo: document.body })
  await flushPromises()
  return wrapper
}

function fakeTransfer(data: Record<string, string>, files: File[] = []): DataTransfer {
  return { types: Object.keys(data), getData: (t: string) => data[t] ?? '', files, dropEffect: 'none' } as unknown as DataTransfer
}

async function drop(w: VueWrapper, dt: DataTransfer): Promise<void> {
  const event = new Event('drop', { bubbles: true, cancelable: true })
  Object.defineProperty(event, 'dataTransfer', { value: dt })
  w.get('[data-testid="library-main"]').element.dispatchEvent(event)
  await flushPromises()
}

const media = (payload: object) => fakeTransfer({ 'application/x-quillomer-media': JSON.stringify(payload) })
const message = (w: VueWrapper) => (w.find('.library-message').exists() ? w.get('.library-message span').text() : '')

describe('the library page', () => {
  it('opens the remembered folder, and the root when that is gone', async () => {
    let w = await page()
    expect(shell.argsOf('library_open')).toEqual([{ relative: 'photos' }])
    expect(w.findAll('.library-item').map((x) => x.attributes('data-relative'))).toEqual(['photos/old', 'photos/p.png'])
    w.unmount()
    delete folders.photos
    w = await page()
    expect(w.findAll('.library-item').map((x) => x.attributes('data-relative'))).toEqual(['photos', 'a.png'])
  })

  it('splits search hits into the current folder and elsewhere, and drops a stale answer', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true })
    const answers: Record<string, () => Promise<unknown>> = {}
    let release: (() => void) | null = null
    shell.on('library_search', (a) => answers[String(a.query)]!())
    answers.p = () =>
      new Promise((resolve) => {
        release = () => resolve({ folders: [], files: [e('stale.png')], truncated: false })
      })
    answers.pn = async () => ({ folders: [e('pngs', 'folder')], files: [e('photos/p.png'), e('x/deep.png')], truncated: true })
    const w = await page()
    const input = async (text: string) => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'f', ctrlKey: true }))
      await flushPromises()
      const field = w.get('.library-search input')
      await field.setValue(text)
      vi.advanceTimersByTime(180)
      await flushPromises()
    }
    await input('p')
    await input('pn')
    release!()
    await flushPromises()
    const blocks = w.findAll('.library-items')
    expect(blocks[0]!.findAll('.library-item').map((x) => x.attributes('data-relative'))).toEqual(['photos/p.png'])
    expect(blocks[1]!.findAll('.library-item').map((x) => x.attributes('data-relative'))).toEqual(['pngs', 'x/deep.png'])
    expect(w.text()).toContain('只显示前 500 条')
    expect(w.text()).not.toContain('stale')
    expect(shell.argsOf('library_search')).toEqual([
      { relative: '', query: 'p' },
      { relative: '', query: 'pn' },
    ])
  })

  it.each([
    ['moves a library entry to another folder', { source: 'library', kind: 'image', name: 'a.png', path: `${ROOT}/a.png` }, 'library_move', { relative: 'a.png', dest: 'photos' }, ''],
    ['does nothing on its own folder', { source: 'library', kind: 'image', name: 'p.png', path: `${ROOT}/photos/p.png` }, null, null, ''],
    ['copies the root path itself', { source: 'library', kind: 'image', name: 'lib', path: ROOT }, 'library_import', { relative: 'photos', fileName: null, bytesBase64: null, srcPath: ROOT }, ''],
    ['imports a text as 文本.txt', { source: 'external', kind: 'text', name: '', text: 'hi' }, 'library_import', { relative: 'photos', fileName: '文本.txt', bytesBase64: 'aGk=', srcPath: null }, ''],
    ['refuses a text over 50MB', { source: 'grid', kind: 'text', name: 'n', text: 'x'.repeat(52_428_801) }, null, null, '超过 50MB'],
    ['copies a path by srcPath', { source: 'history', kind: 'image', name: 'o.png', path: '/d/o.png' }, 'library_import', { relative: 'photos', fileName: null, bytesBase64: null, srcPath: '/d/o.png' }, ''],
    ['has nothing to copy without a path', { source: 'history', kind: 'video', name: 'v.mp4', path: '' }, null, null, '没有可拷的文件'],
  ] as const)('a drop %s', async (_, payload, command, args, note) => {
    const w = await page()
    await drop(w, media(payload))
    const calls = shell.calls.filter((c) => c.name === 'library_move' || c.name === 'library_import')
    expect(calls).toEqual(command ? [{ name: command, args }] : [])
    expect(message(w)).toBe(note)
  })

  it('notes a file over 50 MiB among three and imports the others; a cancel adds no note', async () => {
    const big = new File(['x'], 'big.mov')
    Object.defineProperty(big, 'size', { value: 52_428_801 })
    const w = await page()
    await drop(w, fakeTransfer({}, [new File(['a'], 'one.txt'), big, new File(['c'], 'three.txt')]))
    expect(shell.argsOf('library_import').map((a) => a.fileName)).toEqual(['one.txt', 'three.txt'])
    expect(message(w)).toBe('「big.mov」超过 50MB')

    // The second import hangs until the user cancels.
    let hang: (() => void) | null = null
    let n = 0
    shell.on('library_import', (a) => {
      n += 1
      if (n === 2) return new Promise((resolve) => (hang = () => resolve(e('two.txt'))))
      if (n === 3) throw new CommandError('不该导入')
      return e(String(a.fileName))
    })
    await drop(w, fakeTransfer({}, [new File(['a'], 'one.txt'), new File(['b'], 'two.txt'), new File(['c'], 'three.txt')]))
    expect(w.text()).toContain('正在导入 2 / 3 · two.txt')
    await w.findAll('button').find((b) => b.text() === '取消')!.trigger('click')
    hang!()
    await flushPromises()
    expect(n).toBe(2)
    expect(message(w)).toBe('')
    expect(w.find('.library-progress').exists()).toBe(false)
  })

  it('Ctrl+F does nothing with a dialog open, the editor busy, or Alt or Shift held', async () => {
    const w = await page()
    const press = async (init: KeyboardEventInit) => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'f', ...init }))
      await flushPromises()
      return w.find('.library-search input').exists()
    }
    expect(await press({ ctrlKey: true, altKey: true })).toBe(false)
    expect(await press({ ctrlKey: true, shiftKey: true })).toBe(false)
    await w.findAll('button').find((b) => b.text().includes('新建文件夹'))!.trigger('click')
    expect(await press({ ctrlKey: true })).toBe(false)
    await w.findAll('button').find((b) => b.text().includes('新建文件夹'))!.trigger('click') // toolbar again: still open
    ;(w.vm as unknown as { $: { setupState: { newFolder: { open: boolean } } } }).$.setupState.newFolder.open = false
    await flushPromises()
    provideImageEditor({ open: async () => true, isOpen: () => true, preload: () => {} })
    expect(await press({ ctrlKey: true })).toBe(false)
    provideImageEditor(null)
    expect(await press({ ctrlKey: true })).toBe(true)
  })

  it('deleting the open folder opens its parent', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true })
    shell.on('library_search', () => ({ folders: [e('photos/old', 'folder')], files: [], truncated: false }))
    const w = await page()
    await w.get('[data-relative="photos/old"]').trigger('click')
    await flushPromises()
    expect(shell.argsOf('library_open').at(-1)).toEqual({ relative: 'photos/old' })
    // The open folder, found by the search, deleted from its menu.
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'f', ctrlKey: true }))
    await flushPromises()
    await w.get('.library-search input').setValue('old')
    vi.advanceTimersByTime(180)
    await flushPromises()
    await w.get('[data-relative="photos/old"]').trigger('contextmenu')
    await w.findAll('.library-menu button').find((b) => b.text() === '删除')!.trigger('click')
    await flushPromises()
    const confirm = [...document.querySelectorAll<HTMLButtonElement>('button.is-danger')].find((b) => b.textContent?.trim() === '删除')
    confirm!.click()
    await flushPromises()
    expect(shell.argsOf('library_delete')).toEqual([{ relative: 'photos/old' }])
    expect(shell.argsOf('library_open').at(-1)).toEqual({ relative: 'photos' })
  })
})

describe('a folder of many entries', () => {
  /**
   * Opens a folder of `entries` and lets its first screen paint and the first slice of its text
   * reads run, each slice's clock running out at once so that later slices wait for the timers.
   */
  async function firstTextSlice(entries: LibraryEntry[]) {
    folders.notes = entries
    shell.on('library_root', () => ({ root: ROOT, lastRelative: 'notes', missing: false, custom: true, configured: true, favorites: [] }))
    vi.useFakeTimers({ toFake: ['setTimeout'] })
    const w = await page()
    expect(w.findAll('.library-item').length).toBeGreaterThan(0)
    expect(shell.argsOf('library_read_text')).toEqual([])
    await new Promise((painted) => requestAnimationFrame(painted))
    const now = vi.spyOn(performance, 'now')
    let t = 0
    now.mockImplementation(() => (t += 4))
    await vi.advanceTimersToNextTimerAsync()
    const first = shell.argsOf('library_read_text').length
    expect(first).toBeGreaterThan(0)
    return { w, first, now }
  }

  it('reads its small texts once the first screen is painted, a slice at a time', async () => {
    const texts = Array.from({ length: 3000 }, (_, i) => e(`notes/${i}.txt`, 'text', 10))
    const { first, now } = await firstTextSlice([...texts, e('notes/large.md', 'text', 262_145), e('notes/edge.md', 'text', 262_144)])
    expect(first).toBeLessThan(texts.length)
    await vi.runAllTimersAsync()
    await flushPromises()
    now.mockRestore()
    const read = shell.argsOf('library_read_text').map((a) => a.relative)
    expect(read).toEqual([...texts.map((x) => x.relative), 'notes/edge.md'])
  })

  it('ends its text reads when the page goes', async () => {
    const { w, first, now } = await firstTextSlice(Array.from({ length: 3000 }, (_, i) => e(`notes/${i}.txt`, 'text', 10)))
    w.unmount()
    await vi.runAllTimersAsync()
    now.mockRestore()
    expect(shell.argsOf('library_read_text')).toHaveLength(first)
  })

  it('shows its first screen in the order it came, then the order by favourites and Chinese collation', async () => {
    // Names whose byte order (the listing's) and collation order differ: 张 sorts after 阿 by
    // pinyin, before it by code point.
    const many: LibraryEntry[] = []
    for (let i = 0; i < 20_000; i++) many.push(e(`big/${['张', '阿', 'b', 'A'][i % 4]}${String(i).padStart(5, '0')}.png`))
    many.push(e('big/zz', 'folder'))
    folders.big = many
    shell.on('library_root', () => ({ root: ROOT, lastRelative: 'big', missing: false, custom: true, configured: true, favorites: ['big/b00002.png'] }))
    // The sort's later slices wait for the test.
    vi.useFakeTimers({ toFake: ['setTimeout'] })
    const w = await page()
    const names = () => w.findAll('.library-item').map((x) => x.attributes('data-relative'))
    const listed = [many.at(-1)!, ...many.slice(0, -1)].map((x) => x.relative)
    expect(names()).toEqual(listed.slice(0, names().length))
    const sorted = [...many].sort((a, b) => {
      const rank = (x: LibraryEntry) => (x.kind === 'folder' ? 0 : x.relative === 'big/b00002.png' ? 1 : 2)
      return rank(a) - rank(b) || new Intl.Collator('zh-CN').compare(a.name, b.name)
    })
    // The sort begins after the frame that paints the first screen.
    await new Promise((painted) => requestAnimationFrame(painted))
    await vi.runAllTimersAsync()
    await flushPromises()
    expect(names()).toEqual(sorted.map((x) => x.relative).slice(0, names().length))
    expect(names().length).toBeLessThan(200)
  })
})
