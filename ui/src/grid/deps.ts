// What the grid uses of the catalog, image parameters, styles, relay client,
// adapters and watermark, in one place.

export { findModel, listVendors, modelsOf } from '../catalog'
export type { ModelCatalog, ModelEntry, PromptStyle, VendorInfo } from '../catalog'
export { fitImageChoice, imageParamsFor, referenceCountProblem } from '../image-params'
export type { ImageParams } from '../image-params'
export { composePrompt } from '../prompt-styles'
export { RelayHttpError, relayStatusOf } from '../relay-client'
export { extensionForMime, getAdapter, sniffImageMime, stripDataUrl } from '../adapters'
export type { Adapter, ImageRequest, ImageResult, RefImage, TextRequest } from '../adapters'
export { applyWatermark } from '../watermark'
