import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import {
  checkMissingFiles,
  dropTargetOf,
  forgetGridFiles,
  isGridFilePath,
  isKnownMissing,
  mediaDisplayUrl,
  mediaKind,
  mergeMediaFiles,
  missingFileRegistry,
  parseDataUrl,
  readReferenceImage,
  referencedGridFiles,
  removeMediaFile,
  storePickedFile,
  takeDroppedPayload,
  takePastedFiles,
  takePastedText,
  takePickedFiles,
  takeTextFiles,
  takeVideoPaths,
  pastedFilesPlan,
  pastedTextPlan,
  type IntakeContext,
} from './media'
import { clearCell } from './model'
import { CommandFailure, FakeShell, buildCells, image } from './testkit'
import type { GridMediaFile } from './types'

/** A browser file whose size is stated without allocating its bytes. */
function fileOf(name: string, type: string, content = 'x', size?: number): File {
  const file = new File([content], name, { type })
  if (size !== undefined) Object.defineProperty(file, 'size', { value: size })
  return file
}

describe('kinds and paths', () => {
  it.each([
    ['notes.MD', '', 'text'],
    ['clip.webm', 'video/webm', 'video'],
    ['a.heic', '', 'other'],
    ['data.json', 'application/json', 'text'],
    ['x.bin', 'IMAGE/PNG', 'image'],
    ['photo.JPEG', '', 'image'],
    ['dir.mp4/readme', '', 'other'],
    ['movie.M4V', '', 'video'],
    ['page.html', 'text/html', 'text'],
  ])('%s with type "%s" is %s', (name, mimeType, kind) => {
    expect(mediaKind({ name, mimeType })).toBe(kind)
  })

  it.each([
    ['/home/u/.local/share/app/grid-files/a.png', true],
    ['C:\\Users\\u\\AppData\\Grid-Files\\a.png', true],
    ['/data/outputs/a.png', false],
    ['/data/grid-files-old/a.png', false],
  ])('%s lies under grid-files: %s', (path, expected) => {
    expect(isGridFilePath(path)).toBe(expected)
  })

  it('gives each cell class its drop target', () => {
    expect(
      ['text-input-multi', 'image-upload-single', 'file-upload-multi', 'video-upload-single', 'style-select', ''].map((k) =>
        dropTargetOf(k as never),
      ),
    ).toEqual(['grid-text', 'grid-image', 'grid-file', 'grid-video', 'grid-other', 'grid-other'])
  })

  it('parses data URLs and takes any other text as PNG Base64', () => {
    expect(parseDataUrl('data:image/jpeg;base64,/9j/AA')).toEqual({ mimeType: 'image/jpeg', b64: '/9j/AA' })
    expect(parseDataUrl('data:;base64,AAA')).toEqual({ mimeType: 'image/png', b64: 'AAA' })
    expect(parseDataUrl('iVBORw0KGgo')).toEqual({ mimeType: 'image/png', b64: 'iVBORw0KGgo' })
  })

  it('shows a data or blob URL first, then the local file', () => {
    expect(mediaDisplayUrl({ name: 'a', dataUrl: 'blob:x', path: '/d/a.png' })).toBe('blob:x')
    expect(mediaDisplayUrl({ name: 'a', dataUrl: '', path: '/d/a.png' })).toBe('asset://localhost/%2Fd%2Fa.png')
    expect(mediaDisplayUrl({ name: 'a', dataUrl: 'AAAA' })).toBe('AAAA')
  })

  it('merges injected files by the cell kind, keeping dropped texts of file cells', () => {
    const text: GridMediaFile = { name: '文本', dataUrl: '', text: 't' }
    const a = image('a.png')
    const b = image('b.png')
    const c = image('c.png')
    expect(mergeMediaFiles('file-upload-single', [text, a], [b, c])).toEqual([text, b])
    expect(mergeMediaFiles('image-upload-single', [a], [b, c])).toEqual([b])
    expect(mergeMediaFiles('file-upload-multi', [text, a], [b, c])).toEqual([text, b, c])
    expect(mergeMediaFiles('text-input-single', [a], [b])).toEqual([a])
  })
})

