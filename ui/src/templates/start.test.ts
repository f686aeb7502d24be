import { describe, expect, it } from 'vitest'
import type { HistoryEntry } from '../history/client'
import { edge, graphOf, node } from '../canvas/testkit'
import { buildRow, makeCatalog } from '../grid/testkit'
import { RowRunError } from '../grid/runner'
import { TaskQueue } from '../relay-client/taskQueue'
import { startTemplateRun, type RunResults, type TemplateRunDeps } from './runs'
import { testPack } from './testkit'

function deps(patch: Partial<TemplateRunDeps> = {}) {
  const history: HistoryEntry[] = []
  const d: TemplateRunDeps = {
    queue: new TaskQueue(),
    runGraph: (() => {
      throw new Error('no canvas here')
    }) as never,
    runGridRow: (async () => ({ cells: [], history: [] })) as never,
    generateStudioImage: (async () => ({ path: '/data/outputs/gen-1.png', preview: '' })) as never,
    savePicture: (async () => ({ path: '', preview: '', mimeType: 'image/png' })) as never,
    appendHistory: async (entry) => {
      history.push(entry)
    },
    accountEmail: async () => 'me@example.cn',
    requireChannel: async () => {},
    ...patch,
  }
  return { d, history }
}

const ctx = { catalog: makeCatalog(), styles: [{ id: 'ink', name: '水墨', suffix: 'ink wash' }], webhooks: [] }

describe('starting a template run', () => {
  it('a studio run styles the prompt, answers the picture and writes one template history entry', async () => {
    let prompt = ''
    const { d, history } = deps({
      generateStudioImage: (async (draft: { prompt: string }) => {
        prompt = draft.prompt
        return { path: '/data/outputs/gen-1.png', preview: '' }
      }) as never,
    })
    const base = testPack()
    if (base.workflow.kind !== 'studio') throw new Error('a studio pack')
    const pack = testPack({ name: '猫', workflow: { kind: 'studio', draft: { ...base.workflow.draft, styleId: 'ink' } } })
    const result = (await startTemplateRun(pack, {}, ctx, {}, '', {}, d).promise) as RunResults
    expect(prompt).toBe('一只猫, ink wash')
    expect(result).toEqual({ images: [{ kind: 'image', path: '/data/outputs/gen-1.png', mimeType: 'image/png' }], texts: [] })
    expect(history).toHaveLength(1)
    expect(history[0]).toMatchObject({ kind: 'image', title: '猫', resultPath: '/data/outputs/gen-1.png', source: 'template' })
    expect(history[0]!.id).toMatch(/^tpl-/)
  })

  it.each([
    ['no verified e-mail', { accountEmail: async () => ' ' }, '请先到「账号」验证邮箱'],
    ['no relay channel', { requireChannel: async () => { throw new Error('请先在「账号 › 通道」里填写 Base URL 和 Key') } }, '请先在「账号 › 通道」里填写 Base URL 和 Key'],
  ])('a studio run without readiness fails: %s', async (_name, patch, text) => {
    const { d, history } = deps(patch as Partial<TemplateRunDeps>)
    await expect(startTemplateRun(testPack(), {}, ctx, {}, '', {}, d).promise).rejects.toThrow(text)
    expect(history).toEqual([])
  })

  it('a grid run that fails after two of four generation cells keeps those two results in the history', async () => {
    const row = buildRow([{ key: 'text-input-single', texts: ['鞋'] }, { key: 'ai-image-generation', sources: [1] }, { key: 'ai-image-generation', sources: [1] }, { key: 'ai-image-generation', sources: [1] }, { key: 'ai-image-generation', sources: [1] }], makeCatalog())
    const progress: string[] = []
    const { d, history } = deps({
      runGridRow: (async (_row: unknown, _c: unknown, _s: unknown, options: { onProgress: (p: { completedAiIndexes: number[] }) => void }) => {
        options.onProgress({ completedAiIndexes: [] })
        options.onProgress({ completedAiIndexes: [2, 3] })
        const error = new RowRunError('额度不足', { noRetry: true })
        error.cells = row.cells
        error.history = [{ kind: 'image', path: '/data/outputs/a.png' }, { kind: 'image', path: '/data/outputs/b.png' }]
        throw error
      }) as never,
    })
    const pack = testPack({ kind: 'grid', name: '鞋图', workflow: { kind: 'grid', row }, embeddedRows: [row] })
    await expect(startTemplateRun(pack, {}, ctx, { onProgress: (t) => progress.push(t) }, '', {}, d).promise).rejects.toThrow('额度不足')
    expect(progress).toEqual(['正在跑 · 第 1 / 4 步', '正在跑 · 第 3 / 4 步'])
    expect(history.map((h) => [h.kind, h.resultPath, h.source, h.title])).toEqual([
      ['image', '/data/outputs/a.png', 'template', '鞋图'],
      ['image', '/data/outputs/b.png', 'template', '鞋图'],
    ])
  })

  it('a canvas run gives the engine the embedded prompt templates, the prepared rows and its run options', () => {
    let seen: { templates: unknown; styles: unknown; options: unknown } | null = null
    const { d } = deps({
      runGraph: ((_g: unknown, c: { templates: unknown; styles: unknown }, _cb: unknown, options: unknown) => {
        seen = { templates: c.templates, styles: c.styles, options }
        return { id: 'run', cancel: () => {}, resolve: () => {}, promise: new Promise(() => {}) }
      }) as never,
    })
    const template = { id: 'tpl-1', name: '主图', prompt: '{{商品}}', createdAt: 0, usedAt: 0 }
    const pack = testPack({
      kind: 'canvas',
      workflow: { kind: 'canvas', doc: graphOf([node('t', 'input.template', { templateId: 'tpl-1' }), node('p', 'output.preview')], [edge('t', 'text', 'p', 'value')]) },
      embeddedTemplates: [template],
      embeddedStyles: [{ id: 'ink', name: '旧水墨', suffix: 'old' }, { id: 'own', name: '自带', suffix: 'x' }],
    })
    startTemplateRun(pack, {}, ctx, {}, '', {}, d)
    expect(seen).toEqual({
      templates: [template],
      styles: [{ id: 'ink', name: '水墨', suffix: 'ink wash' }, { id: 'own', name: '自带', suffix: 'x' }],
      options: { autoApprove: true, ignoreCache: true, historySource: 'template' },
    })
  })
})
