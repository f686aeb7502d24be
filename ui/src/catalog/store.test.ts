import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { CommandError, FakeShell, withDocuments } from '../test-support/fakeShell'
import {
  loadCatalog,
  loadCatalogSource,
  loadModelPrefs,
  onCatalogChanged,
  resetCatalogStoreForTests,
  saveModelPrefs,
  startCatalogSync,
  stopCatalogSync,
  syncCatalog,
} from './store'

const model = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  vendor: 'gpt',
  mode: 'image',
  providerKind: 'openai-image',
  ...extra,
})
const catalogOf = (...ids: string[]) => ({ version: 1, models: ids.map((id) => model(id)) })
const invalid = { models: [{ id: 'x', vendor: 'gpt', mode: 'image' }] }

let shell: FakeShell
let docs: Map<string, unknown>
let hasRemote: () => unknown
let serverCatalog: () => unknown
let changes: number
let stopListening: () => void

beforeEach(() => {
  resetCatalogStoreForTests()
  shell = new FakeShell()
  docs = withDocuments(shell)
  hasRemote = () => false
  serverCatalog = () => {
    throw new CommandError('本地模式没有远程清单')
  }
  shell.on('get_catalog_paths', () => ({ dataDir: '/d', modelsPath: '/d/models.json', cachePath: '/d/models.cache.json' }))
  shell.on('catalog_has_remote', () => hasRemote())
  shell.on('fetch_server_catalog', () => serverCatalog())
  shell.on('backup_data_file', (args) => `${String(args.fileName)}.broken`)
  changes = 0
  stopListening = onCatalogChanged(() => changes++)
})
afterEach(() => {
  stopListening()
  stopCatalogSync()
  shell.dispose()
  vi.useRealTimers()
})

const ids = (c: { catalog: { models: { id: string }[] } }) => c.catalog.models.map((m) => m.id)

describe('reference catalog sources', () => {
  it.each([
    ['local mode prefers models.json', false, catalogOf('local'), catalogOf('cached'), 'local', ['local']],
    ['local mode falls back to the cache', false, undefined, catalogOf('cached'), 'cache', ['cached']],
    ['an invalid models.json counts as absent', false, invalid, catalogOf('cached'), 'cache', ['cached']],
    ['an invalid cache counts as absent', false, undefined, invalid, 'bundled', null],
    ['with a service the cache wins', true, catalogOf('local'), catalogOf('cached'), 'cache', ['cached']],
    ['with a service models.json is ignored even without a cache', true, catalogOf('local'), undefined, 'bundled', null],
  ])('%s', async (_name, remote, local, cache, source, expected) => {
    hasRemote = () => remote
    if (local) docs.set('models.json', local)
    if (cache) docs.set('models.cache.json', cache)
    const result = await loadCatalogSource()
    expect(result.source).toBe(source)
    if (expected) expect(ids(result)).toEqual(expected)
    else expect(ids(result)).toContain('gpt-image-2')
    expect(result.catalog.styles.map((s) => s.id)[0]).toBe('noir-photo')
  })

  it('takes a failed service question as local mode, and a failed read as a missing file', async () => {
    hasRemote = () => {
      throw new CommandError('Command catalog_has_remote not found')
    }
    docs.set('models.json', catalogOf('local'))
    shell.on('read_data_json', (args) => {
      if (args.fileName === 'models.cache.json') throw new CommandError('JSON 无法解析: x')
      return docs.get(String(args.fileName)) ?? null
    })
    expect(ids(await loadCatalogSource())).toEqual(['local'])
  })

  it('uses the built-in catalog without reading any file when the paths are unavailable', async () => {
    shell.on('get_catalog_paths', () => {
      throw new CommandError('无法定位数据目录')
    })
    docs.set('models.json', catalogOf('local'))
    const result = await loadCatalogSource()
    expect(result.source).toBe('bundled')
    expect(shell.names()).toEqual(['get_catalog_paths'])
  })

  it('keeps a file catalog\'s own styles', async () => {
    docs.set('models.json', { models: [model('a')], styles: [{ id: 's', name: 'S', suffix: 'x' }] })
    expect((await loadCatalogSource()).catalog.styles).toEqual([{ id: 's', name: 'S', suffix: 'x' }])
  })

  it('loads once for concurrent callers', async () => {
    const [a, b] = await Promise.all([loadCatalogSource(), loadCatalogSource()])
    expect(a).toBe(b)
    await loadCatalogSource()
    expect(shell.names().filter((n) => n === 'get_catalog_paths')).toHaveLength(1)
  })
})

