export { PoolFailure, cancelledError, isPoolFailure, runPool } from './pool'
export { OUTPUTS_DIR, generateImageWithModel, saveGeneratedImage } from './images'
export type { GenerateImageInput, SavedGeneratedImage } from './images'
