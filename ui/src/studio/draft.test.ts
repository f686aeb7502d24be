import { describe, expect, it } from 'vitest'
import type { ModelEntry } from '../catalog'
import { GPT_IMAGE, NEEDS_REFS, NO_REFS, SMALL_REFS, makeCatalog } from '../grid/testkit'
import {
  aspectChoices,
  clampShotCount,
  defaultStudioDraft,
  maxRefsFor,
  modelSwitchNotice,
  normalizeStudioDraft,
  studioModelGroups,
  studioModelLabel,
} from './draft'
import { aspectBox, aspectRatioCss, baseName, mimeTypeFromPath, referenceFileName, relativeTime } from './paths'

const ref = (name: string) => ({ name, dataUrl: '', path: `/data/refs/${name}`, mimeType: 'image/png' })

describe('small rules', () => {
  it.each([
    ['3.6', 4],
    [0, 1],
    [12, 8],
    ['abc', 1],
    [NaN, 1],
    [Infinity, 1],
    [null, 1],
    ['', 1],
    [2.4, 2],
    [-5, 1],
  ])('clampShotCount(%j) is %i', (value, expected) => {
    expect(clampShotCount(value)).toBe(expected)
  })

  it.each([
    ['C:\\pics\\cat.png', 'cat.png'],
    ['/data/outputs/gen-1-1.jpg', 'gen-1-1.jpg'],
    ['C:\\pics\\', 'image.png'],
    ['', 'image.png'],
  ])('baseName(%j) is %j', (path, name) => expect(baseName(path)).toBe(name))

  it.each([
    ['x.JPEG', 'image/jpeg'],
    ['a.jpg', 'image/jpeg'],
    ['a.webp', 'image/webp'],
    ['a.GIF', 'image/gif'],
    ['noext', 'image/png'],
    ['a.bmp', 'image/png'],
  ])('mimeTypeFromPath(%j) is %j', (path, type) => expect(mimeTypeFromPath(path)).toBe(type))

  it('words times relative to now', () => {
    const now = new Date(2026, 4, 20, 15, 30, 0).getTime()
    expect(relativeTime(0, now)).toBe('')
    expect(relativeTime(now - 59_000, now)).toBe('刚刚')
    expect(relativeTime(now - 61_000, now)).toBe('1 分钟前')
    expect(relativeTime(now - 59 * 60_000, now)).toBe('59 分钟前')
    expect(relativeTime(now - 90 * 60_000, now)).toBe('1 小时前')
    expect(relativeTime(new Date(2026, 4, 20, 0, 5).getTime(), now)).toBe('15 小时前')
    expect(relativeTime(new Date(2026, 4, 19, 23, 50).getTime(), now)).toBe('昨天')
    expect(relativeTime(new Date(2026, 4, 18, 12, 0).getTime(), now)).toBe('2026-05-18')
  })

  it('boxes ratios', () => {
    expect(aspectRatioCss('16:9')).toBe('16 / 9')
    expect(aspectRatioCss('0:9')).toBe('1 / 1')
    expect(aspectRatioCss('')).toBe('1 / 1')
    expect(aspectBox('16:9')).toEqual({ width: 20, height: 11.25 })
    expect(aspectBox('9:21')).toEqual({ width: 6, height: 14 })
    expect(aspectBox('1:100')).toEqual({ width: 2, height: 14 })
    expect(aspectBox('nonsense')).toEqual({ width: 14, height: 14 })
  })

  it('names stored references safely', () => {
    expect(referenceFileName('a/b:c?.png', 36 ** 3)).toMatch(/^1000-[0-9a-z]{4}-a_b_c_\.png$/)
    expect(referenceFileName('', 1)).toMatch(/^1-[0-9a-z]{4}-ref\.png$/)
  })
})

