import { describe, expect, it } from 'vitest'
import type { ModelCatalog, ModelEntry } from '../catalog'
import { edge, graphOf, node } from '../canvas/testkit'
import { buildRow, makeCatalog } from '../grid/testkit'
import '../canvas'
import { expandBatch, packRunnable, prepareRun, resolveModels, versionSupported } from './runs'
import { testPack } from './testkit'
import type { TemplateInput, TemplatePack } from './types'

const img = (id: string, vendor: string, refs: 'none' | 'optional' | 'required' = 'optional'): ModelEntry => ({ id, vendor, mode: 'image', providerKind: 'openai-image', refs, aspects: ['1:1', '16:9'], resolutions: ['1K', '2K'] })
const catalog = (models: ModelEntry[]): ModelCatalog => ({ version: 1, models, styles: [] })

function canvasPack(patch: Partial<TemplatePack> = {}): TemplatePack {
  const doc = graphOf(
    [
      node('t', 'input.text', { value: '作者的词' }),
      node('i', 'input.image', { files: [] }),
      node('g', 'ai.image', { vendor: 'a', model: 'a1', aspectRatio: '16:9', imageResolution: '2K' }, { title: '主图' }),
    ],
    [edge('t', 'text', 'g', 'prompt'), edge('i', 'images', 'g', 'refs')],
  )
  return testPack({ kind: 'canvas', workflow: { kind: 'canvas', doc }, engine: { nodeTypes: ['input.text', 'ai.image'], minApp: '0.1.3' }, ...patch })
}

