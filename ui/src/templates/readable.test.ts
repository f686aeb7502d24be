import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { FakeShell, withDocuments } from '../test-support/fakeShell'
import { installFromMarket } from './market/client'
import { BAD_PACK_TEXT, MAX_PACK_JSON, checkDownloadedPack, packProblem, skippedNotice, splitReadable } from './readable'
import { TEMPLATES_FILE } from './store'
import { testPack } from './testkit'
import TemplatesPage from './TemplatesPage.vue'
import type { TemplatePack } from './types'

const canvasPack = (doc: unknown): Record<string, unknown> => ({
  ...testPack({ kind: 'canvas' }),
  workflow: { kind: 'canvas', doc },
})
const gridPack = (row: unknown): Record<string, unknown> => ({ ...testPack({ kind: 'grid' }), workflow: { kind: 'grid', row } })
const node = (id: string, config: unknown = {}) => ({ id, type: 'ai.image', position: { x: 0, y: 0 }, config })
const goodGraph = {
  nodes: [node('a', { vendor: 'v', model: 'm' }), node('b')],
  edges: [{ id: 'e', from: { node: 'b', port: 'out' }, to: { node: 'a', port: 'refs' } }],
}
const cell = { id: 'c', cellIndex: 1, moduleKey: 'ai-image-generation', moduleName: '生图', moduleType: 'ai', vendor: 'v', model: 'm', inputSources: [] }

// Hostile pack.json values: each is refused whole; a good pack of every kind passes.
const HOSTILE: [string, unknown][] = [
  ['null', null],
  ['a string', 'pack'],
  ['an array', [testPack()]],
  ['a number', 5],
  ['workflow null', { ...testPack(), workflow: null }],
  ['workflow of another kind', { ...testPack(), kind: 'grid' }],
  ['unknown kind', { ...testPack(), kind: 'video' }],
  ['inputs a string', { ...testPack(), inputs: 'a' }],
  ['an input without a bind', { ...testPack(), inputs: [{ id: 'i', label: 'l', type: 'text' }] }],
  ['an input of another type', { ...testPack(), inputs: [{ id: 'i', label: 'l', type: 'video', bind: { target: 'studio', field: 'prompt' } }] }],
  ['options not texts', { ...testPack(), inputs: [{ id: 'i', label: 'l', type: 'text', bind: { target: 'studio', field: 'prompt' }, options: [1] }] }],
  ['name a number', { ...testPack(), name: 7 }],
  ['summary an object', { ...testPack(), summary: {} }],
  ['assets an object', { ...testPack(), assets: {} }],
  ['an asset without a path', { ...testPack(), assets: [{ id: 'a' }] }],
  ['cover a number', { ...testPack(), cover: 1 }],
  ['engine a string', { ...testPack(), engine: 'x' }],
  ['node types not texts', { ...testPack(), engine: { nodeTypes: [null], minApp: '' } }],
  ['graph nodes an object', canvasPack({ nodes: {}, edges: [] })],
  ['graph without edges', canvasPack({ nodes: [] })],
  ['a node without config', canvasPack({ nodes: [{ id: 'a', type: 'ai.image' }], edges: [] })],
  ['a node without a type', canvasPack({ nodes: [{ id: 'a', config: {} }], edges: [] })],
  ['two nodes of one id', canvasPack({ nodes: [node('a'), node('a')], edges: [] })],
  ['an edge to nowhere', canvasPack({ nodes: [node('a')], edges: [{ id: 'e', from: { node: 'a', port: 'o' }, to: { node: 'z', port: 'i' } }] })],
  ['an edge without ends', canvasPack({ nodes: [node('a')], edges: [{ id: 'e' }] })],
  ['a row without cells', gridPack({ id: 'r' })],
  ['a cell without vendor', gridPack({ id: 'r', cells: [{ ...cell, vendor: null }] })],
  ['embedded rows an object', { ...testPack(), embeddedRows: {} }],
  ['a huge string', { ...testPack(), summary: 'x'.repeat(18 * 1024 * 1024) }],
  ['just over the bound', { ...testPack(), extra: 'x'.repeat(MAX_PACK_JSON) }],
]