describe('model choice', () => {
  const catalog = makeCatalog()

  it('starts from the default image model', () => {
    const draft = defaultStudioDraft(catalog)
    expect(draft).toMatchObject({ mode: 'text', vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '1:1', imageResolution: '2K', imageQuality: 'auto', count: 1 })
  })

  it('keeps a fitting model and fits the image choice to it', () => {
    const d = normalizeStudioDraft({ vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '7:3', imageResolution: '4K', imageQuality: 'high', count: 3.2 as number, refs: [] }, catalog)
    expect(d).toMatchObject({ vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '1:1', imageResolution: '4K', imageQuality: 'high', count: 3 })
  })

  it('a first reference on a model without references moves to the first fitting model of the vendor, else of the first vendor', () => {
    const sameVendor = normalizeStudioDraft({ vendor: 'custom', model: 'plain-image', refs: [ref('a.png')] }, catalog)
    expect(sameVendor).toMatchObject({ mode: 'reference', vendor: 'custom', model: 'two-refs' })
    const only: ModelEntry[] = [GPT_IMAGE, NO_REFS]
    const other = normalizeStudioDraft({ vendor: 'custom', model: 'plain-image', refs: [ref('a.png')] }, makeCatalog(only))
    expect(other).toMatchObject({ vendor: 'gpt', model: 'gpt-image-2' })
    expect(modelSwitchNotice({ vendor: 'custom', model: 'plain-image' }, other, makeCatalog(only))).toBe('plain-image 不支持参考图，已换成 gpt-image-2')
    // Removing the references from a model that needs them goes the other way.
    const back = normalizeStudioDraft({ vendor: 'custom', model: 'edit-image', refs: [] }, catalog)
    expect(modelSwitchNotice({ vendor: 'custom', model: 'edit-image' }, back, catalog)).toBe('edit-image 需要参考图，已换成 two-refs')
    expect(modelSwitchNotice({ vendor: '', model: '' }, back, catalog)).toBeUndefined()
    expect(modelSwitchNotice({ vendor: 'custom', model: 'two-refs' }, back, catalog)).toBeUndefined()
  })

  it('cuts references to what the model takes, at most three', () => {
    const four = ['a', 'b', 'c', 'd'].map((n) => ref(`${n}.png`))
    expect(normalizeStudioDraft({ vendor: 'gpt', model: 'gpt-image-2', refs: four }, catalog).refs).toHaveLength(3)
    expect(normalizeStudioDraft({ vendor: 'custom', model: 'two-refs', refs: four }, catalog).refs).toHaveLength(2)
    expect(maxRefsFor(SMALL_REFS)).toBe(2)
    expect(maxRefsFor(NO_REFS)).toBe(3)
    expect(maxRefsFor(undefined)).toBe(3)
  })

  it('has no model when the list holds no image model', () => {
    const d = normalizeStudioDraft({ vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '4:3', prompt: ' x ' }, makeCatalog([]))
    expect(d).toMatchObject({ vendor: '', model: '', aspectRatio: '4:3', prompt: ' x ' })
  })

  it('groups every image model with the reason it cannot be picked', () => {
    const text = studioModelGroups(catalog, 'text')
    expect(text.map((g) => g.vendor.id)).toEqual(['gpt', 'custom'])
    expect(text[1]!.models.map((m) => [m.entry.id, m.reason])).toEqual([
      ['two-refs', ''],
      ['plain-image', ''],
      ['edit-image', '需要参考图'],
    ])
    const reference = studioModelGroups(catalog, 'reference')
    expect(reference[1]!.models.map((m) => m.reason)).toEqual(['', '不支持参考图', ''])
    expect(NEEDS_REFS.refs).toBe('required')
  })

  it('labels models that share a name by a part of their id', () => {
    const dev: ModelEntry = { id: 'flux-1-dev', vendor: 'bfl', mode: 'image', providerKind: 'openai-image', alias: 'Flux' }
    const pro: ModelEntry = { ...dev, id: 'flux-1-pro' }
    const solo: ModelEntry = { ...dev, id: 'solo', alias: 'Solo' }
    const list = [dev, pro, solo]
    expect(studioModelLabel(dev, list)).toBe('Flux · dev')
    expect(studioModelLabel(pro, list)).toBe('Flux · pro')
    expect(studioModelLabel(solo, list)).toBe('Solo')
    expect(studioModelLabel(undefined, list)).toBe('选择模型')
    const a: ModelEntry = { ...dev, id: 'ab', alias: 'X' }
    const b: ModelEntry = { ...dev, id: 'ac', alias: 'X' }
    expect(studioModelLabel(a, [a, b])).toBe('X · ab')
  })

  it.each([
    [['4:3', '21:9', '2:3'], '4:3', ['4:3', '21:9', '2:3'], []],
    [['1:1', '16:9', '4:3', '3:2'], '1:1', ['1:1', '16:9'], ['4:3', '3:2']],
    [['1:1', '16:9', '4:3', '3:2'], '4:3', ['1:1', '16:9', '4:3'], ['3:2']],
    [['1:1', '16:9'], '5:4', ['1:1', '16:9'], []],
  ])('aspectChoices(%j, %j)', (aspects, current, quick, more) => {
    expect(aspectChoices(aspects, current)).toEqual({ quick, more })
  })
})