describe('grid files on disk', () => {
  let shell: FakeShell
  let existing: Set<string>
  let deleted: string[]

  beforeEach(() => {
    shell = new FakeShell()
    existing = new Set()
    deleted = []
    shell.on('delete_app_data_file', (args) => {
      deleted.push(String(args.path))
      if (String(args.path).includes('locked')) throw new CommandFailure('删除文件失败: busy')
      return null
    })
    shell.on('read_app_data_file', (args) => {
      if (String(args.path).includes('missing')) throw new CommandFailure('文件不存在')
      return 'QUJD'
    })
    shell.on('app_data_files_exist', (args) => (args.paths as string[]).map((p) => existing.has(p)))
    missingFileRegistry.clear()
  })
  afterEach(() => shell.dispose())

  it('releases only grid files that no row holds any more, and never results', async () => {
    const cells = buildCells([
      { key: 'image-upload-multi', files: [image('a.png'), image('b.png'), image('locked.png')] },
      { key: 'ai-image-generation' },
      { key: 'output-image', files: [image('out.png', '/d/grid-files/out.png')] },
    ])
    expect(referencedGridFiles(cells)).toEqual(new Set(['/data/grid-files/a.png', '/data/grid-files/b.png', '/data/grid-files/locked.png']))
    await forgetGridFiles(cells, new Set(['/data/grid-files/b.png']))
    expect(deleted.sort()).toEqual(['/data/grid-files/a.png', '/data/grid-files/locked.png'])
  })

  it('deletes nothing when a cell holding a result under outputs is cleared', async () => {
    const cells = buildCells([{ key: 'output-image', files: [image('o.png', '/data/outputs/o.png')] }])
    const next = clearCell(cells, 1)
    await forgetGridFiles([cells[0]!], referencedGridFiles(next))
    expect(deleted).toEqual([])
  })

  it('reads a reference image from its data URL, its file, or a bare Base64 text', async () => {
    expect(await readReferenceImage({ name: 'a', dataUrl: 'data:image/webp;base64,UklGR', mimeType: 'image/png' })).toEqual({
      b64: 'UklGR',
      mimeType: 'image/png',
    })
    expect(await readReferenceImage({ name: 'a', dataUrl: '', path: '/data/grid-files/a.jpg', mimeType: 'image/jpeg' })).toEqual({
      b64: 'QUJD',
      mimeType: 'image/jpeg',
    })
    expect(await readReferenceImage({ name: 'a', dataUrl: '', path: '/data/grid-files/a' })).toEqual({ b64: 'QUJD', mimeType: 'image/png' })
    expect(await readReferenceImage({ name: 'a', dataUrl: 'iVBORw0KGgo=' })).toEqual({ b64: 'iVBORw0KGgo=', mimeType: 'image/png' })
  })

  it.each([
    [{ name: 'x', dataUrl: '' }, '参考图「x」缺少可用数据'],
    [{ name: '', dataUrl: 'blob:http://x/1' }, '参考图「未命名」缺少可用数据'],
  ])('refuses a reference without data: %j', async (file, message) => {
    await expect(readReferenceImage(file)).rejects.toThrow(message)
  })

  it('passes a failed read of the file on', async () => {
    await expect(readReferenceImage({ name: 'a', dataUrl: '', path: '/data/missing.png' })).rejects.toBe('文件不存在')
  })

  it('marks missing files and unmarks them when they come back', async () => {
    existing.add('/d/b.png')
    const before = missingFileRegistry.version
    await checkMissingFiles([' /d/a.png ', '/d/b.png', '', '/d/a.png'])
    expect(shell.argsOf('app_data_files_exist')).toEqual([{ paths: ['/d/a.png', '/d/b.png'] }])
    expect(isKnownMissing('/d/a.png')).toBe(true)
    expect(isKnownMissing('/d/b.png')).toBe(false)
    expect(missingFileRegistry.version).toBe(before + 1)
    await checkMissingFiles(['/d/a.png'])
    expect(missingFileRegistry.version).toBe(before + 1)
    existing.add('/d/a.png')
    await checkMissingFiles(['/d/a.png'])
    expect(isKnownMissing('/d/a.png')).toBe(false)
    await checkMissingFiles(['  '])
    expect(shell.argsOf('app_data_files_exist')).toHaveLength(3)
  })

  it.each([
    ['fails', () => {
      throw new CommandFailure('无法定位应用数据目录: x')
    }],
    ['answers a list of another length', () => [true]],
  ])('leaves the marks as they were when the question %s', async (_, handler) => {
    await checkMissingFiles(['/d/a.png'])
    shell.on('app_data_files_exist', handler)
    await checkMissingFiles(['/d/a.png', '/d/b.png'])
    expect(isKnownMissing('/d/a.png')).toBe(true)
    expect(isKnownMissing('/d/b.png')).toBe(false)
  })
})