describe('effective catalog', () => {
  it('is the user\'s models with image parameters from the matching reference model', async () => {
    docs.set('models.json', {
      models: [
        model('gpt-image-2', { aspects: ['1:1', '16:9'], resolutions: ['1K'], refs: 'optional', maxRefs: 4 }),
        model('qwen-ref', { requestModel: 'qwen-image-x', aspects: ['3:4'], sizeKind: 'qwen-size' }),
      ],
    })
    docs.set('models.prefs.json', {
      version: 2,
      models: [
        { id: 'chat-1', vendor: 'custom', mode: 'text', providerKind: 'openai-chat', aspects: ['9:9'] },
        model('gpt-image-2', { aspects: ['2:1'], defaultQuality: 'high', qualities: ['high'], label: 'Mine' }),
        model('qwen-image-x', { vendor: 'relay', aspects: ['5:5'] }),
        model('unknown-image', { aspects: ['7:3'], maxRefs: 2 }),
      ],
    })
    const { catalog, source } = await loadCatalog()
    expect(source).toBe('local')
    expect(catalog.models.map((m) => m.id)).toEqual(['chat-1', 'gpt-image-2', 'qwen-image-x', 'unknown-image'])
    const [text, gpt, qwen, unknown] = catalog.models
    expect(text!.aspects).toEqual(['9:9'])
    expect(gpt).toEqual({
      ...model('gpt-image-2'),
      label: 'Mine',
      aspects: ['1:1', '16:9'],
      resolutions: ['1K'],
      refs: 'optional',
      maxRefs: 4,
    })
    expect(qwen).toMatchObject({ vendor: 'relay', aspects: ['3:4'], sizeKind: 'qwen-size' })
    expect(unknown).toMatchObject({ aspects: ['7:3'], maxRefs: 2 })
  })

  it('is empty until the user adds models', async () => {
    const { catalog } = await loadCatalog()
    expect(catalog.models).toEqual([])
    expect(catalog.styles).toHaveLength(12)
    expect(catalog.updatedAt).toBe('2026-10-19')
  })
})

describe('user models', () => {
  const mine = { id: 'mine', vendor: 'custom', mode: 'text', providerKind: 'openai-chat' }

  it('saves the normalised list, keeps it and fires catalog-changed', async () => {
    const saved = await saveModelPrefs({ version: 2, models: [mine, mine, { id: '' }] })
    expect(saved).toEqual({ version: 2, models: [{ ...mine, label: 'mine' }] })
    expect(docs.get('models.prefs.json')).toEqual(saved)
    expect(changes).toBe(1)
    const reads = shell.names().filter((n) => n === 'read_data_json').length
    expect(await loadModelPrefs()).toEqual(saved)
    expect(shell.names().filter((n) => n === 'read_data_json')).toHaveLength(reads)
  })

  it('throws the write error, keeps the held list and stays silent', async () => {
    docs.set('models.prefs.json', { version: 2, models: [mine] })
    await loadModelPrefs()
    shell.on('write_data_json', () => {
      throw new CommandError('替换数据文件失败: 磁盘已满')
    })
    await expect(saveModelPrefs({ version: 2, models: [] })).rejects.toThrow('替换数据文件失败: 磁盘已满')
    expect((await loadModelPrefs()).models.map((m) => m.id)).toEqual(['mine'])
    expect(changes).toBe(0)
  })

  it.each([
    ['an unparsable document', () => {
      throw new CommandError('JSON 无法解析: expected value at line 1 column 1')
    }],
    ['a document of the wrong shape', () => 'not prefs'],
  ])('puts %s aside before starting from an empty list', async (_name, read) => {
    shell.on('read_data_json', read)
    expect(await loadModelPrefs()).toEqual({ version: 2, models: [] })
    expect(shell.argsOf('backup_data_file')).toEqual([{ fileName: 'models.prefs.json' }])
  })

  it('reads a missing document as empty, without a backup', async () => {
    expect(await loadModelPrefs()).toEqual({ version: 2, models: [] })
    expect(shell.argsOf('backup_data_file')).toEqual([])
  })
})

