import { describe, expect, it } from 'vitest'
import { builtInCatalog } from '../catalog/store'
import type { ModelEntry } from '../catalog/types'
import { fitImageChoice, imageParamsFor, pickFrom, qualityLabel, referenceCountProblem } from './params'
import {
  doubaoImageSize,
  geminiImageConfig,
  gptImageSize,
  klingAspect,
  klingResolution,
  qwenImageSize,
  sizeFromArea,
  wanImageSize,
} from './sizes'

const builtIn = (id: string) => builtInCatalog().models.find((m) => m.id === id)!
const bare = (providerKind: ModelEntry['providerKind'], extra: Partial<ModelEntry> = {}): ModelEntry => ({
  id: 'm',
  vendor: 'v',
  mode: 'image',
  providerKind,
  ...extra,
})

describe('sizes', () => {
  it.each([
    ['gpt-image-2', '16:9', '2K', '2720x1536'],
    ['gpt-image-2', '16:9', '4K', '3840x2160'],
    ['gpt-image-2', '21:9', '4K', '3840x1632'],
    ['gpt-image-2', '9:21', '4K', '1632x3840'],
    ['gpt-image-2', '1:1', '4K', '2880x2880'],
    ['gpt-image-2', '16:9', '1K', '1360x768'],
    ['gpt-image-2', '1:1', '3K', '2048x2048'],
    ['gpt-image-2', 'dynamic', '2K', 'auto'],
    ['GPT-Image-1', '3:2', '2K', '1536x1024'],
    ['gpt-image-1-mini', '2:3', '1K', '1024x1536'],
    ['gpt-image-1', '1:1', '4K', '1024x1024'],
    ['gpt-image-1', '16:9', '1K', 'auto'],
  ])('gptImageSize(%s, %s, %s) = %s', (model, aspect, resolution, size) => {
    expect(gptImageSize(aspect, resolution, model)).toBe(size)
  })

  it.each([
    ['16:9', '2K', '2720x1536'],
    ['1:1', '1K', '1024x1024'],
    ['1:1', '4K', '2048x2048'],
    ['dynamic', '1K', 'auto'],
  ])('qwenImageSize(%s, %s) = %s', (aspect, resolution, size) => {
    expect(qwenImageSize(aspect, resolution)).toBe(size)
  })

  it.each([
    ['16:9', '4K', false, '5456*3072'],
    ['16:9', '4K', true, '2720*1536'],
    ['1:1', '1k', false, '1024*1024'],
    ['1:1', '8K', false, '2048*2048'],
    ['dynamic', '4K', false, '2K'],
  ])('wanImageSize(%s, %s, refs %s) = %s', (aspect, resolution, refs, size) => {
    expect(wanImageSize(aspect, resolution, refs)).toBe(size)
  })

  it.each([
    ['21:9', '4K', '6240x2656'],
    ['3:4', '3K', '2592x3456'],
    ['16:9', '2K', '2848x1600'],
    ['5:4', '2K', '2048x2048'],
    ['1:1', '1K', '2048x2048'],
  ])('doubaoImageSize(%s, %s) = %s', (aspect, resolution, size) => {
    expect(doubaoImageSize(aspect, resolution)).toBe(size)
  })

  it('reads odd aspects as 1 and never gives a zero side', () => {
    expect(sizeFromArea('', 1024 * 1024, { align: 16, maxEdge: 99999, separator: 'x' })).toBe('1024x1024')
    expect(sizeFromArea('x:0', 1024 * 1024, { align: 16, maxEdge: 99999, separator: 'x' })).toBe('1024x1024')
    expect(sizeFromArea('1000:1', 1024 * 1024, { align: 16, maxEdge: 99999, separator: 'x' })).toBe('32368x32')
    expect(sizeFromArea('1:1', 100, { align: 16, maxEdge: 99999, separator: '*' })).toBe('16*16')
  })

  it('writes Gemini and Kling values', () => {
    expect(geminiImageConfig('', '')).toEqual({ aspectRatio: '1:1', imageSize: '1K' })
    expect(geminiImageConfig('dynamic', '512')).toEqual({ aspectRatio: '1:1', imageSize: '512' })
    expect(geminiImageConfig('4:5', '2k')).toEqual({ aspectRatio: '4:5', imageSize: '2K' })
    expect([klingAspect('5:4'), klingAspect('21:9')]).toEqual(['1:1', '21:9'])
    expect([klingResolution('2K'), klingResolution('4k'), klingResolution('3K'), klingResolution('')]).toEqual([
      '2k',
      '4k',
      '1k',
      '1k',
    ])
  })
})

