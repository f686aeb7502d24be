export { applyWatermark, setWatermarkEnabled } from './watermark'
export { watermarkGeometry, starPoints, nearest, watermarkFont, WATERMARK_TEXT } from './geometry'
export type { WatermarkGeometry } from './geometry'
