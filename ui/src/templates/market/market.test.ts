import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { KeepAlive, defineComponent, h, ref } from 'vue'
import { CommandError, FakeShell, withDocuments } from '../../test-support/fakeShell'
import { TEMPLATES_FILE } from '../store'
import { testPack } from '../testkit'
import type { TemplatePack } from '../types'
import {
  canRunHere,
  formatLikeCount,
  installDownloadedPack,
  installFromMarket,
  isMarketId,
  marketErrorView,
  tagTone,
  uniqueMarketName,
  type MarketItem,
  type MarketListAnswer,
} from './client'
import { TemplateExportError, assetEntryName, exportPackForMarket } from './exportPack'
import { createMarketLoader } from './loader'
import MarketView from './MarketView.vue'
import { submissionStatusLabel, submitBlock } from './submit'

let shell: FakeShell
let docs: Map<string, unknown>
let copies: string[]

beforeEach(() => {
  shell = new FakeShell()
  docs = withDocuments(shell)
  copies = []
  shell.on('copy_into_app_data', (args) => {
    copies.push(String(args.src))
    const name = String(args.src).split('/').pop()
    return { path: `/data/template-files/${name}`, name, size: 1 }
  })
  shell.on('delete_app_data_file', () => null)
})
afterEach(() => shell.dispose())

const INBOX = '/data/template-inbox/m1'
const downloaded = (zipPath: string) => ({ zipPath, path: `${INBOX}/${zipPath.replace(/\//g, '_')}` })

describe('installing a downloaded pack', () => {
  it('copies the files its assets name, rewrites their paths and blanks every other absolute path', async () => {
    const pack = {
      ...testPack({ name: '  风景  ', kind: 'canvas' }),
      origin: { kind: 'canvas', sourceId: 'x', sourceName: '原作' },
      assets: [
        { id: 'a1', name: 'a.png', mimeType: 'image/png', path: 'assets/a1' },
        { id: 'a2', name: 'b.png', mimeType: 'image/png', path: 'assets/a2.png' },
      ],
      cover: 'assets/cover.jpg',
      inputs: [
        { id: 'in-1', label: '图', type: 'image', list: false, required: true, bind: { target: 'node', nodeId: 'n1' }, example: 'assets/a1' },
        { id: 'in-2', label: '图二', type: 'image', list: false, required: true, bind: { target: 'node', nodeId: 'n2' }, example: '/home/someone/me.png' },
      ],
      workflow: {
        kind: 'canvas',
        doc: {
          nodes: [
            { id: 'n1', type: 'input.image', config: { path: 'assets/a2.png', other: 'C:\\x.png' } },
            { id: 'n2', type: 'input.image', config: { files: [{ path: '/etc/passwd' }] } },
          ],
          edges: [],
        },
      },
      submission: { id: 's', status: 'pending', updatedAt: 1 },
      modelOverrides: { n: { vendor: 'v', model: 'm' } },
    }
    const files = [downloaded('assets/a1.png'), downloaded('assets/cover.jpg')]
    const tags = [' 一 ', '', '二', '三', '四', '五', '六', '七', '八', '九']
    const out = (await installDownloadedPack(pack, files, 'm1', tags, 99)) as unknown as Record<string, any>

    expect(copies).toEqual([`${INBOX}/assets_a1.png`, `${INBOX}/assets_cover.jpg`])
    expect(out.assets).toEqual([{ id: 'a1', name: 'a.png', mimeType: 'image/png', path: '/data/template-files/assets_a1.png' }])
    expect(out.cover).toBe('/data/template-files/assets_cover.jpg')
    expect(out.inputs[0].example).toBe('/data/template-files/assets_a1.png')
    expect(out.inputs[1].example).toBe('')
    expect(out.workflow.doc.nodes[0].config.path).toBe('assets/a2.png') // a dropped asset keeps its archive name
    expect(out.workflow.doc.nodes[0].config.other).toBe('C:\\x.png') // only file keys are touched
    expect(out.workflow.doc.nodes[1].config.files[0].path).toBe('')
    expect(out.origin).toEqual({ kind: 'canvas', sourceId: 'm1', sourceName: '原作', source: 'market' })
    expect(out.tags).toEqual(['一', '二', '三', '四', '五', '六', '七', '八'])
    expect(out.name).toBe('风景')
    expect(out.id).toMatch(/^tpk-/)
    expect([out.createdAt, out.updatedAt]).toEqual([99, 99])
    expect(out.submission).toBeUndefined()
    expect(out.modelOverrides).toBeUndefined()
  })

  it('names and refusals', async () => {
    const existing = [testPack({ id: 'tpk-1', name: '猫' }), testPack({ id: 'tpk-2', name: '猫（市场）' })]
    docs.set(TEMPLATES_FILE, { version: 1, items: existing })
    const cases: [string, string][] = [
      ['猫', '猫（市场2）'],
      ['  ', '市场模板'],
      ['狗', '狗'],
      ['长'.repeat(35), '长'.repeat(30)],
    ]
    for (const [name, expected] of cases) {
      const out = await installDownloadedPack({ ...testPack(), name, origin: undefined }, [], 'm1', [])
      expect(out.name, name).toBe(expected)
      expect(out.origin.sourceName, name).toBe(name)
      expect(out.tags).toBeUndefined()
    }
    expect(uniqueMarketName('a', ['a', 'a（市场）', 'a（市场2）'])).toBe('a（市场3）')

    docs.set(TEMPLATES_FILE, { version: 1, items: Array.from({ length: 50 }, (_, i) => testPack({ id: `tpk-${i}` })) })
    const full = { ...testPack(), assets: [{ id: 'a', name: 'a', mimeType: 'image/png', path: 'assets/a.png' }] }
    await expect(installDownloadedPack(full, [downloaded('assets/a.png')], 'm1', [])).rejects.toThrow('模板最多 50 个')
    expect(copies).toEqual([])
  })

  it('stores the pack, reports the install and clears the inbox; a failed report is silent', async () => {
    const files = [downloaded('assets/a.png'), downloaded('assets/unused.png')]
    const pack = { ...testPack({ name: '新' }), assets: [{ id: 'a', name: 'a', mimeType: 'image/png', path: 'assets/a.png' }] }
    shell.on('template_market_download', () => ({ pack, files, tags: ['标'] }))
    shell.on('template_market_installed', () => {
      throw new CommandError('暂时连不上模板市场')
    })
    const installed = await installFromMarket('m1')
    const stored = (docs.get(TEMPLATES_FILE) as { items: TemplatePack[] }).items
    expect(stored[0]!.id).toBe(installed.id)
    expect(stored[0]!.tags).toEqual(['标'])
    expect(shell.argsOf('delete_app_data_file').map((a) => a.path)).toEqual(files.map((f) => f.path))
  })
})