describe('running packs', () => {
  it.each([
    ['0.2', false],
    ['0.1.3', true],
    ['0.1', true],
    ['', true],
    ['0.1.3.1', false],
    ['0.1.x', true],
  ])('minApp %s runnable: %s', (minApp, runnable) => {
    expect(versionSupported(minApp)).toBe(runnable)
    expect(packRunnable(canvasPack({ engine: { nodeTypes: ['ai.image'], minApp } }))).toBe(runnable)
  })

  it('an unknown node type makes a pack not runnable', () => {
    expect(packRunnable(canvasPack({ engine: { nodeTypes: ['ai.video', ''], minApp: '0.1' } }))).toBe(false)
  })

  it.each([
    ['own model suits', [img('a1', 'a')], {}, 'ok', { vendor: 'a', model: 'a1' }],
    ['override suits', [img('a1', 'a'), img('b1', 'b')], { 'node:g': { vendor: 'b', model: 'b1' } }, 'override', { vendor: 'b', model: 'b1' }],
    ['override no longer suits: own model', [img('a1', 'a'), img('b1', 'b', 'none')], { 'node:g': { vendor: 'b', model: 'b1' } }, 'ok', { vendor: 'a', model: 'a1' }],
    ['same vendor swap before an earlier vendor', [img('z1', 'z'), img('a2', 'a')], {}, 'swapped', { vendor: 'a', model: 'a2' }],
    ['other vendor when the own vendor has none', [img('a1', 'a', 'none'), img('z1', 'z')], {}, 'swapped', { vendor: 'z', model: 'z1' }],
    ['missing', [img('a1', 'a', 'none')], {}, 'missing', undefined],
  ])('resolving models: %s', (_name, models, overrides, status, use) => {
    const [choice] = resolveModels(canvasPack(), catalog(models), overrides)
    expect(choice).toMatchObject({ key: 'node:g', label: '主图', mode: 'image', needsRefs: true, status })
    expect(choice!.use).toEqual(use)
  })

  const textInput: TemplateInput = { id: 'in-t', label: '商品', type: 'text', list: false, required: true, bind: { target: 'node', nodeId: 't' } }
  const listInput: TemplateInput = { ...textInput, id: 'in-l', label: '卖点', list: true }
  const imageInput: TemplateInput = { id: 'in-i', label: '图', type: 'image', list: false, required: true, bind: { target: 'node', nodeId: 'i' } }
  const pic = (n: number) => ({ path: `/d/template-inputs/${n}.png`, name: `${n}.png`, mimeType: 'image/png' })

  it.each([
    ['a single text keeps the answer untrimmed', [textInput], { 'in-t': ' 红鞋 ' }, (p: TemplatePack) => p, (r: ReturnType<typeof prepareRun>) => expect(r.doc!.nodes[0]!.config.value).toBe(' 红鞋 ')],
    ['a list text joins its trimmed lines', [listInput], { 'in-l': ' a \n\n b' }, (p: TemplatePack) => p, (r: ReturnType<typeof prepareRun>) => expect(r.doc!.nodes[0]!.config.value).toBe('a\nb')],
    ['a single image input keeps the first of two', [imageInput], { 'in-i': [pic(1), pic(2)] }, (p: TemplatePack) => p, (r: ReturnType<typeof prepareRun>) => expect(r.doc!.nodes[1]!.config.files).toEqual([{ name: '1.png', path: pic(1).path, mimeType: 'image/png' }])],
    ['a bind to a missing node changes nothing', [{ ...textInput, bind: { target: 'node' as const, nodeId: 'gone' } }], { 'in-t': 'x' }, (p: TemplatePack) => p, (r: ReturnType<typeof prepareRun>) => expect(r.doc!.nodes[0]!.config.value).toBe('作者的词')],
  ])('prepareRun: %s', (_name, inputs, answers, patch, check) => {
    const pack = patch(canvasPack({ inputs }))
    const before = JSON.stringify(pack)
    check(prepareRun(pack, answers, '', {}, catalog([])))
    expect(JSON.stringify(pack)).toBe(before)
  })

  it.each([
    ['a blank text', textInput, { 'in-t': '  ' }],
    ['no pictures', imageInput, { 'in-i': [] }],
    ['text entries in a picture answer', imageInput, { 'in-i': ['x'] }],
  ])('prepareRun fails on %s', (_name, input, answers) => {
    expect(() => prepareRun(canvasPack({ inputs: [input] }), answers as never, '', {}, catalog([]))).toThrow(`「${input.label}」还没填`)
  })

  it('places the extra prompt: studio prompt, first text node, first text cell of the first row, else dropped', () => {
    const studio = testPack()
    expect(prepareRun(studio, {}, ' 加光 ', {}, catalog([])).draft!.prompt).toBe('一只猫\n加光')
    expect(prepareRun(canvasPack(), {}, '加光', {}, catalog([])).doc!.nodes[0]!.config.value).toBe('作者的词\n加光')
    const row = buildRow([{ key: 'text-input-multi', texts: ['a', ' ', 'b'] }, { key: 'ai-image-generation', sources: [1] }], makeCatalog())
    const noTextCanvas = canvasPack({ workflow: { kind: 'canvas', doc: graphOf([node('r', 'composite.row', { rowId: row.id })]) }, embeddedRows: [row] })
    expect(prepareRun(noTextCanvas, {}, '加光', {}, catalog([])).rows[0]!.cells[0]!.inputData).toEqual(['a\nb\n加光'])
    const bare = canvasPack({ workflow: { kind: 'canvas', doc: graphOf([node('g', 'ai.image', {})]) } })
    expect(prepareRun(bare, {}, '加光', {}, catalog([])).doc!.nodes[0]!.config).toEqual({})
  })

  it('a changed image model fits the picture parameters to it', () => {
    const small: ModelEntry = { ...img('b1', 'b'), aspects: ['1:1'], resolutions: ['1K'] }
    const out = prepareRun(canvasPack(), {}, '', { 'node:g': { vendor: 'b', model: 'b1' } }, catalog([img('a1', 'a'), small]))
    expect(out.doc!.nodes[2]!.config).toMatchObject({ vendor: 'b', model: 'b1', aspectRatio: '1:1', imageResolution: '1K' })
  })

  it('two copies with a batch input of three pictures give six sets in picture order', () => {
    const sets = expandBatch({ 'in-i': [pic(1), pic(2), pic(3)], 'in-t': 'x' }, 'in-i', 2)
    expect(sets.map((s) => (s['in-i'] as { name: string }[])[0]!.name)).toEqual(['1.png', '1.png', '2.png', '2.png', '3.png', '3.png'])
    expect(sets.every((s) => s['in-t'] === 'x')).toBe(true)
    expect(expandBatch({}, null, 9)).toHaveLength(4)
    expect(expandBatch({}, null, 'x')).toHaveLength(1)
    expect(expandBatch({ 'in-i': [] }, 'in-i', 2.4)).toHaveLength(2)
  })
})
