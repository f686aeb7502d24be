// Storing AI image results under outputs, and asking one model for one image.

import { downloadToLocal, saveLocalFile } from '../bridge'
import { extensionForMime, getAdapter, mimeFromAddress, sniffImageMime, stripDataUrl, type ImageResult, type RefImage } from '../adapters'
import type { ModelEntry } from '../catalog'
import { applyWatermark } from '../watermark'

export interface SavedGeneratedImage {
  /** Absolute path of the stored file. */
  path: string
  /** A data URL or address to show at once. */
  preview: string
  mimeType: string
}

export const OUTPUTS_DIR = 'outputs'

// Shared by every caller, so two images of one millisecond still get two names.
let saveCounter = 0

/** Marks an AI image result and stores it under outputs as gen-{ms}-{n}.{ext}. */
export async function saveGeneratedImage(result: ImageResult): Promise<SavedGeneratedImage> {
  const marked = await applyWatermark(result)
  // Line-wrapped Base64 is valid from a vendor but not for the file command: join the lines.
  const b64 = typeof marked.b64 === 'string' && marked.b64 !== '' ? stripDataUrl(marked.b64).replace(/\s+/g, '') : ''
  const url = typeof marked.url === 'string' ? marked.url : ''
  const type = marked.mimeType || (b64 ? sniffImageMime(b64) : undefined) || 'image/png'
  saveCounter += 1
  const name = `gen-${Date.now()}-${saveCounter}.${extensionForMime(type)}`
  if (b64) {
    const path = await saveLocalFile({ suggestedName: name, contentsBase64: b64, subdirectory: OUTPUTS_DIR })
    return { preview: `data:${type};base64,${b64}`, path, mimeType: type }
  }
  if (url) {
    const path = await downloadToLocal(url, name)
    return { preview: url, path, mimeType: mimeFromAddress(path) ?? type }
  }
  throw new Error('出图结果既没有 base64 也没有 URL')
}

export interface GenerateImageInput {
  entry: ModelEntry
  prompt: string
  aspectRatio?: string
  imageResolution?: string
  imageQuality?: string
  referenceImages?: RefImage[]
  saveImage: (result: ImageResult) => Promise<{ path: string; preview: string; mimeType?: string }>
  /** Ends the request early when the caller is cancelled. */
  signal?: AbortSignal
}

/** Asks one catalog model for one image and stores it. */
export async function generateImageWithModel(input: GenerateImageInput): Promise<SavedGeneratedImage> {
  const { entry } = input
  const adapter = getAdapter(entry.providerKind)
  if (!adapter.generateImage) throw new Error('该模型不能出图')
  const result = await adapter.generateImage({
    model: entry.id,
    prompt: input.prompt || '根据参考图生成',
    aspectRatio: input.aspectRatio,
    imageResolution: input.imageResolution,
    imageQuality: input.imageQuality,
    requestModel: entry.requestModel,
    apiPath: entry.apiPath,
    referenceImages: input.referenceImages,
  }, input.signal ? { signal: input.signal } : undefined)
  const saved = await input.saveImage(result)
  return { path: saved.path, preview: saved.preview, mimeType: saved.mimeType || result.mimeType || '' }
}