describe('market wording', () => {
  it('error views', () => {
    const unreachable = { title: '暂时连不上市场', description: '网络或服务暂时不可用，稍后再试。', retry: true }
    const cases: [string, object][] = [
      ['先验证邮箱', { title: '先验证邮箱', description: '到账号页验证邮箱后，才能打开模板市场。', retry: false }],
      ['请重新验证邮箱 ', { title: '请重新验证邮箱', description: '登录已失效，到账号页再验证一次。', retry: false }],
      ['', unreachable],
      ['模板服务暂时不可用', unreachable],
      ['连不上模板市场', unreachable],
      ['失败 HTTPS://x', unreachable],
      ['TCP 断开', unreachable],
      ['Curl 出错', unreachable],
      ['os error 111', unreachable],
      ['模板已下架', { title: '暂时打不开市场', description: '模板已下架', retry: true }],
      ['模板  已\n下架', { title: '暂时打不开市场', description: '模板 已 下架', retry: true }],
      ['Bad thing', unreachable],
      ['路径 a/b', unreachable],
      ['长'.repeat(41), unreachable],
      ['长'.repeat(40), { title: '暂时打不开市场', description: '长'.repeat(40), retry: true }],
    ]
    for (const [text, view] of cases) expect(marketErrorView(text), text).toEqual(view)
  })

  it('like counts, tag tones and market ids', () => {
    const counts: [unknown, string][] = [[0, '0'], [999, '999'], [1000, '999+'], [9999, '999+'], [10000, '1w'], [25300, '2w'], [-5, '0'], [undefined, '0'], [12.7, '12']]
    for (const [n, text] of counts) expect(formatLikeCount(n), String(n)).toBe(text)
    expect(tagTone('a')).toBe(97 % 6)
    expect(tagTone(' AB ')).toBe((97 * 31 + 98) % 6)
    // The hash wraps at 2^32.
    const long = 'x'.repeat(20)
    let h = 0
    for (const c of long) h = Number((BigInt(h) * 31n + BigInt(c.charCodeAt(0))) % 2n ** 32n)
    expect(tagTone(long)).toBe(h % 6)
    expect(isMarketId(' 0f8fad5b-d9cb-469f-a165-70867728950E ')).toBe(true)
    expect(isMarketId('0f8fad5b-d9cb-469f-a165-70867728950')).toBe(false)
    expect(isMarketId('猫')).toBe(false)
    expect(submissionStatusLabel('rejected')).toBe('已退回')
    expect(submissionStatusLabel('odd')).toBe('odd')
  })

  it('which packs can run here', () => {
    const knows = (t: string) => t === 'image.generate'
    const cases: [MarketItem['engine'], boolean][] = [
      [{ minApp: '0.1.4' }, false],
      [{ minApp: '0.2' }, false],
      [{ minApp: '0.1.3.1' }, false],
      [{ minApp: '0.1.3' }, true],
      [{ minApp: '0.1' }, true],
      [{ minApp: '' }, true],
      [undefined, true],
      [{ minApp: '', nodeTypes: ['image.generate', ''] }, true],
      [{ minApp: '', nodeTypes: ['robot.unknown'] }, false],
    ]
    for (const [engine, ok] of cases) expect(canRunHere(engine, knows), JSON.stringify(engine)).toBe(ok)
  })
})

