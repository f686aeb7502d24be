// Files dragged in from another program arrive as URIs: only file:// URIs of this computer name
// files, and of those only regular files are taken. The file checks run on real files in a temp
// folder, with the same rule the shell applies (absolute path, regular file, links followed).
import { mkdirSync, mkdtempSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { basename, isAbsolute, join } from 'node:path'
import { afterAll, describe, expect, it } from 'vitest'
import { droppedLocalFiles, fileUriPaths, type DropLookups, type LocalFile } from './droppedFiles'

const dir = mkdtempSync(join(tmpdir(), 'quillomer-dropped-'))
afterAll(() => rmSync(dir, { recursive: true, force: true }))
writeFileSync(join(dir, '猫 图#1.png'), 'meow')
writeFileSync(join(dir, 'plain.txt'), 'abc')
mkdirSync(join(dir, 'folder'))
symlinkSync(join(dir, 'plain.txt'), join(dir, 'link.txt'))
const url = (name: string) => `file://${encodeURI(join(dir, name)).replace(/#/g, '%23')}`

function regularFiles(paths: string[]): Promise<(LocalFile | null)[]> {
  return Promise.resolve(
    paths.map((path) => {
      try {
        const stat = statSync(path)
        return isAbsolute(path) && stat.isFile() ? { path, name: basename(path), size: stat.size } : null
      } catch {
        return null
      }
    }),
  )
}

function dropOf(types: string[]): DataTransfer {
  return { types, files: [], getData: () => '' } as unknown as DataTransfer
}

async function taken(uriList: string, types = ['text/uri-list', 'text/html']): Promise<string[] | null> {
  const lookups: DropLookups = { uriList: () => Promise.resolve(uriList), regularFiles }
  const files = await droppedLocalFiles(dropOf(types), lookups)
  return files === null ? null : files.map((f) => `${f.name}:${f.size}`)
}

describe('which dropped URIs name files', () => {
  it.each([
    ['an empty host', 'file:///home/me/a.png', ['/home/me/a.png']],
    ['the host localhost', 'file://localhost/home/me/a.png', ['/home/me/a.png']],
    ['localhost in capitals', 'FILE://LocalHost/a.png', ['/a.png']],
    ['another host', 'file://server/share/a.png', []],
    ['a host with a port', 'file://localhost:80/a.png', []],
    ['percent-encoded UTF-8 and spaces', 'file:///home/me/%E7%8C%AB%20%E5%9B%BE.png', ['/home/me/猫 图.png']],
    ['an encoded "#"', 'file:///a%231.png', ['/a#1.png']],
    ['an escape that is no UTF-8', 'file:///a%FF.png', []],
    ['a broken escape', 'file:///a%2.png', []],
    ['an encoded slash', 'file:///a%2Fb.png', []],
    ['an encoded NUL', 'file:///a.png%00.txt', []],
    ['a fragment', 'file:///a.png#x', []],
    ['a query', 'file:///a.png?x=1', []],
    ['no authority', 'file:/home/me/a.png', []],
    ['a relative path after the host', 'file://a.png', []],
    ['http', 'http://localhost/a.png', []],
    ['https', 'https://example.com/a.png', []],
    ['the asset scheme', 'asset://localhost/a.png', []],
    ['a plain path', '/home/me/a.png', []],
    ['comments, blank lines and CRLF', '# from a file manager\r\n\r\nfile:///a.png\r\nfile:///b.png\r\n', ['/a.png', '/b.png']],
    ['the same file twice', 'file:///a.png\nfile://localhost/a.png', ['/a.png']],
  ])('%s', (_, list, expected) => {
    expect(fileUriPaths(list)).toEqual(expected)
  })
})

describe('the files a drop from another program brings', () => {
  it.each<[string, string, string[] | null]>([
    ['a regular file, by its encoded name', url('猫 图#1.png'), ['猫 图#1.png:4']],
    ['a folder', url('folder'), []],
    ['a missing file', url('gone.png'), []],
    ['a link to a file', url('link.txt'), ['link.txt:3']],
    ['files among a folder, a missing one and a web address', [url('plain.txt'), url('folder'), url('gone.png'), 'https://x.cn/a.png', url('猫 图#1.png')].join('\r\n'), ['plain.txt:3', '猫 图#1.png:4']],
    ['only web addresses: no files, the drop is left to its text', 'https://x.cn/a.png', null],
    ['an empty list', '', null],
  ])('%s', async (_, list, expected) => {
    expect(await taken(list)).toEqual(expected)
  })

  it('a drag that offers no URI list is not asked about', async () => {
    let asked = false
    const lookups: DropLookups = {
      uriList: () => {
        asked = true
        return Promise.resolve(url('plain.txt'))
      },
      regularFiles,
    }
    expect(await droppedLocalFiles(dropOf(['text/plain']), lookups)).toBeNull()
    expect(asked).toBe(false)
  })
})
