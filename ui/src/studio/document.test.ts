import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { CommandFailure, FakeShell, PNG_B64, makeCatalog, withDocuments } from '../grid/testkit'
import { loadStudio, readShot, saveStudio, serializeStudio, storedReferencePaths } from './document'
import type { StudioShot } from './draft'

const catalog = makeCatalog()

function shot(id: string, createdAt: number, extra: Partial<StudioShot> = {}): StudioShot {
  return {
    id,
    status: 'succeeded',
    mode: 'text',
    path: `/data/outputs/${id}.png`,
    vendor: 'gpt',
    model: 'gpt-image-2',
    aspectRatio: '1:1',
    imageResolution: '2K',
    imageQuality: '',
    rawPrompt: 'p',
    finalPrompt: 'p',
    styleId: '',
    refPaths: [],
    createdAt,
    ...extra,
  }
}

describe('studio documents', () => {
  let shell: FakeShell
  let docs: Map<string, unknown>
  let history: unknown[]
  let saved: Record<string, unknown>[]

  beforeEach(() => {
    shell = new FakeShell()
    docs = withDocuments(shell)
    history = []
    saved = []
    shell.on('list_history', () => history)
    shell.on('save_local_file', (args) => {
      saved.push(args)
      return `/data/${String(args.subdirectory)}/${String(args.suggestedName)}`
    })
  })
  afterEach(() => shell.dispose())

  it('starts from the default draft without documents', async () => {
    const { draft, shots } = await loadStudio(catalog)
    expect(draft).toMatchObject({ mode: 'text', vendor: 'gpt', model: 'gpt-image-2', prompt: '', count: 1, refs: [] })
    expect(shots).toEqual([])
    expect(shell.argsOf('write_data_json')).toEqual([])
  })

  it('treats an unreadable studio.json as missing', async () => {
    docs.set('studio.json', new CommandFailure('读取失败'))
    const { draft } = await loadStudio(catalog)
    expect(draft.model).toBe('gpt-image-2')
  })

  it.each([
    ['not an object', 5, undefined],
    ['no status, no prompts, no path', { id: 'x' }, undefined],
    [
      'an oldest entry with only a path',
      { path: '/o/a.png', prompt: '猫', aspectRatio: '3:4', createdAt: 5 },
      { status: 'succeeded', mode: 'text', path: '/o/a.png', rawPrompt: '猫', finalPrompt: '猫', aspectRatio: '3:4', createdAt: 5, vendor: '', refPaths: [] },
    ],
    [
      'a current entry without status and with a path',
      { id: 'shot-1', rawPrompt: 'a', path: '/o/b.png', refPaths: [' /r/1.png ', '', 3] },
      { id: 'shot-1', status: 'succeeded', mode: 'reference', path: '/o/b.png', rawPrompt: 'a', finalPrompt: '', refPaths: ['/r/1.png'], createdAt: 0 },
    ],
    [
      'a current entry without status or path',
      { id: 'shot-2', finalPrompt: 'f', prompt: 'p', mode: 'text', error: 'e', finishedAt: 9 },
      { status: 'failed', mode: 'text', rawPrompt: 'p', finalPrompt: 'f', error: 'e', finishedAt: 9 },
    ],
    [
      'a stored status is kept',
      { id: 'shot-3', status: 'cancelled', rawPrompt: '' },
      { status: 'cancelled', rawPrompt: '' },
    ],
  ])('reads a shot: %s', (_name, value, expected) => {
    const read = readShot(value)
    if (expected === undefined) expect(read).toBeUndefined()
    else expect(read).toMatchObject(expected)
    if (read && !(value as { id?: string }).id) expect(read.id).toMatch(/^shot-/)
  })

  it('reads shots newest first, closes unfinished ones and keeps the 80 newest of 85', async () => {
    const shots = Array.from({ length: 85 }, (_, i) => shot(`shot-${i}`, 1000 + i, i === 84 ? { status: 'running' } : {}))
    docs.set('studio.json', { version: 3, prompt: 'hi', vendor: 'gpt', model: 'gpt-image-2', count: 2, shots })
    const loaded = await loadStudio(catalog)
    expect(loaded.shots).toHaveLength(80)
    expect(loaded.shots[0]).toMatchObject({ id: 'shot-84', status: 'failed', error: '上次未完成' })
    expect(loaded.shots.at(-1)!.id).toBe('shot-5')
    expect(loaded.draft).toMatchObject({ prompt: 'hi', count: 2 })
  })

  it('fills missing aspect and resolution with 1:1 and 2K before fitting them', async () => {
    docs.set('studio.json', { vendor: 'gpt', model: 'gpt-image-2', shots: [] })
    const { draft } = await loadStudio(catalog)
    expect(draft).toMatchObject({ aspectRatio: '1:1', imageResolution: '2K', imageQuality: 'auto', styleId: '' })
  })

  it('migrates references: inline data URLs, bare lists, objects, and the extra ones', async () => {
    docs.set('studio.json', {
      version: 2,
      vendor: 'gpt',
      model: 'gpt-image-2',
      refs: [
        { name: 'inline.png', dataUrl: `data:image/png;base64,${PNG_B64}` },
        { path: '/data/refs/kept.png' },
        { name: 'nothing' },
      ],
      shots: [],
    })
    const loaded = await loadStudio(catalog)
    expect(loaded.draft.mode).toBe('reference')
    expect(loaded.draft.refs).toEqual([
      { name: 'inline.png', dataUrl: '', path: expect.stringMatching(/^\/data\/refs\/[0-9a-z]+-[0-9a-z]{4}-inline\.png$/), mimeType: 'image/png' },
      { name: 'image', dataUrl: '', path: '/data/refs/kept.png' },
    ])
    expect(saved[0]).toMatchObject({ contentsBase64: PNG_B64, subdirectory: 'refs' })
    // Stored at once: the new studio.json has no inline references, studio-refs.json has both.
    expect(docs.get('studio.json')).not.toHaveProperty('refs')
    expect(docs.get('studio-refs.json')).toEqual({
      version: 1,
      refs: [
        { name: 'inline.png', mimeType: 'image/png', path: loaded.draft.refs[0]!.path },
        { name: 'image', mimeType: '', path: '/data/refs/kept.png' },
      ],
    })
    // Read back in its new shape, nothing changes any more.
    shell.calls.length = 0
    const again = await loadStudio(catalog)
    expect(again.draft.refs.map((r) => r.path)).toEqual(loaded.draft.refs.map((r) => r.path))
    expect(shell.argsOf('write_data_json')).toEqual([])
  })

  it.each([
    ['a bare list', [{ name: 'a', path: '/r/a.png', mimeType: 'image/png' }], ['/r/a.png'], false],
    ['an object', { version: 1, refs: [{ name: 'a', path: '/r/a.png' }] }, ['/r/a.png'], false],
    ['a path and a data URL', [{ name: 'a', path: '/r/a.png', dataUrl: 'data:image/png;base64,AAAA' }], ['/r/a.png'], true],
    ['four entries', ['a', 'b', 'c', 'd'].map((n) => ({ name: n, path: `/r/${n}.png` })), ['/r/a.png', '/r/b.png', '/r/c.png'], true],
    ['a data URL', [{ name: 'a.png', dataUrl: `data:image/png;base64,${PNG_B64}` }], [expect.stringMatching(/-a\.png$/)], true],
    ['broken', 'nonsense', [], false],
  ])('reads studio-refs.json as %s', async (_name, value, paths, changed) => {
    docs.set('studio.json', { vendor: 'gpt', model: 'gpt-image-2', shots: [] })
    docs.set('studio-refs.json', value)
    const { draft } = await loadStudio(catalog)
    expect(draft.refs.map((r) => r.path)).toEqual(paths)
    expect(shell.argsOf('write_data_json').length > 0).toBe(changed)
  })

  it('keeps a non-data address as it is', async () => {
    docs.set('studio-refs.json', [{ name: 'b', dataUrl: 'blob:xyz' }])
    const { draft } = await loadStudio(catalog)
    expect(draft.refs).toEqual([{ name: 'b', dataUrl: 'blob:xyz' }])
  })

  it('drops grid rows and brings back studio pictures from the history', async () => {
    docs.set('studio.json', {
      vendor: 'gpt',
      model: 'gpt-image-2',
      shots: [shot('row-abc', 50), shot('shot-on-wall', 40)],
    })
    history = [
      { id: 'shot-new', kind: 'image', title: '夕阳', createdAt: 60, resultPath: '/data/outputs/n.png', source: 'studio' },
      { id: 'shot-old', kind: 'image', title: '旧', createdAt: 10, resultPath: '/data/outputs/o.png' },
      { id: 'shot-dup', kind: 'image', title: '同图', createdAt: 70, resultPath: '/data/outputs/shot-on-wall.png', source: 'studio' },
      { id: 'shot-on-wall', kind: 'image', title: '同号', createdAt: 70, resultPath: '/data/outputs/elsewhere.png', source: 'studio' },
      { id: 'row-1-x', kind: 'image', title: '表', createdAt: 80, resultPath: '/data/outputs/g.png', source: 'grid' },
      { id: 'shot-again', kind: 'image', title: '重复', createdAt: 5, resultPath: '/data/outputs/n.png', source: 'studio' },
    ]
    const { shots } = await loadStudio(catalog)
    expect(shots.map((s) => s.id)).toEqual(['shot-new', 'shot-on-wall', 'shot-old'])
    expect(shots[0]).toMatchObject({ status: 'succeeded', mode: 'text', rawPrompt: '夕阳', finalPrompt: '夕阳', path: '/data/outputs/n.png', createdAt: 60 })
    // Dropping the row shot counted as a change: the studio was written at once.
    const written = docs.get('studio.json') as { shots: { id: string }[] }
    expect(written.shots.map((s) => s.id)).toEqual(['shot-new', 'shot-on-wall', 'shot-old'])
  })

  it('writes studio.json in its order and studio-refs.json only when the references change', async () => {
    const loaded = await loadStudio(catalog)
    const running = shot('shot-r', 2, { status: 'running', preview: 'data:image/png;base64,AAAA', path: undefined })
    const state = { draft: { ...loaded.draft, count: 11 }, shots: [running] }
    await saveStudio(state)
    const value = docs.get('studio.json') as Record<string, unknown>
    expect(Object.keys(value)).toEqual(['version', 'mode', 'prompt', 'styleId', 'vendor', 'model', 'aspectRatio', 'imageResolution', 'imageQuality', 'count', 'shots'])
    expect(value).toMatchObject({ version: 3, count: 8 })
    const [stored] = value.shots as Record<string, unknown>[]
    expect(Object.keys(stored!)).toEqual(['id', 'status', 'mode', 'vendor', 'model', 'aspectRatio', 'imageResolution', 'imageQuality', 'rawPrompt', 'finalPrompt', 'styleId', 'refPaths', 'createdAt'])
    expect(serializeStudio(state)).toEqual(value)

    // The first save after a load writes the references even when there are none.
    expect(docs.get('studio-refs.json')).toEqual({ version: 1, refs: [] })
    shell.calls.length = 0
    await saveStudio(state)
    expect(shell.argsOf('write_data_json').map((a) => a.fileName)).toEqual(['studio.json'])
    await saveStudio({ ...state, draft: { ...state.draft, refs: [{ name: 'a', dataUrl: '', path: '/r/a.png' }] } })
    expect(shell.argsOf('write_data_json').map((a) => a.fileName)).toEqual(['studio.json', 'studio.json', 'studio-refs.json'])
    expect(storedReferencePaths()).toEqual(['/r/a.png'])
  })

  it('persists removing the only reference right after a load', async () => {
    docs.set('studio-refs.json', { version: 1, refs: [{ name: 'a', path: '/r/a.png', mimeType: 'image/png' }] })
    const loaded = await loadStudio(catalog)
    expect(loaded.draft.refs).toHaveLength(1)
    expect(storedReferencePaths()).toEqual(['/r/a.png'])
    await saveStudio({ draft: { ...loaded.draft, refs: [] }, shots: [] })
    expect(docs.get('studio-refs.json')).toEqual({ version: 1, refs: [] })
    const again = await loadStudio(catalog)
    expect(again.draft.refs).toEqual([])
  })
})
