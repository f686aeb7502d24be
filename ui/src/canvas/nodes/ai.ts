// The AI node types: an image model and a text model of the user's catalog.

import { getAdapter } from '../../adapters/registry'
import type { RefImage } from '../../adapters/types'
import { findModel, modelName } from '../../catalog/models'
import type { ModelEntry } from '../../catalog/types'
import { generateImageWithModel, isPoolFailure, runPool } from '../../generation'
import { readReferenceImage } from '../../grid/media'
import { fitImageChoice, imageParamsFor, qualityLabel, referenceCountProblem } from '../../image-params'
import { composePrompt } from '../../prompt-styles/styles'
import { isRetryableRelayError } from '../../relay-client/errors'
import type { NodeConfig, NodeContext, NodeDefinition } from '../registry'
import { NodePartialError, type ImageItem, type PortSpec } from '../types'
import { imageItem, imagesOf, oneOrList, styleOf, textItem, textOf } from '../values'
import { cancelled, heldInt, str } from './config'

export const MODEL_MISSING_TEXT = '模型不在清单里'
const ATTEMPTS = 2

function modelOf(config: NodeConfig, ctx: NodeContext, mode: 'image' | 'text'): ModelEntry | undefined {
  const vendor = str(config, 'vendor')
  const id = str(config, 'model')
  if (id === '') return undefined
  return findModel(ctx.catalog, vendor, mode, id)
}

/** The model as a summary shows it: display name, else the configured id, else "未选". */
function modelShown(config: NodeConfig, model: ModelEntry | undefined): string {
  if (model) return modelName(model)
  return str(config, 'model') || '未选'
}

/** Copies running at once: missing or not a number gives 2, else 1 to 5. */
export function normalizedConcurrency(config: NodeConfig): number {
  return heldInt(config, 'concurrency', 1, 5, 2)
}

function takesRefs(model: ModelEntry | undefined): boolean {
  return model !== undefined && imageParamsFor(model).refs !== 'none'
}

