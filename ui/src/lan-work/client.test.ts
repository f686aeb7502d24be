import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { makeFixture, type Fixture } from '../models/testFixture'
import { CommandError, pushEvent } from '../test-support/fakeShell'
import type { WorkCard, WorkCloneAnswer } from '../grid/page/seams'
import { GPT_IMAGE, buildCells } from '../grid/testkit'
import type { ModelCatalog } from '../catalog/types'
import {
  IMPORTS_FILE,
  cloneProgress,
  cloneWork,
  clonedGraph,
  clonedRow,
  confirmEdit,
  copyName,
  dropEditConfirm,
  ensurePeerGroup,
  forgetWorkImport,
  latestWorkImport,
  loadWorkImports,
  needsEditConfirm,
  peerCatalogs,
  peerGroupName,
  peerWorkItems,
  recentPeerWorkItems,
  recordWorkImport,
  refreshWorkCatalogs,
  refreshingWorks,
  resetWorksClient,
  workImportOf,
  workImports,
} from './client'

let f: Fixture

beforeEach(() => {
  resetWorksClient()
  f = makeFixture()
})

afterEach(() => {
  f.dispose()
})

const catalog: ModelCatalog = { version: 1, models: [GPT_IMAGE], styles: [] }

function card(id: string, updatedAt: number, kind: WorkCard['kind'] = 'grid-row', name = id): WorkCard {
  return { kind, id, name, groupName: '海报', updatedAt, fileCount: 0, byteSize: 0 }
}

function rowAnswer(extra: Record<string, unknown> = {}): WorkCloneAnswer {
  const cells = buildCells([{ key: 'text-input-single', texts: ['猫'] }, { key: 'ai-image-generation', sources: [1] }], catalog)
  return {
    kind: 'grid-row',
    row: { id: 'row-remote', name: '海报', groupId: 'g-remote', shared: true, status: 'running', queueTaskId: 'q1', error: '坏了', activeAiIndex: 2, imageHistory: [], cells, ...extra },
    origin: { peerId: 'PEER', remoteId: 'row-remote', alias: '小王' },
  }
}

const graphAnswer: WorkCloneAnswer = {
  kind: 'canvas-graph',
  graph: { version: 1, id: 'graph-remote', name: '海报', groupId: 'g-remote', shared: true, createdAt: 5, updatedAt: 6, viewport: { x: 1, y: 2, zoom: 1 }, nodes: [], edges: [] },
  origin: { peerId: 'PEER', remoteId: 'graph-remote', alias: '小王' },
}

describe('clonedRow and clonedGraph', () => {
  it.each([
    ['first clone', 'copy', undefined, [], '海报', 'new'],
    ['first "再拷一份"', 'copy', 'row-old', ['海报'], '海报 副本', 'new'],
    ['second "再拷一份"', 'copy', 'row-old2', ['海报', '海报 副本', '别的'], '海报 副本 2', 'new'],
    ['"覆盖"', 'overwrite', 'row-old', ['海报'], '海报', 'row-old'],
  ] as const)('%s', (_, mode, overwriteId, names, name, id) => {
    const row = clonedRow(rowAnswer(), mode, overwriteId, [...names], catalog)
    expect(row.name).toBe(name)
    if (id === 'new') expect(row.id).toMatch(/^row-[0-9a-z]+-[0-9a-z]{5}$/)
    else expect(row.id).toBe(id)
    expect(row).toMatchObject({ shared: false, status: 'idle' })
    for (const key of ['queueTaskId', 'error', 'activeAiIndex']) expect(key in row).toBe(false)
    expect(row.cells).toHaveLength(12)
    expect(row.cells.find((c) => c.cellIndex === 1)?.inputData).toEqual(['猫'])

    const graph = clonedGraph(graphAnswer, mode, overwriteId?.replace('row', 'graph'), [...names], 'group-mine')
    expect(graph.name).toBe(name)
    expect(graph).toMatchObject({ version: 1, shared: false, groupId: 'group-mine', viewport: { x: 1, y: 2, zoom: 1 } })
    if (id === 'new') {
      expect(graph.id).toMatch(/^graph-[0-9a-z]+-[0-9a-z]{1,6}$/)
      expect(graph.createdAt).toBe(graph.updatedAt)
    } else {
      expect(graph.id).toBe('graph-old')
      expect(graph.createdAt).toBe(5)
    }
    expect(graph.updatedAt).toBeGreaterThan(6)
  })

  it('gives every clone cells of its own, so two copies of one work never share a cell id', () => {
    const a = clonedRow(rowAnswer(), 'copy', undefined, [], catalog)
    const b = clonedRow(rowAnswer(), 'copy', 'x', [], catalog)
    const ids = [...a.cells, ...b.cells].map((c) => c.id)
    expect(new Set(ids).size).toBe(ids.length)
  })

  it('copyName counts from 2 and treats a blank name as "未命名"', () => {
    expect(copyName('  ', [])).toBe('未命名 副本')
    expect(copyName('a', ['a 副本', 'a 副本 2', 'a 副本 4'])).toBe('a 副本 3')
  })
})

