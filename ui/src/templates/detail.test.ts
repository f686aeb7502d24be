import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { FakeShell } from '../test-support/fakeShell'
import { GPT_IMAGE, SMALL_REFS, makeCatalog } from '../grid/testkit'
import { addPictureFiles, blockingReason, type BlockArgs } from './detail'
import { templateJobs } from './jobs'
import type { ModelChoice } from './runs'
import TemplateDetail from './TemplateDetail.vue'
import TemplateInputs from './TemplateInputs.vue'
import { testPack } from './testkit'
import type { TemplateInput } from './types'
import type { StudioDraft } from '../studio/draft'

let shell: FakeShell
beforeEach(() => {
  shell = new FakeShell()
})
afterEach(() => {
  shell.dispose()
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

const pic = (n: number) => ({ path: `/d/template-inputs/${n}.png`, name: `${n}.png`, mimeType: 'image/png' })
const text: TemplateInput = { id: 'in-t', label: '商品', type: 'text', list: false, required: true, bind: { target: 'studio', field: 'prompt' } }
const choice: TemplateInput = { ...text, id: 'in-c', label: '颜色', options: ['红', '蓝'] }
const image: TemplateInput = { id: 'in-i', label: '商品图', type: 'image', list: true, required: true, bind: { target: 'studio', field: 'refs' } }
const ok: ModelChoice = { key: 'studio', label: '生图', mode: 'image', vendor: 'v', model: 'm', needsRefs: false, status: 'ok', use: { vendor: 'v', model: 'm' } }
const base: BlockArgs = { runnable: true, choices: [ok], inputs: [text, choice, image], answers: { 'in-t': '鞋', 'in-c': '红', 'in-i': [pic(1)] }, batchInputId: null, copies: 1, inFlight: 0 }

describe('the template detail', () => {
  it.each<[string, Partial<BlockArgs>, string]>([
    ['ready', {}, ''],
    ['not runnable first', { runnable: false, answers: {} }, '这个模板需要新版软件'],
    ['a missing model', { choices: [{ ...ok, status: 'missing', use: undefined }] }, '没有可用的模型，先到「账号 › 我的模型」添加'],
    ['a blank text', { answers: { ...base.answers, 'in-t': '  ' } }, '先填「商品」'],
    ['options not chosen', { answers: { ...base.answers, 'in-c': '' } }, '先选「颜色」'],
    ['no pictures', { answers: { ...base.answers, 'in-i': [] } }, '先加「商品图」'],
    ['six batch pictures × 4 copies', { answers: { ...base.answers, 'in-i': [1, 2, 3, 4, 5, 6].map(pic) }, batchInputId: 'in-i', copies: 4 }, '一次最多 20 份，减少图片或份数'],
    ['five batch pictures × 4 copies', { answers: { ...base.answers, 'in-i': [1, 2, 3, 4, 5].map(pic) }, batchInputId: 'in-i', copies: 4 }, ''],
    ['15 in flight and 6 more', { answers: { ...base.answers, 'in-i': [1, 2, 3, 4, 5, 6].map(pic) }, batchInputId: 'in-i', inFlight: 15 }, '前面还有任务在跑，稍等再加'],
    ['an optional input may stay empty', { inputs: [{ ...text, required: false }], answers: {} }, ''],
  ])('blocking: %s', (_name, patch, reason) => {
    expect(blockingReason({ ...base, ...patch })).toBe(reason)
  })

  it('two pasted pictures, both called image.png, stay two files', async () => {
    const written: string[] = []
    shell.on('save_local_file', (args) => {
      const path = `/data/${String(args.subdirectory)}/${String(args.suggestedName)}`
      written.push(path)
      return path
    })
    const png = () => new File([new Uint8Array([137, 80, 78, 71])], 'image.png', { type: 'image/png' })
    const first = await addPictureFiles([png()], () => {})
    const second = await addPictureFiles([png(), new File(['x'], 'a.txt', { type: 'text/plain' })], () => {})
    expect(written).toHaveLength(2)
    expect(first[0]!.path).not.toBe(second[0]!.path)
    expect(written.every((p) => p.startsWith('/data/template-inputs/') && p.endsWith('-image.png'))).toBe(true)
    expect(first[0]).toMatchObject({ name: 'image.png', mimeType: 'image/png' })
  })

  it('"重新生成" uses the models of its job even after the pack changed its model', async () => {
    shell.on('list_webhooks', () => ({ items: [] }))
    shell.on('account_get', () => ({ nickname: '', email: '', mode: 'local' }))
    const enqueue = vi.spyOn(templateJobs, 'enqueue')
    const pack = testPack({ id: 'tpk-regen', inputs: [text], workflow: { kind: 'studio', draft: { ...(testPack().workflow as { draft: StudioDraft }).draft, vendor: 'gpt', model: 'gpt-image-2' } } })
    const catalog = makeCatalog([GPT_IMAGE, SMALL_REFS])
    const w = mount(TemplateDetail, { props: { pack, catalog, styles: [] }, attachTo: document.body })
    await flushPromises()
    expect(w.find('[data-testid="template-blocked"]').text()).toBe('先填「商品」')
    await w.find('input[aria-label="商品"]').setValue('红鞋')
    const run = w.findAll('button').find((b) => b.text() === '生成')!
    expect(run.attributes('disabled')).toBeUndefined()
    await run.trigger('click')
    await flushPromises()
    expect(enqueue.mock.calls[0]![4]).toEqual({ studio: { vendor: 'gpt', model: 'gpt-image-2' } })
    const card = w.find('[data-testid="template-result"]')
    expect(card.attributes('data-status')).toBe('failed')
    expect(card.text()).toContain('请先到「账号」验证邮箱')
    await w.setProps({ pack: { ...pack, modelOverrides: { studio: { vendor: 'custom', model: 'two-refs' } } } })
    await w.findAll('button').find((b) => b.text() === '重新生成')!.trigger('click')
    await flushPromises()
    expect(enqueue.mock.calls[1]![1]).toEqual([{ 'in-t': '红鞋' }])
    expect(enqueue.mock.calls[1]![4]).toEqual({ studio: { vendor: 'gpt', model: 'gpt-image-2' } })
    templateJobs.clearPack('tpk-regen')
    w.unmount()
  })
})

describe('the template inputs', () => {
  const single = (id: string, label: string): TemplateInput => ({ ...image, id, label, list: false })

  it('one batch input at a time: the one switched off keeps only its own limit', async () => {
    const inputs = [single('in-a', '正面'), single('in-b', '背面')]
    const w = mount(TemplateInputs, {
      props: { inputs, answers: { 'in-a': [], 'in-b': [pic(9)] }, batchInputId: null },
      attachTo: document.body,
    })
    const sync = (name: 'answers' | 'batchInputId') => (value: unknown) => w.setProps({ [name]: value } as never)
    await w.setProps({ 'onUpdate:answers': sync('answers'), 'onUpdate:batchInputId': sync('batchInputId') } as never)
    const batch = (label: string) => w.get(`[data-input="${label}"] .tpl-batch input`)
    await batch('正面').setValue(true)
    expect(w.props('batchInputId')).toBe('in-a')
    await w.setProps({ answers: { 'in-a': [1, 2, 3].map(pic), 'in-b': [pic(9)] } })

    await batch('背面').setValue(true)
    expect(w.props('batchInputId')).toBe('in-b')
    expect(w.props('answers')).toEqual({ 'in-a': [pic(1)], 'in-b': [pic(9)] })

    await w.setProps({ answers: { 'in-a': [pic(1)], 'in-b': [9, 8].map(pic) } })
    await batch('背面').setValue(false)
    expect(w.props('batchInputId')).toBeNull()
    expect(w.props('answers')).toEqual({ 'in-a': [pic(1)], 'in-b': [pic(9)] })
    w.unmount()
  })

  it('opens an answer picture titled 图片 with its file name', async () => {
    const w = mount(TemplateInputs, { props: { inputs: [image], answers: { 'in-i': [pic(4)] } }, attachTo: document.body })
    await w.get('[data-input="商品图"] img[alt="4.png"]').trigger('click')
    await flushPromises()
    const sheet = document.querySelector('[role="dialog"][aria-label="图片"]')
    expect(sheet).not.toBeNull()
    expect(sheet!.querySelector('.detail-rows')!.textContent).toBe('文件4.png')
    w.unmount()
  })

  it('opens the cover titled 封面', async () => {
    const pack = { ...testPack({ id: 'tpk-cover', inputs: [text] }), cover: '/d/template-files/cover.png' }
    const w = mount(TemplateDetail, { props: { pack, catalog: makeCatalog([GPT_IMAGE]), styles: [] }, attachTo: document.body })
    await flushPromises()
    await w.get('.tpl-cover').trigger('click')
    await flushPromises()
    expect(document.querySelector('[role="dialog"][aria-label="封面"] img.detail-image')).not.toBeNull()
    w.unmount()
  })
})
