import { afterEach, describe, expect, it } from 'vitest'
import { chooseDownloadFolder, chooseSavePath, getDownloadSettings, joinFolder, pickFolder } from './downloads'
import { fakeCommands, type FakeCommands } from '../frame/testing'

let fake: FakeCommands
afterEach(() => fake.restore())

interface SaveCase {
  name: string
  input: { fileName: string; forceAsk?: boolean; mode: 'ask' | 'folder'; folder: string }
  systemDir: string | Error
  dialogAnswer?: string | null
  /** The save dialog's default path, when a dialog is expected. */
  dialogDefault?: string
  /** The folder asked of unique_user_file, when no dialog is expected. */
  uniqueDir?: string
  expected: string | null
}

const cases: SaveCase[] = [
  {
    name: 'ask mode with a folder opens the dialog there',
    input: { fileName: 'cat.png', mode: 'ask', folder: '/home/me/pics' },
    systemDir: '/home/me/Downloads',
    dialogAnswer: '/home/me/pics/cat.png',
    dialogDefault: '/home/me/pics/cat.png',
    expected: '/home/me/pics/cat.png',
  },
  {
    name: 'ask mode without a folder starts in the system download folder',
    input: { fileName: 'cat.png', mode: 'ask', folder: '' },
    systemDir: '/home/me/Downloads',
    dialogAnswer: '/tmp/elsewhere.png',
    dialogDefault: '/home/me/Downloads/cat.png',
    expected: '/tmp/elsewhere.png',
  },
  {
    name: 'ask mode with no known folder offers the bare name',
    input: { fileName: 'cat.png', mode: 'ask', folder: '' },
    systemDir: new Error('找不到本机下载目录'),
    dialogAnswer: '/x/cat.png',
    dialogDefault: 'cat.png',
    expected: '/x/cat.png',
  },
  {
    name: 'a cancelled dialog gives nothing',
    input: { fileName: 'cat.png', mode: 'ask', folder: '/d' },
    systemDir: '/home/me/Downloads',
    dialogAnswer: null,
    dialogDefault: '/d/cat.png',
    expected: null,
  },
  {
    name: 'trailing separators are dropped before joining',
    input: { fileName: 'a.jpg', mode: 'ask', folder: '/data/out///' },
    systemDir: '/home/me/Downloads',
    dialogAnswer: null,
    dialogDefault: '/data/out/a.jpg',
    expected: null,
  },
  {
    name: 'a folder written with backslashes only is joined with a backslash',
    input: { fileName: 'a.jpg', mode: 'ask', folder: 'D:\\exports\\' },
    systemDir: '/home/me/Downloads',
    dialogAnswer: null,
    dialogDefault: 'D:\\exports\\a.jpg',
    expected: null,
  },
  {
    name: 'forceAsk asks even in folder mode',
    input: { fileName: 'cat.png', forceAsk: true, mode: 'folder', folder: '/fixed' },
    systemDir: '/home/me/Downloads',
    dialogAnswer: '/chosen.png',
    dialogDefault: '/fixed/cat.png',
    expected: '/chosen.png',
  },
  {
    name: 'folder mode picks a free name in the folder',
    input: { fileName: 'cat.png', mode: 'folder', folder: '/fixed' },
    systemDir: '/home/me/Downloads',
    uniqueDir: '/fixed',
    expected: '/fixed/cat (1).png',
  },
  {
    name: 'folder mode without a folder uses the system download folder',
    input: { fileName: 'cat.png', mode: 'folder', folder: '  ' },
    systemDir: '/home/me/Downloads',
    uniqueDir: '/home/me/Downloads',
    expected: '/home/me/Downloads/cat (1).png',
  },
]

describe('chooseSavePath', () => {
  it.each(cases)('$name', async (c) => {
    fake = fakeCommands({
      system_download_dir: () => {
        if (c.systemDir instanceof Error) throw c.systemDir.message
        return c.systemDir
      },
      dialog_save: () => c.dialogAnswer ?? null,
      unique_user_file: (a) => `${String(a.dir)}/${String(a.fileName).replace('.png', ' (1).png')}`,
    })
    expect(await chooseSavePath(c.input)).toBe(c.expected)
    const dialogs = fake.callsOf('dialog_save')
    if (c.dialogDefault !== undefined) {
      expect(dialogs).toHaveLength(1)
      const options = dialogs[0]!.options as { defaultPath: string; filters: unknown }
      expect(options.defaultPath).toBe(c.dialogDefault)
      expect(options.filters).toEqual([
        { name: 'PNG', extensions: ['png'] },
        { name: 'JPEG', extensions: ['jpg', 'jpeg'] },
        { name: '图片', extensions: ['png', 'jpg', 'jpeg', 'webp'] },
      ])
      expect(fake.callsOf('unique_user_file')).toHaveLength(0)
    } else {
      expect(dialogs).toHaveLength(0)
      expect(fake.callsOf('unique_user_file')).toEqual([{ dir: c.uniqueDir, fileName: c.input.fileName }])
    }
  })

  it('fails in folder mode when no folder can be found', async () => {
    fake = fakeCommands({
      system_download_dir: () => {
        throw '找不到本机下载目录'
      },
    })
    await expect(chooseSavePath({ fileName: 'a.png', mode: 'folder', folder: '' })).rejects.toBe('找不到本机下载目录')
  })
})

describe('folders', () => {
  it('joins with the separator the folder uses', () => {
    expect(joinFolder('/a/b', 'c.png')).toBe('/a/b/c.png')
    expect(joinFolder('C:\\a', 'c.png')).toBe('C:\\a\\c.png')
    expect(joinFolder('C:\\a/b', 'c.png')).toBe('C:\\a/b/c.png')
  })

  it('pickFolder asks for one folder and passes the answer on', async () => {
    fake = fakeCommands({ dialog_open: () => '/home/me/out' })
    expect(await pickFolder()).toBe('/home/me/out')
    expect(fake.callsOf('dialog_open')).toEqual([{ options: { directory: true, multiple: false } }])
    fake.handlers.dialog_open = () => null
    expect(await pickFolder()).toBeNull()
  })

  it('chooseDownloadFolder uses the fixed folder or asks', async () => {
    fake = fakeCommands({ dialog_open: () => '/picked', system_download_dir: () => '/home/me/Downloads' })
    expect(await chooseDownloadFolder({ mode: 'folder', folder: '/fixed' })).toBe('/fixed')
    expect(await chooseDownloadFolder({ mode: 'folder', folder: '' })).toBe('/home/me/Downloads')
    expect(fake.callsOf('dialog_open')).toHaveLength(0)
    expect(await chooseDownloadFolder({ mode: 'ask', folder: '/fixed' })).toBe('/picked')
  })

  it('getDownloadSettings reads the two keys', async () => {
    fake = fakeCommands()
    fake.docs.set('appearance.json', { downloadMode: 'folder', downloadFolder: ' /x ' })
    expect(await getDownloadSettings()).toEqual({ mode: 'folder', folder: '/x' })
  })
})