describe('peerGroupName and ensurePeerGroup', () => {
  const emoji = '😀'
  it.each([
    ['an alias of spaces', '   ', '来自未命名'],
    ['a trimmed alias', '  小王 ', '来自小王'],
    ['30 characters', 'abcdefghijklmnopqrstuvwxyz0123', '来自abcdefghijklmnopqrstuv'],
    ['an emoji across the cut', `${'a'.repeat(21)}${emoji}b`, `来自${'a'.repeat(21)}`],
    ['an emoji that ends at the cut', `${'a'.repeat(20)}${emoji}b`, `来自${'a'.repeat(20)}${emoji}`],
    ['a blank at the cut', `${'a'.repeat(21)} bc`, `来自${'a'.repeat(21)}`],
  ])('%s', (_, alias, name) => {
    const got = peerGroupName(alias)
    expect(got).toBe(name)
    expect(got.length).toBeLessThanOrEqual(24)
    // A lone surrogate would make every later document write fail.
    expect(() => encodeURIComponent(got)).not.toThrow()
  })

  it('uses the first group of that name, else appends a new unshared one made by the view', () => {
    const groups = [
      { id: 'g1', name: '默认分组', shared: false },
      { id: 'g2', name: '来自小王', shared: true },
    ]
    expect(ensurePeerGroup(groups, ' 小王 ', () => ({ id: 'new', name: '', shared: true })).id).toBe('g2')
    const made = ensurePeerGroup(groups, '小李', (name) => ({ id: 'g3', name, shared: true, collapsed: false }))
    expect(made).toEqual({ id: 'g3', name: '来自小李', shared: false, collapsed: false })
    expect(groups.map((g) => g.id)).toEqual(['g1', 'g2', 'g3'])
  })
})

describe('import records', () => {
  const rec = (localId: string, importedAt: number, extra: Record<string, unknown> = {}) => ({
    peerId: 'P',
    remoteId: 'R',
    kind: 'grid-row',
    localId,
    alias: '小王',
    importedAt,
    ...extra,
  })

  it('reads the document once, keeps only complete records, and counts anything else as empty', async () => {
    f.docs.set(IMPORTS_FILE, { items: [rec('a', 1), rec('', 2), rec('b', 3, { peerId: '' }), 'junk', rec('c', 4, { remoteId: 7 })] })
    await loadWorkImports()
    await loadWorkImports()
    expect(workImports.value.map((r) => r.localId)).toEqual(['a'])
    expect(f.shell.argsOf('read_data_json').filter((a) => a.fileName === IMPORTS_FILE)).toHaveLength(1)

    resetWorksClient()
    f.docs.set(IMPORTS_FILE, { items: 'nope' })
    f.shell.on('backup_data_file', () => 'lan-work-imports.json.bak')
    await loadWorkImports()
    expect(workImports.value).toEqual([])
  })

  it('replaces the record of the same local id, writes keys in order, and forgets removed works', async () => {
    await recordWorkImport(rec('row-1', 1) as never)
    await recordWorkImport(rec('row-2', 2) as never)
    await recordWorkImport({ ...rec('row-1', 3), alias: '小王2' } as never)
    const stored = f.docs.get(IMPORTS_FILE) as { items: Record<string, unknown>[] }
    expect(stored.items.map((r) => [r.localId, r.importedAt])).toEqual([
      ['row-2', 2],
      ['row-1', 3],
    ])
    expect(Object.keys(stored.items[0]!)).toEqual(['peerId', 'remoteId', 'kind', 'localId', 'alias', 'importedAt'])
    expect(workImportOf('row-1')?.alias).toBe('小王2')

    await forgetWorkImport('row-1')
    expect((f.docs.get(IMPORTS_FILE) as { items: unknown[] }).items).toHaveLength(1)
    expect(workImportOf('row-1')).toBeUndefined()
  })

  it('passes a write failure of a record to the caller, but not one of forgetting', async () => {
    await recordWorkImport(rec('row-1', 1) as never)
    f.shell.on('write_data_json', () => {
      throw new CommandError('磁盘满了')
    })
    await expect(recordWorkImport(rec('row-2', 2) as never)).rejects.toThrow('磁盘满了')
    await expect(forgetWorkImport('row-1')).resolves.toBeUndefined()
  })

  it('latestWorkImport picks the newest clone whose local work still exists', async () => {
    f.docs.set(IMPORTS_FILE, {
      items: [rec('a', 5), rec('b', 9), rec('c', 7), rec('d', 20, { kind: 'canvas-graph' }), rec('e', 30, { remoteId: 'other' })],
    })
    await loadWorkImports()
    expect(latestWorkImport('P', 'R', 'grid-row', new Set(['a', 'b', 'c', 'd', 'e']))?.localId).toBe('b')
    expect(latestWorkImport('P', 'R', 'grid-row', new Set(['a', 'c']))?.localId).toBe('c')
    expect(latestWorkImport('P', 'R', 'grid-row', new Set(['x']))).toBeUndefined()
    expect(latestWorkImport('Q', 'R', 'grid-row', new Set(['a']))).toBeUndefined()
  })
})

