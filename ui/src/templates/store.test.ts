import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { CommandError, FakeShell, withDocuments } from '../test-support/fakeShell'
import {
  TEMPLATES_FILE,
  favoritesFirst,
  isTemplateFilePath,
  loadTemplatePacks,
  normalizeTemplatePack,
  putTemplatePack,
  removeTemplatePack,
  renameTemplatePack,
  searchTemplatePacks,
  toggleTemplateFavorite,
} from './store'
import { testPack } from './testkit'

let shell: FakeShell
let docs: Map<string, unknown>
let deleted: string[]

beforeEach(() => {
  shell = new FakeShell()
  docs = withDocuments(shell)
  deleted = []
  shell.on('delete_app_data_file', (args) => {
    deleted.push(String(args.path))
    return null
  })
})
afterEach(() => shell.dispose())

const FILES = '/data/template-files'

describe('the templates document', () => {
  it('deletes a shared asset only with the last pack that uses it, and never a cover outside template-files', async () => {
    const shared = { id: 'asset-1', name: 'a.png', mimeType: 'image/png', path: `${FILES}/a.png` }
    const a = testPack({ id: 'tpk-a', assets: [shared, { id: 'asset-2', name: 'b.png', mimeType: 'image/png', path: `${FILES}/b.png` }], cover: '/data/outputs/cover.png' })
    const b = testPack({ id: 'tpk-b', assets: [shared] })
    docs.set(TEMPLATES_FILE, { version: 1, items: [a, b] })
    await removeTemplatePack('tpk-a')
    expect(deleted).toEqual([`${FILES}/b.png`])
    await removeTemplatePack('tpk-b')
    expect(deleted).toEqual([`${FILES}/b.png`, `${FILES}/a.png`])
    expect((docs.get(TEMPLATES_FILE) as { items: unknown[] }).items).toEqual([])
    await removeTemplatePack('tpk-unknown')
    expect(deleted).toHaveLength(2)
  })

  it.each([
    [`${FILES}/x.png`, true],
    ['C:\\Users\\u\\AppData\\q\\template-files\\x.png', true],
    [`${FILES}/../history.json`, false],
    ['/data/outputs/x.png', false],
    [`${FILES}/`, false],
    ['/home/u/template-files-old/x.png', false],
  ])('a file at %s is one of template-files: %s', (path, inside) => {
    expect(isTemplateFilePath(path)).toBe(inside)
  })

  it.each([
    ['favorite false loses the key', { favorite: false }, (p: Record<string, unknown>) => expect('favorite' in p).toBe(false)],
    ['favorite true stays', { favorite: true }, (p: Record<string, unknown>) => expect(p.favorite).toBe(true)],
    ['blank tags dropped, others trimmed', { tags: [' 电商 ', '  ', 3] }, (p: Record<string, unknown>) => expect(p.tags).toEqual(['电商'])],
    ['no tag left removes the key', { tags: [''] }, (p: Record<string, unknown>) => expect('tags' in p).toBe(false)],
    [
      'overrides keep complete entries, trimmed',
      { modelOverrides: { 'node:a': { vendor: ' v ', model: ' m ' }, ' ': { vendor: 'v', model: 'm' }, 'node:b': { vendor: 'v', model: ' ' }, 'node:c': 'x' } },
      (p: Record<string, unknown>) => expect(p.modelOverrides).toEqual({ 'node:a': { vendor: 'v', model: 'm' } }),
    ],
    ['no override left removes the key', { modelOverrides: { k: { vendor: '', model: '' } } }, (p: Record<string, unknown>) => expect('modelOverrides' in p).toBe(false)],
    ['other keys pass unchanged', { extra: { a: 1 } }, (p: Record<string, unknown>) => expect(p.extra).toEqual({ a: 1 })],
  ])('normalising: %s', (_name, patch, check) => {
    const pack = normalizeTemplatePack({ ...testPack(), ...patch })
    expect(pack).toBeDefined()
    check(pack as unknown as Record<string, unknown>)
  })

  it.each([
    ['no object', 'x'],
    ['unknown kind', { ...testPack(), kind: 'video' }],
    ['workflow no object', { ...testPack(), workflow: 'x' }],
    ['id no string', { ...testPack(), id: 3 }],
    ['name missing', { ...testPack(), name: undefined }],
  ])('normalising drops an item with %s', (_name, item) => {
    expect(normalizeTemplatePack(item)).toBeUndefined()
  })

  it('puts a new pack in front, refuses the 51st, and replaces a stored one in place at 50', async () => {
    const items = Array.from({ length: 50 }, (_, i) => testPack({ id: `tpk-${i}`, name: `p${i}` }))
    docs.set(TEMPLATES_FILE, { version: 1, items })
    await expect(putTemplatePack(testPack({ id: 'tpk-new' }))).rejects.toThrow('模板最多 50 个')
    await putTemplatePack(testPack({ id: 'tpk-7', name: '换了' }))
    const stored = (docs.get(TEMPLATES_FILE) as { items: { id: string; name: string }[] }).items
    expect(stored).toHaveLength(50)
    expect(stored[7]).toMatchObject({ id: 'tpk-7', name: '换了' })
    docs.set(TEMPLATES_FILE, { version: 1, items: items.slice(0, 2) })
    await putTemplatePack(testPack({ id: 'tpk-new' }))
    expect((docs.get(TEMPLATES_FILE) as { items: { id: string }[] }).items.map((p) => p.id)).toEqual(['tpk-new', 'tpk-0', 'tpk-1'])
  })

  it('a missing document is empty for a change; an unreadable one fails every change and writes nothing', async () => {
    await putTemplatePack(testPack({ id: 'tpk-first' }))
    expect((docs.get(TEMPLATES_FILE) as { items: unknown[] }).items).toHaveLength(1)

    shell.on('read_data_json', () => {
      throw new CommandError('读取 templates.json 失败: 格式不对')
    })
    const writes = () => shell.argsOf('write_data_json').length
    const before = writes()
    expect((await loadTemplatePacks()).items).toEqual([])
    for (const change of [
      () => putTemplatePack(testPack({ id: 'tpk-x' })),
      () => removeTemplatePack('tpk-first'),
      () => toggleTemplateFavorite('tpk-first'),
      () => renameTemplatePack('tpk-first', '新名字'),
    ]) {
      await expect(change()).rejects.toThrow('读取 templates.json 失败: 格式不对')
    }
    expect(writes()).toBe(before)
    expect(deleted).toEqual([])
  })

  it('favourite, rename, search and order', async () => {
    docs.set(TEMPLATES_FILE, {
      version: 1,
      items: [testPack({ id: 'tpk-a', name: '商品主图' }), testPack({ id: 'tpk-b', name: '海报', summary: '节日', tags: ['电商'] })],
    })
    expect(await toggleTemplateFavorite('tpk-b')).toMatchObject({ favorite: true })
    expect(await renameTemplatePack('tpk-a', '   ')).toBe(false)
    expect(await renameTemplatePack('tpk-a', `  ${'长'.repeat(40)} `, 5)).toBe(true)
    const { items } = await loadTemplatePacks()
    expect(items[0]).toMatchObject({ name: '长'.repeat(30), updatedAt: 5 })
    expect(favoritesFirst(items).map((p) => p.id)).toEqual(['tpk-b', 'tpk-a'])
    expect(searchTemplatePacks(items, ' 电商').map((p) => p.id)).toEqual(['tpk-b'])
    expect(searchTemplatePacks(items, '节日').map((p) => p.id)).toEqual(['tpk-b'])
    expect(searchTemplatePacks(items, '')).toHaveLength(2)
    expect(await toggleTemplateFavorite('tpk-b')).not.toHaveProperty('favorite')
  })
})