describe('exporting a pack for the market', () => {
  const pack = (): TemplatePack =>
    testPack({
      inputs: [{ id: 'in-1', label: '图', type: 'image', list: false, required: true, bind: { target: 'studio', field: 'refs' }, example: '/data/template-files/e.png' }],
      assets: [
        { id: 'a1', name: 'x.png', mimeType: 'image/jpeg', path: '/data/template-files/e.png' },
        { id: 'a2', name: 'y.tar.gz', mimeType: 'application/x', path: '' },
      ],
      cover: '/home/me/cover.png',
      favorite: true,
      tags: ['t'],
      modelOverrides: { n: { vendor: 'v', model: 'm' } },
      submission: { id: 's', status: 'rejected', updatedAt: 1 },
    })

  it('rewrites file references and clears what is local', () => {
    const p = pack() as unknown as Record<string, any>
    p.workflow.draft = { ...p.workflow.draft, dataUrl: 'data:x', dir: '/tmp', imageHistory: ['a'], refs: [{ path: 'C:\\u\\a.png' }, { path: '\\\\srv\\a' }, { path: 'rel/a.png' }, { path: '/noext' }] }
    const { pack: out, files } = exportPackForMarket(p as TemplatePack) as { pack: Record<string, any>; files: unknown }
    expect(files).toEqual([{ id: 'a1', path: '/data/template-files/e.png', zipPath: 'assets/a1.jpg' }])
    expect(out.inputs[0].example).toBe('assets/a1.jpg')
    expect(out.assets.map((a: { path: string }) => a.path)).toEqual(['assets/a1.jpg', 'assets/a2.gz'])
    expect(out.cover).toBe('')
    expect(out.workflow.draft.dataUrl).toBe('')
    expect(out.workflow.draft.dir).toBe('')
    expect(out.workflow.draft.imageHistory).toEqual([])
    expect(out.workflow.draft.refs.map((r: { path: string }) => r.path)).toEqual(['', '', 'rel/a.png', '/noext'])
    for (const key of ['favorite', 'tags', 'modelOverrides', 'submission']) expect(out[key], key).toBeUndefined()
  })

  it('entry names and refusals', () => {
    const names: [string, string, string][] = [
      ['image/png', 'a.jpg', 'assets/i.png'],
      ['image/webp', '', 'assets/i.webp'],
      ['image/gif', '', 'assets/i.gif'],
      ['text/plain', 'notes.TXT', 'assets/i.TXT'],
      ['', 'noext', 'assets/i'],
    ]
    for (const [mimeType, name, entry] of names) expect(assetEntryName({ id: 'i', name, mimeType })).toBe(entry)
    const errors: [Partial<TemplatePack>, string][] = [
      [{ name: ' ' }, '先写名称'],
      [{ summary: '' }, '先补说明'],
      [{ inputs: [] }, '至少要有一个对外输入'],
      [{ assets: Array.from({ length: 41 }, (_, i) => ({ id: `a${i}`, name: '', mimeType: 'image/png', path: `/p/${i}.png` })) }, '素材太多（含示例图），去掉几张示例图'],
    ]
    for (const [patch, text] of errors) {
      const error = (() => {
        try {
          exportPackForMarket({ ...pack(), ...patch })
        } catch (e) {
          return e
        }
      })()
      expect(error).toBeInstanceOf(TemplateExportError)
      expect((error as Error).message).toBe(text)
    }
    const forty = { ...pack(), assets: Array.from({ length: 40 }, (_, i) => ({ id: `a${i}`, name: '', mimeType: 'image/png', path: `/p/${i}.png` })) }
    expect(exportPackForMarket(forty).files).toHaveLength(40)
  })
})