export const aiImage: NodeDefinition = {
  type: 'ai.image',
  category: 'ai',
  label: '生图',
  icon: 'Sparkles',
  description: '按提示词出图',
  defaultConfig: () => ({ vendor: '', model: '', aspectRatio: '1:1', imageResolution: '2K', imageQuality: '', count: 1, concurrency: 2 }),
  network: true,
  batchLanes: normalizedConcurrency,
  ports: (config, ctx) => {
    const inputs: PortSpec[] = [{ id: 'prompt', label: '提示词', type: 'text', required: true }]
    if (takesRefs(modelOf(config, ctx, 'image'))) inputs.push({ id: 'refs', label: '参考图', type: 'image', list: true })
    inputs.push({ id: 'style', label: '风格', type: 'style' })
    return { inputs, outputs: [{ id: 'image', label: '图片', type: 'image' }] }
  },
  validate: (config, ctx) => (modelOf(config, ctx, 'image') ? [] : [MODEL_MISSING_TEXT]),
  summary: (config, ctx) => {
    const model = modelOf(config, ctx, 'image')
    const choice = {
      aspectRatio: str(config, 'aspectRatio'),
      imageResolution: str(config, 'imageResolution'),
      imageQuality: str(config, 'imageQuality'),
    }
    const fitted = model ? fitImageChoice(choice, imageParamsFor(model)) : choice
    let text = `${modelShown(config, model)} · ${fitted.aspectRatio} · ${fitted.imageResolution}`
    const quality = fitted.imageQuality
    if (quality && quality !== 'auto' && qualityLabel(quality) !== quality) text += ` · ${qualityLabel(quality)}`
    const concurrency = normalizedConcurrency(config)
    if (concurrency !== 2) text += ` · 并发 ${concurrency}`
    return text
  },
  run: async ({ config, inputs, ctx, signal, batchSize, saveImage, report }) => {
    const model = modelOf(config, ctx, 'image')
    if (!model) throw new Error(MODEL_MISSING_TEXT)
    let refs = imagesOf(inputs.refs ?? null)
    const params = imageParamsFor(model, { hasRefs: refs.length > 0 })
    const choice = fitImageChoice(
      { aspectRatio: str(config, 'aspectRatio'), imageResolution: str(config, 'imageResolution'), imageQuality: str(config, 'imageQuality') },
      params,
    )
    const style = styleOf(inputs.style ?? null)
    const prompt = composePrompt(textOf(inputs.prompt ?? null), style ? { prefix: style.prefix, suffix: style.suffix ?? '' } : null)
    const max = typeof model.maxRefs === 'number' && Number.isFinite(model.maxRefs) ? Math.max(0, model.maxRefs) : undefined
    if (max !== undefined && refs.length > max) {
      report({ note: `参考图只取前 ${max} 张（共 ${refs.length} 张）` })
      refs = refs.slice(0, max)
    }
    const problem = referenceCountProblem(params, refs.length)
    if (problem) throw new Error(problem)
    const copies = heldInt(config, 'count', 1, 4, 1)
    const atOnce = batchSize > 1 ? 1 : normalizedConcurrency(config)
    const referenceImages: RefImage[] = []
    for (const ref of refs) referenceImages.push(await readReferenceImage({ name: '', dataUrl: '', path: ref.path, mimeType: ref.mimeType }))

    const copy = async (): Promise<ImageItem> => {
      if (signal.aborted) throw cancelled()
      let lastError: unknown
      for (let attempt = 1; attempt <= ATTEMPTS; attempt++) {
        try {
          const saved = await generateImageWithModel({
            entry: model,
            prompt,
            aspectRatio: choice.aspectRatio,
            imageResolution: choice.imageResolution,
            imageQuality: choice.imageQuality,
            referenceImages,
            saveImage,
            signal,
          })
          return imageItem(saved.path, saved.mimeType)
        } catch (error) {
          lastError = error
          if (signal.aborted) throw cancelled()
          if (!isRetryableRelayError(error)) break
        }
      }
      if (lastError === undefined) throw new Error('生图失败')
      throw lastError instanceof Error ? lastError : new Error(String(lastError))
    }

    let images: ImageItem[]
    try {
      images = await runPool(copies, atOnce, copy, () => signal.aborted)
    } catch (error) {
      if (isPoolFailure(error)) {
        const done = error.partial.filter((i): i is ImageItem => i !== undefined)
        if (done.length > 0) throw new NodePartialError(error.message, { image: oneOrList(done) })
        throw new Error(error.message)
      }
      throw error
    }
    return { image: copies === 1 ? images[0]! : images }
  },
}

export const aiText: NodeDefinition = {
  type: 'ai.text',
  category: 'ai',
  label: '生文',
  icon: 'MessageSquareText',
  description: '按提示词出一段文字',
  defaultConfig: () => ({ vendor: '', model: '' }),
  network: true,
  ports: () => ({
    inputs: [
      { id: 'prompt', label: '提示词', type: 'text', required: true },
      { id: 'system', label: '系统', type: 'text' },
    ],
    outputs: [{ id: 'text', label: '文本', type: 'text' }],
  }),
  validate: (config, ctx) => (modelOf(config, ctx, 'text') ? [] : [MODEL_MISSING_TEXT]),
  summary: (config, ctx) => modelShown(config, modelOf(config, ctx, 'text')),
  run: async ({ config, inputs, ctx }) => {
    const model = modelOf(config, ctx, 'text')
    if (!model) throw new Error(MODEL_MISSING_TEXT)
    const generateText = getAdapter(model.providerKind).generateText
    if (!generateText) throw new Error('该模型不能生文')
    const system = textOf(inputs.system ?? null)
    const answer = await generateText({ model: model.id, prompt: textOf(inputs.prompt ?? null), ...(system !== '' ? { system } : {}) })
    return { text: textItem(answer.text) }
  },
}
