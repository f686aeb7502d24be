import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeShell, PNG_B64, GPT_TEXT, GPT_IMAGE, CommandFailure } from '../grid/testkit'
import { resetWatermarkForTests } from '../watermark/watermark'
import { PoolFailure, generateImageWithModel, runPool, saveGeneratedImage } from '.'

function deferred<T>() {
  let resolve!: (value: T) => void
  let reject!: (error: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

const tick = () => new Promise((r) => setTimeout(r, 0))

describe('runPool', () => {
  it('answers the results by index, never running more than the worker count', async () => {
    let running = 0
    let most = 0
    const results = await runPool(7, 3, async (i) => {
      running++
      most = Math.max(most, running)
      await tick()
      running--
      return i * 10
    })
    expect(results).toEqual([0, 10, 20, 30, 40, 50, 60])
    expect(most).toBe(3)
    expect(await runPool(0, 4, async () => 1)).toEqual([])
  })

  it('stops starting jobs after a failure and keeps what finished', async () => {
    const jobs = Array.from({ length: 5 }, () => deferred<string>())
    const started: number[] = []
    const run = runPool(5, 2, (i) => {
      started.push(i)
      return jobs[i]!.promise
    }).catch((e: unknown) => e)
    jobs[0]!.resolve('r0')
    await tick()
    jobs[1]!.resolve('r1')
    await tick()
    expect(started).toEqual([0, 1, 2, 3])
    jobs[2]!.reject(new Error('第三张失败'))
    await tick()
    jobs[3]!.resolve('r3')
    const error = (await run) as PoolFailure<string>
    expect(started).toEqual([0, 1, 2, 3])
    expect(error).toBeInstanceOf(PoolFailure)
    expect(error.name).toBe('PoolFailure')
    expect(error.message).toBe('第三张失败')
    expect(error.partial).toEqual(['r0', 'r1', undefined, 'r3', undefined])
    expect((error.cause as Error).message).toBe('第三张失败')
  })

  it('takes the text of a failure that is not an error object', async () => {
    const error = (await runPool(1, 1, () => Promise.reject('文件不存在')).catch((e: unknown) => e)) as PoolFailure
    expect(error.message).toBe('文件不存在')
  })

  it('ends with "已取消" when cancelled before every job started', async () => {
    let cancelled = false
    const started: number[] = []
    const error = await runPool(4, 1, async (i) => {
      started.push(i)
      cancelled = i === 1
      return i
    }, () => cancelled).catch((e: unknown) => e)
    expect(started).toEqual([0, 1])
    expect((error as Error).message).toBe('已取消')
  })
})

describe('saving generated images', () => {
  let shell: FakeShell
  beforeEach(() => {
    resetWatermarkForTests()
    shell = new FakeShell()
    shell.on('save_local_file', (args) => `/data/outputs/${String(args.suggestedName)}`)
    shell.on('download_to_local', (args) => `/data/outputs/${String(args.suggestedName).replace(/\.png$/, '.jpg')}`)
    shell.on('read_data_json', () => ({ aiWatermark: false }))
  })
  afterEach(() => shell.dispose())

  it('stores Base64 data under outputs with a sniffed type and a counted name', async () => {
    const first = await saveGeneratedImage({ b64: PNG_B64, mimeType: '' })
    const second = await saveGeneratedImage({ b64: '/9j/4AAQ', mimeType: 'image/jpeg' })
    const [a, b] = shell.argsOf('save_local_file')
    expect(a).toMatchObject({ contentsBase64: PNG_B64, subdirectory: 'outputs' })
    const [, ms, n] = /^gen-(\d+)-(\d+)\.png$/.exec(String(a!.suggestedName))!
    expect(Number(ms)).toBeGreaterThan(0)
    expect(String(b!.suggestedName)).toBe(`gen-${String(b!.suggestedName).split('-')[1]}-${Number(n) + 1}.jpg`)
    expect(first).toEqual({ preview: `data:image/png;base64,${PNG_B64}`, path: `/data/outputs/${String(a!.suggestedName)}`, mimeType: 'image/png' })
    expect(second.mimeType).toBe('image/jpeg')
  })

  it('downloads a result given as an address under its generated name', async () => {
    const saved = await saveGeneratedImage({ url: 'https://cdn.example/x?sig=1', mimeType: 'image/png' })
    const [args] = shell.argsOf('download_to_local')
    expect(args!.url).toBe('https://cdn.example/x?sig=1')
    expect(String(args!.suggestedName)).toMatch(/^gen-\d+-\d+\.png$/)
    expect(saved).toMatchObject({ preview: 'https://cdn.example/x?sig=1', mimeType: 'image/jpeg' })
  })

  it('refuses a result with neither data nor address, and passes a failed write on', async () => {
    await expect(saveGeneratedImage({ b64: '' } as never)).rejects.toThrow('出图结果既没有 base64 也没有 URL')
    shell.on('save_local_file', () => {
      throw new CommandFailure('写入文件失败: disk full')
    })
    await expect(saveGeneratedImage({ b64: PNG_B64, mimeType: '' })).rejects.toBe('写入文件失败: disk full')
  })

  it('asks one model for one image and stores it with the given saver', async () => {
    shell.on('relay_fetch', () => ({ status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG_B64 }] }) }))
    const saved = await generateImageWithModel({ entry: GPT_IMAGE, prompt: '', aspectRatio: '1:1', imageResolution: '2K', saveImage: saveGeneratedImage })
    expect(saved.path).toMatch(/^\/data\/outputs\/gen-\d+-\d+\.png$/)
    expect(saved.mimeType).toBe('image/png')
    await expect(generateImageWithModel({ entry: GPT_TEXT, prompt: 'x', saveImage: saveGeneratedImage })).rejects.toThrow('该模型不能出图')
  })

  it('joins line-wrapped Base64 before writing it', async () => {
    const wrapped = `${PNG_B64.slice(0, 40)}\r\n${PNG_B64.slice(40)}\n`
    const saved = await saveGeneratedImage({ b64: wrapped, mimeType: '' })
    expect(shell.argsOf('save_local_file')[0]!.contentsBase64).toBe(PNG_B64)
    expect(saved.mimeType).toBe('image/png')
  })
})

