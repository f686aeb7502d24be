import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  copyImageToClipboard,
  imageSourceKind,
  loadImageBytes,
  mimeFromName,
  saveImage,
  saveImageTo,
  suggestImageName,
} from './images'
import { bytesToBase64 } from './bytes'
import { fakeCommands, type FakeCommands } from '../frame/testing'

const PNG_BYTES = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1, 2, 3])
const PNG_B64 = bytesToBase64(PNG_BYTES)

let fake: FakeCommands
afterEach(() => {
  fake?.restore()
  vi.restoreAllMocks()
})

describe('names and kinds', () => {
  it.each([
    ['data:image/png;base64,AAAA', 'data'],
    ['asset://localhost/%2Fhome%2Fa.png', 'asset'],
    ['http://asset.localhost/%2Fa.png', 'asset'],
    ['https://example.com/a.png', 'remote'],
    ['http://example.com/a.png', 'remote'],
    ['blob:xyz', 'other'],
    ['', 'other'],
  ])('%s is %s', (src, kind) => {
    expect(imageSourceKind(src)).toBe(kind)
  })

  it.each([
    ['https://x.cn/a.png', ' my:cat?.png ', 'my_cat_.png'],
    ['https://x.cn/a.png', 'a\\b/c*d"e<f>g|h.jpg', 'a_b_c_d_e_f_g_h.jpg'],
    ['https://x.cn/img/%E7%8C%AB.JPG?x=1#f', null, '猫.JPG'],
    ['https://x.cn/img/photo', null, 'image.png'],
    ['https://x.cn/file.txt', '', 'image.png'],
    ['asset://localhost/%2Fhome%2Fme%2Fout%2Fshot.webp', null, 'shot.webp'],
    ['data:image/png;base64,AAAA', null, 'image.png'],
    ['https://x.cn/%E0%A4%A.png', null, 'image.png'],
  ])('suggests a name for %s with %j: %s', (src, fileName, expected) => {
    expect(suggestImageName(src, fileName)).toBe(expected)
  })

  it.each([
    ['a.JPG', 'image/jpeg'],
    ['a.jpeg', 'image/jpeg'],
    ['a.webp', 'image/webp'],
    ['a.GIF', 'image/gif'],
    ['a.png', 'image/png'],
    ['a.bmp', 'image/png'],
    ['', 'image/png'],
  ])('%s is %s', (name, mime) => {
    expect(mimeFromName(name)).toBe(mime)
  })
})

describe('loadImageBytes', () => {
  it('reads a path through the data-directory file command', async () => {
    fake = fakeCommands({ read_app_data_file: () => PNG_B64 })
    expect(await loadImageBytes({ src: '', path: '/d/outputs/a.jpg' })).toEqual({
      mime: 'image/jpeg',
      bytes: PNG_BYTES,
      origin: 'file',
    })
  })

  it('falls back to the src when the path cannot be read, and fails without one', async () => {
    fake = fakeCommands({
      read_app_data_file: () => {
        throw '文件不存在'
      },
    })
    await expect(loadImageBytes({ src: '', path: '/gone.png' })).rejects.toThrow('读不到这张图')
    const loaded = await loadImageBytes({ src: `data:image/webp;base64,${PNG_B64}`, path: '/gone.png' })
    expect(loaded).toEqual({ mime: 'image/webp', bytes: PNG_BYTES, origin: 'src' })
  })

  it.each([
    [`data:;base64,${PNG_B64}`, 'image/png'],
    [`data:image/gif;BASE64,${PNG_B64}`, 'image/gif'],
  ])('decodes the data URL %s', async (src, mime) => {
    fake = fakeCommands()
    expect(await loadImageBytes({ src })).toEqual({ mime, bytes: PNG_BYTES, origin: 'src' })
  })

  it.each(['data:image/png,rawtext', 'data:image/png;base64,%%%'])('refuses the data URL %s', async (src) => {
    fake = fakeCommands()
    await expect(loadImageBytes({ src })).rejects.toThrow('无法读取这张预览图')
  })

  it('fetches a local-file URL and tells when it shows the given path', async () => {
    fake = fakeCommands({
      read_app_data_file: () => {
        throw 'no'
      },
    })
    const fetchMock = vi.fn(async () => new Response(PNG_BYTES, { headers: { 'content-type': 'image/png; charset=x' } }))
    vi.stubGlobal('fetch', fetchMock)
    const src = 'asset://localhost/%2Fd%2Fa.png?v=2'
    expect(await loadImageBytes({ src, path: '/d/a.png' })).toEqual({ mime: 'image/png', bytes: PNG_BYTES, origin: 'asset' })
    fetchMock.mockResolvedValueOnce(new Response('', { status: 404 }))
    await expect(loadImageBytes({ src })).rejects.toThrow('读不到这张预览图')
  })

  it('downloads a web picture into a temporary file and always deletes it', async () => {
    let reads = 0
    fake = fakeCommands({
      download_to_local: (a) => `/data/${String(a.suggestedName)}`,
      read_app_data_file: () => {
        reads++
        if (reads > 1) throw '读取失败'
        return PNG_B64
      },
      delete_app_data_file: () => null,
    })
    const loaded = await loadImageBytes({ src: 'https://cdn.example.com/p/cat.webp?sig=1' })
    expect(loaded).toEqual({ mime: 'image/webp', bytes: PNG_BYTES, origin: 'src' })
    const [download] = fake.callsOf('download_to_local')
    expect(download!.url).toBe('https://cdn.example.com/p/cat.webp?sig=1')
    expect(String(download!.suggestedName)).toMatch(/^preview-\d+\.bin$/)
    expect(fake.callsOf('delete_app_data_file')).toEqual([{ path: `/data/${String(download!.suggestedName)}` }])

    await expect(loadImageBytes({ src: 'https://cdn.example.com/x.png' })).rejects.toBe('读取失败')
    expect(fake.callsOf('delete_app_data_file')).toHaveLength(2)
  })

  it('refuses any other source', async () => {
    fake = fakeCommands()
    await expect(loadImageBytes({ src: 'ftp://x/a.png' })).rejects.toThrow('读不到这张预览图')
  })
})

