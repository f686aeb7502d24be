// Where the mark goes and how big it is, for an image of a given size.

export const WATERMARK_TEXT = 'Quillomer'
export const WATERMARK_FILL = 'rgba(255, 255, 255, 0.78)'
export const WATERMARK_SHADOW = 'rgba(0, 0, 0, 0.35)'
// The embedded font registers as "Noto Sans SC Variable"; a system copy answers to "Noto Sans SC".
export const WATERMARK_FAMILIES = '"SF Pro Text", "Segoe UI", "Noto Sans SC", "Noto Sans SC Variable", system-ui, sans-serif'

/** x to the nearest integer, halves upwards. */
export function nearest(x: number): number {
  return Math.floor(x + 0.5)
}

export function watermarkFont(fontSize: number): string {
  return `600 ${fontSize}px ${WATERMARK_FAMILIES}`
}

export interface WatermarkGeometry {
  fontSize: number
  margin: number
  starRadius: number
  gap: number
  textWidth: number
  /** The line through the middle of star and text. */
  centerY: number
  starX: number
  textX: number
  shadowBlur: number
  font: string
}

/** The mark's layout; measureText gives the width of the name in the given CSS font. */
export function watermarkGeometry(
  width: number,
  height: number,
  measureText: (font: string) => number,
): WatermarkGeometry {
  const s = Math.max(1, Math.min(width, height))
  const fontSize = Math.min(36, Math.max(16, nearest(s * 0.048)))
  const margin = Math.max(16, nearest(s * 0.036))
  const starRadius = Math.max(12, nearest(fontSize * 0.86))
  const gap = Math.max(6, nearest(fontSize * 0.38))
  const font = watermarkFont(fontSize)
  const textWidth = measureText(font)
  const centerY = height - margin - 0.55 * fontSize
  const starX = width - margin - (2 * starRadius + gap + textWidth) + starRadius
  return {
    fontSize,
    margin,
    starRadius,
    gap,
    textWidth,
    centerY,
    starX,
    textX: starX + starRadius + gap,
    shadowBlur: Math.max(2, nearest(fontSize * 0.18)),
    font,
  }
}

/** The eight corners of the four-pointed star, long points on the diagonals. */
export function starPoints(cx: number, cy: number, radius: number): [number, number][] {
  const points: [number, number][] = []
  for (let k = 0; k < 8; k++) {
    const r = k % 2 === 0 ? radius : radius * 0.2
    const angle = ((k * 45 - 90 + 45) * Math.PI) / 180
    points.push([cx + r * Math.cos(angle), cy + r * Math.sin(angle)])
  }
  return points
}