describe('checking a downloaded pack.json', () => {
  it.each(HOSTILE)('refuses %s with 压缩包无效', (_name, value) => {
    expect(() => checkDownloadedPack(value)).toThrow(BAD_PACK_TEXT)
  })

  it('passes good packs of every kind and cuts long texts instead of refusing them', () => {
    for (const pack of [testPack(), canvasPack(goodGraph), gridPack({ id: 'r', cells: [cell] })]) {
      expect(packProblem(pack)).toBeUndefined()
      expect(() => checkDownloadedPack(pack)).not.toThrow()
    }
    const long = {
      ...testPack(),
      name: undefined,
      summary: ' 说'.repeat(200),
      inputs: [{ id: 'i', label: '标'.repeat(40), hint: '提'.repeat(100), type: 'text', bind: { target: 'studio', field: 'prompt' } }],
    }
    const out = checkDownloadedPack(long) as Record<string, any>
    expect(Array.from(out.summary as string)).toHaveLength(120)
    expect(Array.from(out.inputs[0].label as string)).toHaveLength(20)
    expect(Array.from(out.inputs[0].hint as string)).toHaveLength(60)
  })
})

describe('installing a refused pack', () => {
  let shell: FakeShell
  let docs: Map<string, unknown>
  beforeEach(() => {
    shell = new FakeShell()
    docs = withDocuments(shell)
    shell.on('copy_into_app_data', (args) => ({ path: `/data/template-files/${String(args.src).split('/').pop()}` }))
    shell.on('delete_app_data_file', () => null)
    shell.on('template_market_installed', () => null)
  })
  afterEach(() => shell.dispose())

  it('reports the refusal, stores nothing and deletes what was downloaded', async () => {
    const mine = testPack({ id: 'tpk-mine', name: '我的' })
    docs.set(TEMPLATES_FILE, { version: 1, items: [mine] })
    const files = [{ zipPath: 'assets/a.png', path: '/data/template-inbox/m1/assets_a.png' }]
    for (const [name, pack] of HOSTILE.filter(([n]) => !n.includes('huge') && !n.includes('bound'))) {
      shell.on('template_market_download', () => ({ pack, files, tags: [] }))
      await expect(installFromMarket('m1'), name).rejects.toThrow(BAD_PACK_TEXT)
      expect((docs.get(TEMPLATES_FILE) as { items: TemplatePack[] }).items, name).toEqual([mine])
    }
    expect(shell.argsOf('copy_into_app_data')).toEqual([])
    const deleted = shell.argsOf('delete_app_data_file').map((a) => a.path)
    expect(new Set(deleted)).toEqual(new Set(files.map((f) => f.path)))
    expect(shell.argsOf('template_market_installed')).toEqual([])
  })
})

describe('stored packs the page cannot read', () => {
  it('are skipped and named; the others stay', () => {
    const good = testPack({ id: 'tpk-1', name: '好的' })
    const bad = { ...testPack({ id: 'tpk-2', name: '坏的' }), inputs: 'x' } as unknown as TemplatePack
    const graph = canvasPack({ nodes: [{ id: 'a' }], edges: [] }) as unknown as TemplatePack
    const { shown, skipped } = splitReadable([good, bad, { ...graph, id: 'tpk-3', name: '  ' }])
    expect(shown).toEqual([good])
    expect(skipped).toEqual(['坏的', 'tpk-3'])
    expect(skippedNotice(skipped)).toBe('有 2 个模板读不出来，已跳过：「坏的」、「tpk-3」')
    expect(skippedNotice([])).toBeUndefined()
  })

  it('never blank the templates page', async () => {
    const shell = new FakeShell()
    const docs = withDocuments(shell)
    shell.on('read_data_json', (args) => docs.get(String(args.fileName)) ?? null)
    docs.set(TEMPLATES_FILE, {
      version: 1,
      items: [
        { ...testPack({ id: 'tpk-bad', name: '坏模板' }), inputs: 'a' },
        testPack({ id: 'tpk-ok', name: '好模板' }),
        canvasPack({ nodes: { a: 1 }, edges: [] }),
      ],
    })
    const page = mount(TemplatesPage)
    await flushPromises()
    expect(page.findAll('[data-pack]').map((r) => r.attributes('data-pack'))).toEqual(['好模板'])
    expect(page.get('[data-testid="templates-skipped"]').text()).toContain('「坏模板」')
    page.unmount()
    shell.dispose()
    // Nothing is lost: the stored document still holds every pack.
    expect((docs.get(TEMPLATES_FILE) as { items: unknown[] }).items).toHaveLength(3)
  })
})
