import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { builtInCatalog, resetCatalogStoreForTests } from '../catalog/store'
import type { ModelEntry } from '../catalog/types'
import { FakeRelay } from '../test-support/fakeRelay'
import { FakeShell, withDocuments } from '../test-support/fakeShell'
import {
  appendModels,
  buildCandidates,
  fetchRelayModels,
  groupCandidates,
  guessModelEntry,
  naturalCompare,
  parseRelayModels,
  planAppend,
  recommendedCandidates,
  removeModel,
} from './relayImport'

const reference = builtInCatalog().models
const chat = (id: string, vendor = 'gpt'): ModelEntry => ({ id, vendor, mode: 'text', providerKind: 'openai-chat', chat: true })
const many = (n: number, prefix = 'm') => Array.from({ length: n }, (_, i) => chat(`${prefix}-${i}`))

describe('reading the relay list', () => {
  it('takes "data", drops non-generation models, strips "models/" and keeps the order', () => {
    const answer = {
      data: [
        { id: 'gpt-4o', owned_by: 'openai' },
        { id: 'text-embedding-3-small' },
        { id: 'models/gemini-2.5-pro' },
        { name: 'claude-sonnet-4' },
        { id: ' gpt-4o ' },
        { id: 'has blank' },
        { id: 'mj_imagine' },
        { id: 'sora-2' },
        { id: '' },
        42,
      ],
    }
    expect(parseRelayModels(answer)).toEqual([
      { id: 'gpt-4o', ownedBy: 'openai' },
      { id: 'gemini-2.5-pro' },
      { id: 'claude-sonnet-4' },
    ])
  })

  it.each([
    ['a bare list of texts', [' qwen-max ', 'whisper-1'], ['qwen-max']],
    ['a "models" list', { models: [{ id: 'glm-4' }] }, ['glm-4']],
    ['anything else', { object: 'list' }, []],
  ])('%s', (_name, answer, ids) => {
    expect(parseRelayModels(answer).map((m) => m.id)).toEqual(ids)
  })
})

describe('guessing entries for unknown names', () => {
  it.each([
    ['gpt-4o', { vendor: 'gpt', vendorLabel: 'GPT', vendorIcon: 'gpt', mode: 'text', providerKind: 'openai-chat', chat: true, vision: true, contextWindow: 128000 }],
    ['o3-mini', { vendor: 'gpt', mode: 'text' }],
    ['gemini-2.5-pro', { vendor: 'google', vendorLabel: '谷歌', vendorIcon: 'google', mode: 'text', providerKind: 'gemini', chat: true, vision: true }],
    ['gemini-2.5-flash-image', { vendor: 'google', mode: 'image', providerKind: 'gemini' }],
    ['flux-pro', { vendor: 'relay', vendorLabel: '其他', mode: 'image', providerKind: 'openai-image', sizeKind: 'gpt-pixel', refs: 'optional', maxRefs: 16 }],
    ['qwen-image-edit', { vendor: 'qwen', vendorLabel: '通义', vendorIcon: 'qwen', mode: 'image', providerKind: 'openai-image' }],
    ['wanx-turbo', { vendor: 'wan', vendorLabel: '万相', vendorIcon: 'wan', mode: 'text' }],
    ['Pro/deepseek-ai/DeepSeek-V3', { vendor: 'deepseek', vendorIcon: 'deepseek' }],
    ['meta-llama/Llama-3-70b', { vendor: 'meta', vendorLabel: 'Llama' }],
    ['seed-1.6', { vendor: 'doubao' }],
    ['abab6.5-chat', { vendor: 'minimax' }],
    ['yi-large', { vendor: 'relay', vendorLabel: '其他', mode: 'text', providerKind: 'openai-chat' }],
  ])('%s', (id, expected) => {
    expect(guessModelEntry({ id })).toMatchObject({ id, ...expected })
  })

  it('gives no logo to a vendor without one', () => {
    expect(guessModelEntry({ id: 'mistral-large' }).vendorIcon).toBeUndefined()
    expect(guessModelEntry({ id: 'flux-pro' })).not.toHaveProperty('chat')
  })
})

