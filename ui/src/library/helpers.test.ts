import { describe, expect, it } from 'vitest'
import type { LibraryEntry } from './client'
import { dragMime, dragPayload, menuPlacement, planDrop, sortEntries, sortInSlices, tilePixels } from './helpers'

const entry = (relative: string, kind: LibraryEntry['kind'] = 'image'): LibraryEntry => ({
  name: relative.split('/').pop()!,
  relative,
  path: `/lib/${relative}`,
  kind,
  bytes: 1,
  modifiedAt: 0,
})

describe('library helpers', () => {
  it.each([
    ['a.JPG', 'image', 'image/jpeg'],
    ['a.webp', 'image', 'image/webp'],
    ['noext', 'image', 'image/png'],
    ['clip.MOV', 'video', 'video/mov'],
    ['clip', 'video', 'video/mp4'],
    ['notes.md', 'text', 'text/plain'],
  ] as const)('%s (%s) drags as %s', (name, kind, mime) => {
    expect(dragMime(name, kind)).toBe(mime)
  })

  it('drags texts with their cached text, and no folders or other files', () => {
    const texts = new Map([['n.txt', 'hello']])
    expect(dragPayload(entry('n.txt', 'text'), texts)).toEqual({
      source: 'library',
      kind: 'text',
      name: 'n.txt',
      path: '/lib/n.txt',
      mimeType: 'text/plain',
      text: 'hello',
    })
    expect(dragPayload(entry('dir', 'folder'), texts)).toBeNull()
    expect(dragPayload(entry('a.zip', 'other'), texts)).toBeNull()
  })

  it.each([
    ['s', 80],
    ['m', 112],
    ['l', 160],
    ['xl', 220],
    ['huge', 112],
    ['toString', 112],
  ])('tile %s is %i px', (id, px) => {
    expect(tilePixels(id)).toBe(px)
  })

  it('places the menu 176 px wide, 8 px inside the window, 180 or 148 px high', () => {
    const viewport = { width: 1000, height: 800 }
    expect(menuPlacement(100, 100, viewport, false)).toEqual({ left: 100, top: 100 })
    expect(menuPlacement(990, 790, viewport, false)).toEqual({ left: 1000 - 176 - 8, top: 800 - 148 - 8 })
    expect(menuPlacement(990, 790, viewport, true)).toEqual({ left: 816, top: 800 - 180 - 8 })
    expect(menuPlacement(-20, 2, viewport, true)).toEqual({ left: 8, top: 8 })
  })

  it('sorts folders first, favourites first, then in Chinese collation', () => {
    const list = [entry('b.png'), entry('吧.png'), entry('z', 'folder'), entry('a.png'), entry('中', 'folder'), entry('c.png'), entry('阿.png')]
    // Chinese by pinyin (阿 a, 吧 ba), ahead of Latin letters.
    expect(sortEntries(list, ['c.png', '中']).map((e) => e.relative)).toEqual(['中', 'z', 'c.png', '阿.png', '吧.png', 'a.png', 'b.png'])
  })

  it.each([
    ['a library entry to another folder moves', { source: 'library', kind: 'image', name: 'x.png', path: '/lib/p/x.png' }, 'q', { type: 'move', relative: 'p/x.png' }],
    ['onto its own folder does nothing', { source: 'library', kind: 'image', name: 'x.png', path: '/lib/p/x.png' }, 'p', { type: 'nothing' }],
    ['letter case counts', { source: 'library', kind: 'image', name: 'x.png', path: '/LIB/p/x.png' }, 'q', { type: 'path', srcPath: '/LIB/p/x.png' }],
    ['the root itself falls through', { source: 'library', kind: 'image', name: 'lib', path: '/lib/' }, 'q', { type: 'path', srcPath: '/lib/' }],
    ['a text becomes 文本.txt', { source: 'external', kind: 'text', name: '', text: '你好' }, '', { type: 'text', fileName: '文本.txt', text: '你好' }],
    ['".txt" is added to a name without a dot', { source: 'grid', kind: 'text', name: ' 笔记 ', text: 't' }, '', { type: 'text', fileName: '笔记.txt', text: 't' }],
    ['a name with a dot stays', { source: 'grid', kind: 'text', name: 'a.md', text: 't' }, '', { type: 'text', fileName: 'a.md', text: 't' }],
    ['a text over 50MB is refused', { source: 'grid', kind: 'text', name: '', text: 'x'.repeat(52_428_801) }, '', { type: 'error', text: '超过 50MB' }],
    ['a path is copied', { source: 'history', kind: 'image', name: 'o.png', path: '/d/outputs/o.png' }, 'q', { type: 'path', srcPath: '/d/outputs/o.png' }],
    ['nothing to copy', { source: 'history', kind: 'image', name: 'o.png' }, 'q', { type: 'error', text: '没有可拷的文件' }],
  ] as const)('drop: %s', (_, payload, target, plan) => {
    expect(planDrop(payload, '/lib', target)).toEqual(plan)
  })
})

describe('sorting between frames', () => {
  it('gives the stable order of a plain sort, in several slices', () => {
    const list = Array.from({ length: 5000 }, (_, i) => ({ key: (i * 7919) % 97, at: i }))
    const slices: (() => void)[] = []
    let result: typeof list | null = null
    sortInSlices(list, (a, b) => a.key - b.key, (sorted) => (result = sorted), { sliceMs: 0, later: (f) => slices.push(f) })
    let count = 0
    while (slices.length) {
      slices.shift()!()
      count++
    }
    expect(count).toBeGreaterThan(10)
    expect(result).toEqual([...list].sort((a, b) => a.key - b.key))
  })

  it('stops when abandoned', () => {
    const slices: (() => void)[] = []
    let finished = false
    const abandon = sortInSlices(Array.from({ length: 3000 }, (_, i) => -i), (a, b) => a - b, () => (finished = true), { sliceMs: 0, later: (f) => slices.push(f) })
    abandon()
    while (slices.length) slices.shift()!()
    expect(finished).toBe(false)
  })
})