describe('saving generated images with the watermark on', () => {
  let shell: FakeShell
  beforeEach(() => {
    resetWatermarkForTests()
    shell = new FakeShell()
    shell.on('read_data_json', () => ({ aiWatermark: true }))
    shell.on('save_local_file', (args) => `/data/outputs/${String(args.suggestedName)}`)
    shell.on('download_to_local', (args) => `/data/outputs/${String(args.suggestedName)}`)
    shell.on('read_app_data_file', () => PNG_B64)
    shell.on('delete_app_data_file', () => null)
    // The web view's decoder and canvas, drawing nothing but answering a marked JPEG.
    class FakeImage {
      onload: (() => void) | null = null
      naturalWidth = 64
      naturalHeight = 64
      set src(_value: string) {
        queueMicrotask(() => this.onload?.())
      }
    }
    vi.stubGlobal('Image', FakeImage)
    const ctx = new Proxy({ measureText: () => ({ width: 10 }) } as Record<string, unknown>, {
      get: (target, key) => (key in target ? target[key as string] : () => {}),
      set: () => true,
    })
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => ctx as unknown as CanvasRenderingContext2D)
    vi.spyOn(HTMLCanvasElement.prototype, 'toDataURL').mockImplementation((type?: string) => `data:${type};base64,TUFSS0VE`)
  })
  afterEach(() => shell.dispose())

  it('writes the marked picture, named by its new type', async () => {
    const saved = await saveGeneratedImage({ b64: '/9j/4AAQ', mimeType: 'image/jpeg' })
    const [args] = shell.argsOf('save_local_file')
    expect(args!.contentsBase64).toBe('TUFSS0VE')
    expect(String(args!.suggestedName)).toMatch(/^gen-\d+-\d+\.jpg$/)
    expect(saved.preview).toBe('data:image/jpeg;base64,TUFSS0VE')
  })

  it('marks an address result by downloading it first, then writes the marked data', async () => {
    const saved = await saveGeneratedImage({ url: 'https://cdn.example/a.webp', mimeType: 'image/webp' })
    expect(shell.argsOf('download_to_local')).toHaveLength(1)
    const [args] = shell.argsOf('save_local_file')
    expect(args!.contentsBase64).toBe('TUFSS0VE')
    expect(String(args!.suggestedName)).toMatch(/^gen-\d+-\d+\.png$/)
    expect(saved).toMatchObject({ mimeType: 'image/png', path: `/data/outputs/${String(args!.suggestedName)}` })
  })
})
