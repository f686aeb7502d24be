/** Side of the avatar picture in pixels. */
export const AVATAR_SIDE = 256
/** The back end's limit for avatar.jpg. */
export const AVATAR_MAX_BYTES = 400_000
/** The largest picture file the page accepts before reading it. */
export const AVATAR_MAX_FILE_BYTES = 8 * 1024 * 1024
export const AVATAR_JPEG_QUALITY = 0.86

/** The centred square of a picture: where to cut it. */
export function centeredSquare(width: number, height: number): { x: number; y: number; side: number } {
  const side = Math.min(width, height)
  return { x: (width - side) / 2, y: (height - side) / 2, side }
}

function loadImage(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image()
    image.onload = () => resolve(image)
    image.onerror = () => reject(new Error('load'))
    image.src = url
  })
}

/** Standard Base64 of a blob's bytes (the data URL's payload). */
function blobToBase64(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => {
      const url = String(reader.result)
      resolve(url.slice(url.indexOf(',') + 1))
    }
    reader.onerror = () => reject(reader.error)
    reader.readAsDataURL(blob)
  })
}

function canvasToJpeg(canvas: HTMLCanvasElement, quality: number): Promise<Blob | null> {
  return new Promise((resolve) => {
    try {
      canvas.toBlob((blob) => resolve(blob), 'image/jpeg', quality)
    } catch {
      resolve(null)
    }
  })
}

/**
 * The avatar picture of a chosen file: its centred square scaled to `side` pixels, as JPEG, in
 * standard Base64. Rejects with the text to show.
 */
export async function makeAvatarJpeg(file: Blob, side: number = AVATAR_SIDE): Promise<string> {
  const url = URL.createObjectURL(file)
  let image: HTMLImageElement
  try {
    image = await loadImage(url)
  } catch {
    throw '无法读取图片'
  } finally {
    URL.revokeObjectURL(url)
  }
  const canvas = document.createElement('canvas')
  canvas.width = side
  canvas.height = side
  const context = canvas.getContext('2d')
  if (!context) throw '无法处理图片'
  const crop = centeredSquare(image.naturalWidth || image.width, image.naturalHeight || image.height)
  context.drawImage(image, crop.x, crop.y, crop.side, crop.side, 0, 0, side, side)
  const blob = await canvasToJpeg(canvas, AVATAR_JPEG_QUALITY)
  if (!blob) throw '无法生成头像'
  if (blob.size > AVATAR_MAX_BYTES) throw '头像太大'
  try {
    return await blobToBase64(blob)
  } catch {
    throw '无法生成头像'
  }
}
