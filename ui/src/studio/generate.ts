// One studio picture: the draft's model asked for one image, stored by the given saver.

import { findModel, type ModelCatalog } from '../catalog'
import { imageParamsFor, referenceCountProblem } from '../image-params'
import { readReferenceImage } from '../grid'
import type { ImageResult } from '../adapters'
import { generateImageWithModel, type SavedGeneratedImage } from '../generation'
import { MAX_REFS, type StudioDraft } from './draft'

export type ImageSaver = (result: ImageResult) => Promise<{ path: string; preview: string; mimeType?: string }>

export async function generateStudioImage(
  draft: Pick<StudioDraft, 'mode' | 'prompt' | 'vendor' | 'model' | 'aspectRatio' | 'imageResolution' | 'imageQuality' | 'refs'>,
  catalog: ModelCatalog,
  saveImage: ImageSaver,
): Promise<SavedGeneratedImage> {
  const entry = findModel(catalog, draft.vendor, 'image', draft.model)
  if (!entry) throw new Error('模型不在清单里')
  const mode = draft.mode === 'reference' ? 'reference' : 'text'
  const prompt = (draft.prompt ?? '').trim()
  const params = imageParamsFor(entry, { hasRefs: mode === 'reference' })
  const limit = Math.min(MAX_REFS, params.maxRefs > 0 ? params.maxRefs : MAX_REFS)
  const refs = mode === 'reference' ? (draft.refs ?? []).slice(0, limit) : []
  if (mode === 'text' && prompt === '') throw new Error('先写提示词')
  if (mode === 'reference' && refs.length === 0) throw new Error('先加参考图')
  const problem = referenceCountProblem(params, refs.length)
  if (problem) throw new Error(problem)
  const referenceImages = await Promise.all(refs.map((r) => readReferenceImage(r)))
  return generateImageWithModel({
    entry,
    prompt,
    aspectRatio: draft.aspectRatio,
    imageResolution: draft.imageResolution,
    imageQuality: draft.imageQuality,
    referenceImages,
    saveImage,
  })
}