describe('imageParamsFor', () => {
  it('gives gpt-image-1 the fixed sizes and clamps a stored 16:9 at 2K to 1:1 at 1K', () => {
    const params = imageParamsFor({ ...builtIn('gpt-image-2'), id: 'gpt-image-1', aspects: undefined, resolutions: undefined })
    expect(params).toMatchObject({
      aspects: ['1:1', '3:2', '2:3'],
      resolutions: ['1K'],
      sizeKind: 'gpt-fixed',
      defaultAspect: '1:1',
      defaultResolution: '1K',
    })
    expect(fitImageChoice({ aspectRatio: '16:9', imageResolution: '2K', prompt: 'p' }, params)).toMatchObject({
      aspectRatio: '1:1',
      imageResolution: '1K',
      prompt: 'p',
    })
    // The request name decides, not the id.
    expect(imageParamsFor(bare('openai-image', { requestModel: 'GPT-IMAGE-1' })).sizeKind).toBe('gpt-fixed')
  })

  it('offers qwen 1K and 2K only, so a stored 4K becomes 2K', () => {
    const params = imageParamsFor(builtIn('qwen-image-3.0'))
    expect(params.resolutions).toEqual(['1K', '2K'])
    expect(fitImageChoice({ imageResolution: '4K' }, params).imageResolution).toBe('2K')
  })

  it('drops 4K for wan with references', () => {
    const wan = builtIn('wan2.7-image-pro')
    expect(imageParamsFor(wan).resolutions).toEqual(['1K', '2K', '4K'])
    expect(imageParamsFor(wan, { hasRefs: true })).toMatchObject({ resolutions: ['1K', '2K'], defaultResolution: '2K' })
    expect(imageParamsFor(bare('openai-image', { sizeKind: 'wan-size', resolutions: ['4K'] }), { hasRefs: true })).toMatchObject({
      resolutions: ['2K'],
      defaultResolution: '2K',
    })
  })

  it.each([
    ['gpt-image-2', ['auto', 'low', 'medium', 'high'], 'auto'],
    ['chatgpt-image-latest', ['auto', 'low', 'medium', 'high'], 'auto'],
    ['gpt-image-2.5-preview', ['auto', 'low', 'medium', 'high', 'xhigh', 'max'], 'auto'],
    ['dall-e-3', [], ''],
  ])('gives %s the qualities %j', (id, qualities, defaultQuality) => {
    expect(imageParamsFor(bare('openai-image', { id }))).toMatchObject({ qualities, defaultQuality })
  })

  it('clamps a stored quality the model does not offer', () => {
    const params = imageParamsFor(builtIn('gpt-image-2'))
    expect(fitImageChoice({ imageQuality: 'xhigh' }, params).imageQuality).toBe('auto')
    expect(fitImageChoice({ imageQuality: 'high' }, params).imageQuality).toBe('high')
    expect(fitImageChoice({ aspectRatio: '1:1' }, imageParamsFor(builtIn('qwen-image-3.0'))).imageQuality).toBe('')
    expect(imageParamsFor(bare('openai-image', { qualities: ['low', 'high'], defaultQuality: 'max' })).defaultQuality).toBe('low')
  })

  it('falls back to the last defaults row for a text protocol', () => {
    expect(imageParamsFor(bare('openai-chat'))).toMatchObject({ refs: 'none', maxRefs: 0, sizeKind: 'gpt-pixel', resolutions: ['1K', '2K', '4K'] })
  })

  it('takes the model\'s own fields, and maxRefs 0 whenever references are not allowed', () => {
    expect(imageParamsFor(bare('kling', { refs: 'none', maxRefs: 5 })).maxRefs).toBe(0)
    expect(imageParamsFor(bare('kling', { maxRefs: -3 })).maxRefs).toBe(0)
    expect(imageParamsFor(bare('kling', { aspects: ['4:3', '3:4'], defaultAspect: '9:9' }))).toMatchObject({
      aspects: ['4:3', '3:4'],
      defaultAspect: '4:3',
      defaultResolution: '1K',
      maxRefs: 10,
    })
    expect(imageParamsFor(bare('doubao', { aspects: [] })).aspects).toHaveLength(8)
  })
})

describe('reference counts', () => {
  it.each([
    [{ refs: 'none', maxRefs: 0 }, 1, '当前模型不支持参考图，请去掉参考图或换一个支持的模型'],
    [{ refs: 'none', maxRefs: 0 }, 0, ''],
    [{ refs: 'required', maxRefs: 3 }, 0, '当前模型需要参考图'],
    [{ refs: 'optional', maxRefs: 4 }, 5, '当前模型最多 4 张参考图'],
    [{ refs: 'optional', maxRefs: 4 }, 4, ''],
  ] as const)('%j with %i', (params, count, message) => {
    expect(referenceCountProblem(params, count)).toBe(message)
  })

  it('checks gemini against its four', () => {
    expect(referenceCountProblem(imageParamsFor(builtIn('gemini-3-pro-image-preview')), 5)).toBe('当前模型最多 4 张参考图')
  })
})

describe('helpers', () => {
  it('picks and labels', () => {
    expect(pickFrom('b', ['a', 'b'], 'a')).toBe('b')
    expect(pickFrom('z', ['a', 'b'], 'b')).toBe('b')
    expect(pickFrom('z', ['a', 'b'], 'y')).toBe('a')
    expect(pickFrom('z', [], 'y')).toBe('y')
    expect(['auto', 'xhigh', 'ultra'].map(qualityLabel)).toEqual(['自动', '超高', 'ultra'])
  })
})