/** A canvas that records how it was drawn and exports fixed PNG bytes. */
function stubCanvas(exported: Uint8Array | null) {
  const drawn: { width: number; height: number; rotate?: number }[] = []
  vi.stubGlobal('createImageBitmap', vi.fn(async () => ({ width: 30, height: 10, close() {} })))
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function (this: HTMLCanvasElement) {
    const canvas = this
    const entry: { width: number; height: number; rotate?: number } = { width: canvas.width, height: canvas.height }
    drawn.push(entry)
    return {
      translate() {},
      rotate(r: number) {
        entry.rotate = Math.round((r * 180) / Math.PI)
      },
      drawImage() {},
    } as unknown as CanvasRenderingContext2D
  } as never)
  vi.spyOn(HTMLCanvasElement.prototype, 'toBlob').mockImplementation((cb: BlobCallback) =>
    cb(exported ? new Blob([exported as BlobPart], { type: 'image/png' }) : null),
  )
  return drawn
}

describe('saveImage', () => {
  const ROTATED = new Uint8Array([9, 9, 9])

  it('saves a web picture turned by 90° as a PNG named after its file', async () => {
    const drawn = stubCanvas(ROTATED)
    fake = fakeCommands({
      download_to_local: (a) => `/data/${String(a.suggestedName)}`,
      read_app_data_file: () => PNG_B64,
      delete_app_data_file: () => null,
      system_download_dir: () => '/home/me/Downloads',
      unique_user_file: (a) => `${String(a.dir)}/${String(a.fileName)}`,
      write_user_file: () => null,
    })
    fake.docs.set('appearance.json', { downloadMode: 'folder' })
    expect(await saveImage({ src: 'https://cdn.example.com/p/sunset.jpg', rotation: 450 })).toBe(true)
    expect(drawn).toEqual([{ width: 10, height: 30, rotate: 90 }])
    expect(fake.callsOf('unique_user_file')).toEqual([{ dir: '/home/me/Downloads', fileName: 'sunset.png' }])
    expect(fake.callsOf('write_user_file')).toEqual([
      { path: '/home/me/Downloads/sunset.png', contentsBase64: bytesToBase64(ROTATED) },
    ])
    expect(fake.callsOf('delete_app_data_file')).toHaveLength(1)
  })

  it('keeps the loaded bytes unturned and asks when told to', async () => {
    fake = fakeCommands({
      read_app_data_file: () => PNG_B64,
      system_download_dir: () => '/home/me/Downloads',
      dialog_save: () => '/picked/out.png',
      write_user_file: () => null,
    })
    fake.docs.set('appearance.json', { downloadMode: 'folder', downloadFolder: '/fixed' })
    expect(await saveImage({ src: '', path: '/d/outputs/shot 1.png', rotation: -360, forceAsk: true })).toBe(true)
    expect((fake.callsOf('dialog_save')[0]!.options as { defaultPath: string }).defaultPath).toBe('/fixed/shot 1.png')
    expect(fake.callsOf('write_user_file')).toEqual([{ path: '/picked/out.png', contentsBase64: PNG_B64 }])
  })

  it('answers false and writes nothing when the dialog is cancelled', async () => {
    fake = fakeCommands({
      read_app_data_file: () => PNG_B64,
      system_download_dir: () => '/home/me/Downloads',
      dialog_save: () => null,
    })
    expect(await saveImage({ src: '', path: '/d/a.png', fileName: 'a.png' })).toBe(false)
    expect(fake.callsOf('write_user_file')).toHaveLength(0)
  })

  it('reports a picture that cannot be exported', async () => {
    stubCanvas(null)
    fake = fakeCommands({ read_app_data_file: () => PNG_B64 })
    await expect(saveImage({ src: '', path: '/d/a.png', rotation: 90 })).rejects.toThrow('无法导出图片')
  })

  it('saveImageTo writes the unturned bytes to the given path', async () => {
    fake = fakeCommands({ read_app_data_file: () => PNG_B64, write_user_file: () => null })
    await saveImageTo({ src: '', path: '/d/a.png', destPath: '/out/a.png' })
    expect(fake.callsOf('write_user_file')).toEqual([{ path: '/out/a.png', contentsBase64: PNG_B64 }])
  })
})

describe('copyImageToClipboard', () => {
  it('needs a clipboard that takes pictures', async () => {
    vi.stubGlobal('navigator', { clipboard: { writeText: vi.fn() } })
    await expect(copyImageToClipboard({ src: 'data:image/png;base64,AAAA' })).rejects.toThrow('当前环境不能复制图片')
  })

  it('writes one PNG item, converted even without rotation', async () => {
    stubCanvas(new Uint8Array([7]))
    const write = vi.fn(async () => {})
    vi.stubGlobal('navigator', { clipboard: { write } })
    vi.stubGlobal(
      'ClipboardItem',
      class {
        constructor(readonly items: Record<string, Blob>) {}
      },
    )
    fake = fakeCommands()
    await copyImageToClipboard({ src: `data:image/jpeg;base64,${PNG_B64}` })
    const [[items]] = write.mock.calls as unknown as [[{ items: Record<string, Blob> }[]]]
    expect(items).toHaveLength(1)
    expect(Object.keys(items[0]!.items)).toEqual(['image/png'])
  })
})
