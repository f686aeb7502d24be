import type { ImageRef } from './images'

// What the image detail view compares the shown picture with.

export interface CompareImage {
  src?: string | null
  path?: string | null
  fileName?: string | null
}

export function sameImage(a: CompareImage, b: CompareImage): boolean {
  if (a.path && b.path && a.path === b.path) return true
  return !!(a.src && b.src && a.src === b.src)
}

export interface ComparePlan {
  /** "输入" when the shown picture is a result (compare with its inputs), else "生成". */
  label: '输入' | '生成'
  images: CompareImage[]
  /** Tooltip of the toggle. */
  hint: string
}

export function planComparison(
  shown: CompareImage,
  compareImages: readonly CompareImage[] | null | undefined,
  inputImages: readonly CompareImage[] | null | undefined,
): ComparePlan {
  const results = compareImages ?? []
  const showsResult = results.some((img) => sameImage(img, shown))
  const label = showsResult ? '输入' : '生成'
  const pool = showsResult ? (inputImages ?? []) : results
  const images = pool.filter((img) => !sameImage(img, shown) && !!(img.src || img.path))
  const hint = images.length
    ? label === '输入'
      ? '对照输入图'
      : '和生成图并排看'
    : label === '输入'
      ? '还没有可比对的输入图'
      : '还没有可比对的生成图'
  return { label, images, hint }
}

export function toImageRef(img: CompareImage, src: string): ImageRef {
  return { src, path: img.path ?? null, fileName: img.fileName ?? null }
}