describe('the submission dialog blocks in order', () => {
  it('first reason wins', () => {
    const ok = testPack({ inputs: [{ id: 'in', label: 'l', type: 'text', list: false, required: true, bind: { target: 'studio', field: 'prompt' } }] })
    const good = { profile: { mode: 'remote', email: 'a@b.cn' }, session: true, pending: false }
    const cases: [TemplatePack | null, typeof good | { profile: null; session: boolean; pending: boolean }, string][] = [
      [ok, { ...good, profile: { mode: 'local', email: '' } }, '本地模式不能投稿'],
      [ok, { profile: null, session: false, pending: true }, '先到账号页验证邮箱'],
      [ok, { ...good, profile: { mode: 'remote', email: '  ' } }, '先到账号页验证邮箱'],
      [ok, { ...good, session: false, pending: true }, '请重新验证邮箱'],
      [ok, { ...good, pending: true }, '已有一份在审'],
      [null, good, '先选一个模板'],
      [testPack(), good, '至少要有一个对外输入'],
      [ok, good, ''],
    ]
    for (const [pack, facts, text] of cases) expect(submitBlock(pack, facts)).toBe(text)
  })
})

describe('market loads', () => {
  function controllable() {
    const pending: { resolve: (v: MarketListAnswer) => void; reject: (e: unknown) => void; cursor: string | null; q: string | null }[] = []
    const items: { resolve: (v: MarketItem) => void; reject: (e: unknown) => void }[] = []
    const client = {
      list: (cursor: string | null, q: string | null) => new Promise<MarketListAnswer>((resolve, reject) => pending.push({ resolve, reject, cursor, q })),
      item: () => new Promise<MarketItem>((resolve, reject) => items.push({ resolve, reject })),
    }
    return { client, pending, items }
  }
  const item = (id: string): MarketItem => ({ id, name: id })

  it('only the latest load changes the page', async () => {
    const { client, pending } = controllable()
    const loader = createMarketLoader(client)
    const first = loader.load(true)
    const second = loader.load(true)
    pending[1]!.resolve({ items: [item('new')], nextCursor: 'c1' })
    await second
    pending[0]!.resolve({ items: [item('old')], nextCursor: null })
    await first
    expect(loader.state.items.map((i) => i.id)).toEqual(['new'])
    expect(loader.state.nextCursor).toBe('c1')
    expect(loader.state.loading).toBe(false)
    expect(loader.state.appear).toBe(1)

    const more = loader.load(false)
    expect(pending[2]!.cursor).toBe('c1')
    pending[2]!.resolve({ items: [item('more')], nextCursor: '' })
    await more
    expect(loader.state.items.map((i) => i.id)).toEqual(['new', 'more'])
    expect(loader.state.nextCursor).toBeNull()

    const failing = loader.search('  猫 ')
    expect(pending[3]!.q).toBe('猫')
    pending[3]!.reject('暂时连不上模板市场')
    await failing
    expect(loader.state.error).toBe('暂时连不上模板市场')
    expect(loader.state.appear).toBe(2)
  })

  it('a market id shows that item alone, or nothing when the service does not find it', async () => {
    const { client, items } = controllable()
    const loader = createMarketLoader(client)
    const id = '0f8fad5b-d9cb-469f-a165-70867728950e'
    let run = loader.search(` ${id.toUpperCase()} `)
    items[0]!.resolve(item(id))
    await run
    expect(loader.state.items.map((i) => i.id)).toEqual([id])
    run = loader.search(id)
    items[1]!.reject('模板不存在')
    await run
    expect([loader.state.items, loader.state.error]).toEqual([[], ''])
    run = loader.search(id)
    items[2]!.reject('请重新验证邮箱')
    await run
    expect(loader.state.error).toBe('请重新验证邮箱')
  })
})

describe('the market preview', () => {
  it('closes, with its Escape key, when the page is left', async () => {
    const cat: MarketItem = { id: 'm-cat', name: '猫咪海报', likeCount: 3 }
    shell.on('template_market_list', () => ({ items: [cat], nextCursor: null }))
    shell.on('template_market_get', () => cat)
    // The test DOM has no CSS.escape; ids here need no escaping.
    vi.stubGlobal('CSS', { escape: (text: string) => text })
    const onPage = ref(true)
    const Host = defineComponent({
      setup: () => () => h(KeepAlive, null, [onPage.value ? h(MarketView, { key: 'market' }) : h('div', { key: 'other' })]),
    })
    const host = mount(Host, { attachTo: document.body })
    await flushPromises()
    await host.get('.mk-card').trigger('click')
    await flushPromises()
    expect(document.querySelector('.mk-backdrop')).not.toBeNull()
    const removed = vi.spyOn(document, 'removeEventListener')

    onPage.value = false
    await flushPromises()
    expect(document.querySelector('.mk-backdrop')).toBeNull()
    expect(removed.mock.calls.map((c) => c[0])).toContain('keydown')

    onPage.value = true
    await flushPromises()
    expect(host.find('.mk-card').exists()).toBe(true)
    expect(document.querySelector('.mk-backdrop')).toBeNull()
    removed.mockRestore()
    host.unmount()
    vi.unstubAllGlobals()
  })
})