describe('synchronisation', () => {
  it('does nothing in local mode', async () => {
    await syncCatalog()
    expect(shell.names()).toEqual(['catalog_has_remote'])
    expect(changes).toBe(0)
  })

  it('writes the cache with its time, drops the held catalog and fires catalog-changed', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(1_750_000_000_000)
    hasRemote = () => true
    expect((await loadCatalogSource()).source).toBe('bundled')
    serverCatalog = () => ({ version: 4, models: [model('online'), { junk: 1 }] })
    await syncCatalog()
    expect(docs.get('models.cache.json')).toEqual({
      version: 4,
      models: [{ ...model('online'), label: 'online' }],
      styles: [],
      syncedAt: 1_750_000_000_000,
    })
    expect(changes).toBe(1)
    const after = await loadCatalogSource()
    expect(after.source).toBe('cache')
    expect(ids(after)).toEqual(['online'])
    expect(after.catalog.styles).toHaveLength(12)
  })

  it.each([
    ['refused in local mode', () => {
      throw new CommandError('本地模式没有远程清单')
    }],
    ['a network error', () => {
      throw new CommandError('连不上服务')
    }],
    ['an invalid catalog', () => ({ models: [] })],
  ])('leaves everything as it was when %s', async (_name, fetch) => {
    hasRemote = () => true
    docs.set('models.cache.json', catalogOf('old'))
    const before = await loadCatalogSource()
    serverCatalog = fetch
    await syncCatalog()
    expect(docs.get('models.cache.json')).toEqual(catalogOf('old'))
    expect(await loadCatalogSource()).toBe(before)
    expect(changes).toBe(0)
  })

  it('keeps the old cache when the write fails', async () => {
    hasRemote = () => true
    serverCatalog = () => catalogOf('new')
    shell.on('write_data_json', () => {
      throw new CommandError('写入临时文件失败: 只读')
    })
    await expect(syncCatalog()).resolves.toBeUndefined()
    expect(changes).toBe(0)
  })

  it('joins a synchronisation that is already running', async () => {
    hasRemote = () => true
    let release!: () => void
    serverCatalog = () => new Promise((r) => (release = () => r(catalogOf('x'))))
    const a = syncCatalog()
    const b = syncCatalog()
    await vi.waitFor(() => expect(shell.argsOf('fetch_server_catalog')).toHaveLength(1))
    release()
    await Promise.all([a, b])
    expect(shell.argsOf('fetch_server_catalog')).toHaveLength(1)
    expect(changes).toBe(1)
  })

  it('runs at start and every six hours until stopped', async () => {
    vi.useFakeTimers()
    startCatalogSync()
    startCatalogSync() // a second start replaces the timer rather than adding one
    await vi.advanceTimersByTimeAsync(0)
    const count = () => shell.argsOf('catalog_has_remote').length
    const afterStart = count()
    await vi.advanceTimersByTimeAsync(6 * 3600 * 1000 - 1)
    expect(count()).toBe(afterStart)
    await vi.advanceTimersByTimeAsync(1)
    expect(count()).toBe(afterStart + 1)
    stopCatalogSync()
    await vi.advanceTimersByTimeAsync(24 * 3600 * 1000)
    expect(count()).toBe(afterStart + 1)
  })
})
