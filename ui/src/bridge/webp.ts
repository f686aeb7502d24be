/** The native WebP encoder's quality, 1 to 100, from the web's 0 to 1 (0.92 when it is no number). */
export function webpQualityPercent(quality: number): number {
  const q = Number.isFinite(quality) ? Math.round(quality * 100) : 92
  return Math.min(100, Math.max(1, q))
}