describe('catalogs', () => {
  const catalogs = () => [
    { peerId: 'p1', alias: '小王', online: true, items: [card('r1', 10), card('g1', 50, 'canvas-graph'), card('r2', 30)] },
    { peerId: 'p2', alias: '小李', online: false, items: [card('r3', 30), card('r4', 40), card('g2', 5, 'canvas-graph')] },
  ]

  it('refreshes the peers first, then the catalogs, with the flag up meanwhile', async () => {
    let flagDuring = false
    f.shell.on('lan_refresh', () => ({}))
    f.shell.on('lan_work_refresh', () => {
      flagDuring = refreshingWorks.value
      return catalogs()
    })
    await refreshWorkCatalogs()
    expect(f.shell.names().filter((n) => n.startsWith('lan_'))).toEqual(['lan_refresh', 'lan_work_refresh'])
    expect(flagDuring).toBe(true)
    expect(refreshingWorks.value).toBe(false)
    expect(peerWorkItems().map((i) => i.card.id)).toEqual(['g1', 'r4', 'r2', 'r3', 'r1', 'g2'])
    expect(peerWorkItems('grid-row').map((i) => [i.card.id, i.alias, i.online])).toEqual([
      ['r4', '小李', false],
      ['r2', '小王', true],
      ['r3', '小李', false],
      ['r1', '小王', true],
    ])
  })

  it.each([
    ['邻座还没启动', []],
    ['', []],
    ['对方超时', [['error', '对方超时']]],
  ])('a failed refresh ("%s") falls back to the cached catalogs', async (text, toasts) => {
    f.shell.on('lan_refresh', () => ({}))
    f.shell.on('lan_work_refresh', () => {
      throw new CommandError(text)
    })
    f.shell.on('lan_work_catalog', () => catalogs())
    await refreshWorkCatalogs()
    expect(f.toasts()).toEqual(toasts)
    expect(peerCatalogs.value).toHaveLength(2)
    expect(refreshingWorks.value).toBe(false)
  })

  it('the dock takes the 8 newest works of all colleagues, rows and graphs alike', () => {
    peerCatalogs.value = [
      { peerId: 'p1', alias: 'a', online: true, items: Array.from({ length: 6 }, (_, i) => card(`r${i}`, i * 10)) },
      { peerId: 'p2', alias: 'b', online: true, items: Array.from({ length: 6 }, (_, i) => card(`g${i}`, i * 10 + 5, 'canvas-graph')) },
    ]
    expect(recentPeerWorkItems(8).map((i) => i.card.id)).toEqual(['g5', 'r5', 'g4', 'r4', 'g3', 'r3', 'g2', 'r2'])
  })
})

describe('cloneWork', () => {
  it('follows the download in cloneProgress while the clone runs and sends no overwrite id when there is none', async () => {
    const seen: unknown[] = []
    f.shell.on('lan_work_clone', async () => {
      seen.push(cloneProgress.value)
      pushEvent('lan://work-progress', { received: 10, total: 0, fileId: 'work' })
      await Promise.resolve()
      seen.push(cloneProgress.value)
      return graphAnswer
    })
    const answer = await cloneWork({ peerId: 'P', kind: 'canvas-graph', remoteId: 'graph-remote', mode: 'copy' })
    expect(answer).toEqual(graphAnswer)
    expect(seen).toEqual([
      { received: 0, total: 0 },
      { received: 10, total: 0, fileId: 'work' },
    ])
    expect(cloneProgress.value).toBeNull()
    expect(f.shell.argsOf('lan_work_clone')).toEqual([{ peerId: 'P', kind: 'canvas-graph', remoteId: 'graph-remote', mode: 'copy' }])

    f.shell.on('lan_work_clone', () => {
      throw new CommandError('对方不在线')
    })
    await expect(cloneWork({ peerId: 'P', kind: 'grid-row', remoteId: 'x', mode: 'overwrite', overwriteLocalId: 'row-1' })).rejects.toBe('对方不在线')
    expect(f.shell.argsOf('lan_work_clone')[1]).toMatchObject({ overwriteLocalId: 'row-1' })
    expect(cloneProgress.value).toBeNull()
  })
})

describe('the edit guard', () => {
  it('asks for shared works until confirmed, and again once the confirmation is dropped', () => {
    expect(needsEditConfirm('r1', false)).toBe(false)
    expect(needsEditConfirm('r1', true)).toBe(true)
    confirmEdit('r1')
    expect(needsEditConfirm('r1', true)).toBe(false)
    dropEditConfirm('r1')
    expect(needsEditConfirm('r1', true)).toBe(true)
  })
})