describe('intake', () => {
  let shell: FakeShell
  let saved: Record<string, unknown>[]
  let deleted: string[]
  let notices: string[]
  let keep: Set<string>
  let ctx: IntakeContext

  beforeEach(() => {
    shell = new FakeShell()
    saved = []
    deleted = []
    notices = []
    keep = new Set()
    ctx = { notify: (m) => notices.push(m), remaining: () => keep }
    shell.on('save_local_file', (args) => {
      saved.push(args)
      if (String(args.suggestedName).includes('fail')) throw new CommandFailure('写入文件失败: disk full')
      return `/data/grid-files/${String(args.suggestedName)}`
    })
    shell.on('delete_app_data_file', (args) => {
      deleted.push(String(args.path))
      return null
    })
    shell.on('copy_into_app_data', (args) => {
      if (String(args.src).includes('huge')) throw new CommandFailure('文件超过 20MB')
      return { path: `/data/grid-files/123-4-${String(args.src).split('/').pop()}`, size: 3, name: String(args.src).split('/').pop() }
    })
  })
  afterEach(() => shell.dispose())

  it('stores an image of exactly 20 MiB and refuses one byte more', async () => {
    const ok = await storePickedFile(fileOf('a.png', 'image/png', 'abc', 20971520), 'image', ctx.notify)
    expect(ok).toMatchObject({ name: 'a.png', dataUrl: '', mimeType: 'image/png' })
    expect(ok!.path).toMatch(/^\/data\/grid-files\/[0-9a-z]+-[0-9a-z]{6}-a\.png$/)
    expect(saved[0]).toMatchObject({ subdirectory: 'grid-files', contentsBase64: 'YWJj' })
    expect(await storePickedFile(fileOf('b.png', 'image/png', 'abc', 20971521), 'image', ctx.notify)).toBeNull()
    expect(notices).toEqual(['「b.png」超过 20MB'])
    expect(await storePickedFile(fileOf('v.mp4', 'video/mp4', 'abc', 41943041), 'video', ctx.notify)).toBeNull()
    expect(notices[1]).toBe('「v.mp4」超过 40MB')
  })

  it('keeps a text file as text and refuses one over 200000 characters', async () => {
    expect(await storePickedFile(fileOf('n.md', '', '# 标题'), 'text', ctx.notify)).toEqual({
      name: 'n.md',
      dataUrl: '',
      mimeType: 'text/plain',
      text: '# 标题',
    })
    expect(await storePickedFile(fileOf('big.txt', 'text/plain', 'a'.repeat(200001)), 'text', ctx.notify)).toBeNull()
    expect(notices).toEqual(['「big.txt」文本太长'])
    expect(saved).toEqual([])
  })

  it('names a nameless pasted image after the time', async () => {
    const media = await storePickedFile(fileOf('', 'image/png', 'abc'), 'image', ctx.notify)
    expect(media!.name).toMatch(/^paste-\d+\.png$/)
    expect(String(saved[0]!.suggestedName).endsWith(media!.name)).toBe(true)
  })

  it('replaces the file of a single image cell and releases it unless another row holds it', async () => {
    const [cell] = buildCells([{ key: 'image-upload-single', files: [image('old.png')] }])
    await takePickedFiles(cell!, [fileOf('note.txt', 'text/plain'), fileOf('new.png', 'image/png')], ctx)
    expect(cell!.mediaFiles.map((f) => f.name)).toEqual(['new.png'])
    expect(deleted).toEqual(['/data/grid-files/old.png'])
    expect(notices).toEqual([])

    keep = new Set(['/data/grid-files/123-4-again.png'])
    await takeDroppedPayload(cell!, { kind: 'image', path: '/home/u/again.png', name: 'again.png' }, ctx)
    await takeDroppedPayload(cell!, { kind: 'image', path: '/home/u/third.png' }, ctx)
    expect(cell!.mediaFiles).toEqual([{ name: 'third.png', dataUrl: '', path: '/data/grid-files/123-4-third.png' }])
    // new.png went when again.png replaced it; again.png stays, a copied row holds it.
    expect(deleted).toHaveLength(2)
    expect(deleted[1]).toMatch(/-new\.png$/)
  })

  it('appends to a multiple file cell and refuses what cannot be a prompt or a reference', async () => {
    const [cell] = buildCells([{ key: 'file-upload-multi', files: [image('a.png')] }])
    await takePickedFiles(cell!, [fileOf('b.png', 'image/png'), fileOf('c.zip', 'application/zip'), fileOf('d.mp4', 'video/mp4'), fileOf('e.txt', 'text/plain', 'hi')], ctx)
    expect(cell!.mediaFiles.map((f) => f.name)).toEqual(['a.png', 'b.png', 'e.txt'])
    expect(cell!.mediaFiles[2]!.text).toBe('hi')
    expect(notices).toEqual(['「c.zip」不能当提示词或参考图', '「d.mp4」不能当提示词或参考图'])
  })

  it('lets nothing of a failed intake reach the cell and removes what it had stored', async () => {
    const [cell] = buildCells([{ key: 'image-upload-multi' }])
    await takePickedFiles(cell!, [fileOf('a.png', 'image/png'), fileOf('fail.png', 'image/png')], ctx)
    expect(cell!.mediaFiles).toEqual([])
    expect(notices).toEqual(['写入文件失败: disk full'])
    expect(deleted).toHaveLength(1)
    expect(deleted[0]).toMatch(/-a\.png$/)
  })

  it('sends videos to the native dialog', async () => {
    const [cell] = buildCells([{ key: 'video-upload-multi' }])
    await takePickedFiles(cell!, [fileOf('v.mp4', 'video/mp4')], ctx)
    expect(notices).toEqual(['视频请点格子用系统对话框选择，避免再走内存拷贝'])
    await takeVideoPaths(cell!, ['/home/u/a.mp4', '/home/u/huge.mov'], ctx)
    expect(cell!.mediaFiles).toEqual([{ name: 'a.mp4', dataUrl: '', path: '/data/grid-files/123-4-a.mp4', mimeType: 'video/mp4' }])
    expect(notices[1]).toBe('文件超过 20MB')
    expect(shell.argsOf('copy_into_app_data')[0]).toMatchObject({ subdirectory: 'grid-files', maxBytes: 41943040 })
  })

  it('configures an unconfigured cell for pasted files and refuses pasted videos', () => {
    const [empty, text] = buildCells([{ key: '' }, { key: 'text-input-single' }])
    const png = fileOf('a.png', 'image/png')
    expect(pastedFilesPlan(empty!, [png])).toEqual({ configure: 'image-upload-single' })
    expect(pastedFilesPlan(empty!, [png, png, png])).toEqual({ configure: 'image-upload-multi' })
    expect(pastedFilesPlan(empty!, [png, fileOf('b.txt', 'text/plain')])).toEqual({ configure: 'file-upload-multi' })
    expect(pastedFilesPlan(empty!, [fileOf('b.txt', 'text/plain')])).toEqual({ configure: 'file-upload-single' })
    expect(pastedFilesPlan(text!, [fileOf('v.mp4', 'video/mp4')])).toEqual({ refuse: '视频请点格子用系统对话框选择' })
    expect(pastedFilesPlan(text!, [png])).toEqual({ configure: '' })
    expect(pastedTextPlan(empty!, 'x')).toEqual({ configure: 'text-input-single' })
    expect(pastedTextPlan(text!, 'a'.repeat(200001))).toEqual({ refuse: '文本太长' })
  })

  it('words each refusal of pasted files by the cell', async () => {
    const [img, style, video] = buildCells([{ key: 'image-upload-multi' }, { key: 'style-select' }, { key: 'video-upload-single' }])
    await takePastedFiles(img!, [fileOf('a.txt', 'text/plain'), fileOf('v.mp4', 'video/mp4'), fileOf('b.png', 'image/png')], ctx)
    expect(img!.mediaFiles.map((f) => f.name)).toEqual(['b.png'])
    await takePastedFiles(style!, [fileOf('b.png', 'image/png')], ctx)
    await takePastedFiles(video!, [fileOf('b.png', 'image/png')], ctx)
    expect(notices).toEqual(['「a.txt」不是图片', '视频请点格子用系统对话框选择', '这个格子不能粘贴文件', '视频请点格子用系统对话框选择'])
  })

  it('reads text files into text cells', async () => {
    const [single, multi] = buildCells([{ key: 'text-input-single', texts: ['old'] }, { key: 'text-input-multi', texts: ['a', ' ', 'b'] }])
    await takeTextFiles(single!, [fileOf('x.png', 'image/png'), fileOf('a.txt', 'text/plain', 'one'), fileOf('b.txt', '', 'two')], ctx)
    expect(single!.inputData).toEqual(['one'])
    await takeTextFiles(multi!, [fileOf('a.txt', 'text/plain', 'one'), fileOf('b.log', '', 'two'), fileOf('big.txt', 'text/plain', 'x', 20971521)], ctx)
    expect(multi!.inputData).toEqual(['a', 'b', 'one', 'two'])
    expect(notices).toEqual(['「x.png」不是文本', '「big.txt」超过 20MB'])
    // Pasted into a text cell, files go the same way.
    await takePastedFiles(single!, [fileOf('c.md', '', 'three')], ctx)
    expect(single!.inputData).toEqual(['three'])
  })

  it('takes pasted and dropped texts into text and file cells', async () => {
    const [single, multi, file, style] = buildCells([
      { key: 'text-input-single', texts: ['old'] },
      { key: 'text-input-multi', texts: [''] },
      { key: 'file-upload-single', files: [image('a.png')] },
      { key: 'style-select' },
    ])
    await takePastedText(single!, '新文本', ctx)
    await takePastedText(multi!, 'one', ctx)
    await takeDroppedPayload(multi!, { kind: 'text', text: 'two', name: '文本' }, ctx)
    await takePastedText(file!, '说明', ctx)
    await takePastedText(style!, 'x', ctx)
    expect(single!.inputData).toEqual(['新文本'])
    expect(multi!.inputData).toEqual(['one', 'two'])
    expect(file!.mediaFiles).toEqual([{ name: '文本', dataUrl: '', mimeType: 'text/plain', text: '说明' }])
    expect(deleted).toEqual(['/data/grid-files/a.png'])
    expect(notices).toEqual(['这个格子不能粘贴文字'])
    const [files] = buildCells([{ key: 'file-upload-multi' }])
    await takeDroppedPayload(files!, { kind: 'text', text: 'x' }, ctx)
    expect(files!.mediaFiles[0]!.name).toBe('文本.txt')
  })

  it('removes one file with its × and releases it', async () => {
    const [cell, out] = buildCells([
      { key: 'image-upload-multi', files: [image('a.png'), image('b.png')] },
      { key: 'output-image', files: [image('o.png', '/data/grid-files/o.png')] },
    ])
    await removeMediaFile(cell!, 0, ctx)
    await removeMediaFile(out!, 0, ctx)
    expect(cell!.mediaFiles.map((f) => f.name)).toEqual(['b.png'])
    expect(out!.mediaFiles).toEqual([])
    expect(deleted).toEqual(['/data/grid-files/a.png'])
  })
})
