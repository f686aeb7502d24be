import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { CommandError, FakeShell } from '../../test-support/fakeShell'
import { nodeDefinition } from '..'
import { errorOf, runNode } from '../testkit'
import type { PortValue } from '../types'
import { saveFileStem } from './save'

const save = nodeDefinition('output.save')!
const img = (path: string, mimeType: string) => ({ kind: 'image' as const, path, mimeType })
const text = (value: string) => ({ kind: 'text' as const, value })

// A folder in memory behind unique_user_file and write_user_file, as the native commands behave:
// a free name gets " (n)" before its extension.
let shell: FakeShell
let files: Map<string, string>

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(new Date(2026, 0, 2, 3, 4, 5))
  shell = new FakeShell()
  files = new Map()
  shell.on('read_app_data_file', (args) => `bytes-of:${String(args.path)}`)
  shell.on('unique_user_file', async (args) => {
    await new Promise((r) => setTimeout(r, 0))
    const name = String(args.fileName)
    const dot = name.lastIndexOf('.')
    for (let n = 0; ; n++) {
      const candidate = `${String(args.dir)}/${n === 0 ? name : `${name.slice(0, dot)} (${n})${name.slice(dot)}`}`
      if (!files.has(candidate)) return candidate
    }
  })
  shell.on('write_user_file', async (args) => {
    await new Promise((r) => setTimeout(r, 0))
    files.set(String(args.path), String(args.contentsBase64))
    return null
  })
})
afterEach(() => {
  shell.dispose()
  vi.useRealTimers()
})

describe('output.save', () => {
  it.each<[string, Record<string, unknown>, string, number, PortValue, string[]]>([
    ['{node} of a title a/b', { namePattern: '{node}-{index}' }, 'a/b', 1, img('/d/o/x.png', 'image/png'), ['/save/a_b-01.png']],
    ['the default pattern under a fixed clock, lanes counting on', {}, '保存到文件夹', 3, img('/d/o/x', 'image/png'), ['/save/20260102-030405-03.png']],
    [
      'extensions by type, texts as .txt, styles ignored',
      { namePattern: '{index}' },
      't',
      1,
      [img('/a', 'image/jpeg'), img('/b', 'image/webp'), img('/c', 'image/gif'), img('/d', ''), text('你好'), { kind: 'style', id: 's', name: 'n' }],
      ['/save/01.jpg', '/save/02.webp', '/save/03.gif', '/save/04.png', '/save/05.txt'],
    ],
    ['"../x" stays inside the folder', { namePattern: '../x' }, 't', 1, text('a'), ['/save/_x.txt']],
    ['dots only fall back to the default name', { namePattern: '..' }, 't', 1, text('a'), ['/save/20260102-030405-01.txt']],
    ['path separators and Windows characters in the pattern', { namePattern: 'a\\b/c:*?"<>|' }, 't', 1, text('a'), ['/save/a_b_c_______.txt']],
    ['a trailing slash of the folder is not doubled', { dir: ' /save/ ', namePattern: 'n' }, 't', 1, text('a'), ['/save/n.txt']],
  ])('%s', async (_label, config, nodeTitle, batchIndex, value, paths) => {
    const call = await runNode(save, { config: { dir: '/save', ...config }, nodeTitle, batchIndex, inputs: { value } })
    expect(errorOf(call)).toBeUndefined()
    const out = call.outputs!.path
    expect(Array.isArray(out) ? out.map((i) => (i as { value: string }).value) : [(out as { value: string }).value]).toEqual(
      paths,
    )
  })

  it('writes an image\'s own bytes and a text\'s UTF-8', async () => {
    await runNode(save, { config: { dir: '/save', namePattern: '{index}' }, inputs: { value: [img('/d/o/a.png', 'image/png'), text('你好')] } })
    expect(files.get('/save/01.png')).toBe('bytes-of:/d/o/a.png')
    expect(atob(files.get('/save/02.txt')!)).toBe(String.fromCharCode(...new TextEncoder().encode('你好')))
  })

  it('two saves in the same second never replace each other', async () => {
    const a = runNode(save, { config: { dir: '/save' }, inputs: { value: img('/d/o/a.png', 'image/png') } })
    const b = runNode(save, { config: { dir: '/save' }, inputs: { value: img('/d/o/b.png', 'image/png') } })
    const [first, second] = await Promise.all([a, b])
    expect(first.outputs).toEqual({ path: text('/save/20260102-030405-01.png') })
    expect(second.outputs).toEqual({ path: text('/save/20260102-030405-01 (1).png') })
    expect(files.get('/save/20260102-030405-01.png')).toBe('bytes-of:/d/o/a.png')
    expect(files.get('/save/20260102-030405-01 (1).png')).toBe('bytes-of:/d/o/b.png')
  })

  it.each<[string, Record<string, unknown>, PortValue, string]>([
    ['a blank folder', { dir: '  ' }, text('a'), '先选保存目录'],
    ['nothing to write', { dir: '/save' }, [{ kind: 'style', id: 's', name: 'n' }], '没有可保存的图片或文本'],
  ])('fails for %s', async (_label, config, value, message) => {
    expect(errorOf(await runNode(save, { config, inputs: { value } }))).toBe(message)
  })

  it('a failed write fails the node with the command text, and the next save still works', async () => {
    shell.on('write_user_file', () => {
      throw new CommandError('写入文件失败: No space left on device')
    })
    expect(errorOf(await runNode(save, { config: { dir: '/save' }, inputs: { value: text('a') } }))).toBe('写入文件失败: No space left on device')
    shell.on('write_user_file', () => null)
    expect(errorOf(await runNode(save, { config: { dir: '/save' }, inputs: { value: text('a') } }))).toBeUndefined()
    expect(save.validate!({ dir: '' }, { catalog: { version: 1, models: [], styles: [] }, styles: [], templates: [], rows: [] })).toEqual(['先选保存目录'])
  })

  it('names never start with a dot', () => {
    expect(saveFileStem('.hidden', { date: new Date(), index: 1, node: 'n' })).toBe('hidden')
    expect(saveFileStem('{node}', { date: new Date(), index: 1, node: '../../etc' })).toBe('_.._etc')
  })
})