describe('candidates', () => {
  const relay = parseRelayModels({
    data: ['gpt-4o', 'kling-v3-omni', 'gpt-image-2', 'text-embedding-3-small', 'flux-pro', 'kling-omni-image', 'gpt-5.5'],
  })

  it('matches catalog ids and request names, guesses the rest, marks what the user has', () => {
    const candidates = buildCandidates(relay, reference, [chat('gpt-5.5')])
    expect(candidates.map((c) => [c.id, c.matched, c.taken])).toEqual([
      ['gpt-4o', false, false],
      ['kling-omni-image', true, false],
      ['gpt-image-2', true, false],
      ['flux-pro', false, false],
      ['gpt-5.5', true, true],
    ])
    const kling = candidates[1]!.model
    expect(kling).toMatchObject({ id: 'kling-omni-image', requestModel: 'kling-v3-omni', apiPath: '/kling/v1/images/omni-image', maxRefs: 10 })
    expect(recommendedCandidates(candidates).map((c) => c.id)).toEqual(['kling-omni-image', 'gpt-image-2'])
  })

  it('copies catalog entries so that later edits leave the catalog alone', () => {
    const [first] = buildCandidates(parseRelayModels(['gpt-image-2']), reference, [])
    first!.model.aspects!.push('7:7')
    expect(reference.find((m) => m.id === 'gpt-image-2')!.aspects).not.toContain('7:7')
  })

  it('a catalog id wins over another entry\'s request name', () => {
    const ref: ModelEntry[] = [
      { ...chat('alpha'), requestModel: 'beta' },
      { ...chat('beta'), alias: 'Beta itself' },
    ]
    const [candidate] = buildCandidates(parseRelayModels(['beta']), ref, [])
    expect(candidate!.model.alias).toBe('Beta itself')
  })

  it('groups by vendor in rule order with other vendors after and "relay" last, ids in natural order', () => {
    const models = parseRelayModels([
      'my-model',
      'gpt-10',
      'custom-x',
      'gpt-4',
      'gemini-2.5-pro',
      'gpt-4o',
      'deepseek-chat',
    ])
    const candidates = buildCandidates(models, [], [])
    // An unknown vendor id that the rules do not name goes between the rule vendors and "relay".
    candidates.push({ id: 'zz', model: { ...chat('zz', 'acme'), vendorLabel: 'Acme' }, matched: false, taken: false })
    const groups = groupCandidates(candidates)
    expect(groups.map((g) => [g.vendor, g.label, g.icon])).toEqual([
      ['gpt', 'GPT', 'gpt'],
      ['google', '谷歌', 'google'],
      ['deepseek', 'DeepSeek', 'deepseek'],
      ['acme', 'Acme', undefined],
      ['relay', '其他', undefined],
    ])
    expect(groups[0]!.candidates.map((c) => c.id)).toEqual(['gpt-4', 'gpt-4o', 'gpt-10'])
    expect(groups.at(-1)!.candidates.map((c) => c.id)).toEqual(['custom-x', 'my-model'])
  })

  it('filters by the search text in any case', () => {
    const groups = groupCandidates(buildCandidates(relay, reference, []), '  GPT ')
    expect(groups.flatMap((g) => g.candidates.map((c) => c.id))).toEqual(['gpt-4o', 'gpt-5.5', 'gpt-image-2'])
  })

  it.each([
    ['gpt-4', 'gpt-10', -1],
    ['gpt-4o', 'gpt-4', 1],
    ['v007', 'v7', 0],
    ['a', 'b', -1],
  ])('naturalCompare(%s, %s)', (a, b, sign) => {
    expect(Math.sign(naturalCompare(a, b))).toBe(sign)
  })
})

describe('appending', () => {
  it('skips ids the user has and repeats within the selection', () => {
    const plan = planAppend([chat('a')], [chat('a'), chat('b'), chat('b'), chat('c')])
    expect(plan.models.map((m) => m.id)).toEqual(['a', 'b', 'c'])
    expect(plan.added.map((m) => m.id)).toEqual(['b', 'c'])
    expect(plan.skipped).toBe(2)
  })

  it('adds at most what fits into 200', () => {
    const plan = planAppend(many(195), many(10, 'new'))
    expect(plan.models).toHaveLength(200)
    expect(plan.added.map((m) => m.id)).toEqual(['new-0', 'new-1', 'new-2', 'new-3', 'new-4'])
    expect(plan.skipped).toBe(5)
    expect(planAppend(many(200), [chat('x')]).added).toEqual([])
  })
})

describe('with the native side', () => {
  let shell: FakeShell
  let relay: FakeRelay
  let docs: Map<string, unknown>
  let channel: { config: { baseUrl: string }; hasApiKey: boolean; keyHint: string }

  beforeEach(() => {
    resetCatalogStoreForTests()
    shell = new FakeShell()
    docs = withDocuments(shell)
    relay = new FakeRelay(shell)
    channel = { config: { baseUrl: 'http://127.0.0.1:9' }, hasApiKey: true, keyHint: 'sk••••1234' }
    shell.on('get_channel', () => channel)
  })
  afterEach(() => shell.dispose())

  it('reads the list with a GET of "/models" on the relay', async () => {
    relay.fetchReply = () => ({ json: { data: [{ id: 'gpt-4o' }, { id: 'tts-1' }] } })
    expect(await fetchRelayModels()).toEqual([{ id: 'gpt-4o' }])
    expect(relay.last).toMatchObject({ method: 'GET', path: '/models', channel: null })
  })

  it('refuses before any request when the relay is not set up', async () => {
    channel.hasApiKey = false
    await expect(fetchRelayModels()).rejects.toThrow('请先在「账号 › 通道」里填写 Base URL 和 Key')
    expect(relay.calls).toEqual([])
  })

  it('passes the vendor message of a failed list read on', async () => {
    relay.fetchReply = () => ({ status: 401, json: { error: { message: 'invalid api key' } } })
    await expect(fetchRelayModels()).rejects.toThrow('invalid api key')
  })

  it('appends and removes through the prefs document', async () => {
    docs.set('models.prefs.json', { version: 2, models: [chat('a')] })
    const result = await appendModels([chat('a'), chat('b')])
    expect(result.added.map((m) => m.id)).toEqual(['b'])
    expect(result.skipped).toBe(1)
    await removeModel('a')
    expect((docs.get('models.prefs.json') as { models: ModelEntry[] }).models.map((m) => m.id)).toEqual(['b'])
  })
})
