import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { computed, defineComponent, h, nextTick } from 'vue'
import { mount } from '@vue/test-utils'
import {
  appendVersion,
  bumpFileVersion,
  convertFileSrc,
  displayUrl,
  fileVersions,
  isSameLocalFile,
  localFileUrl,
  normalizeFileKey,
  setFileSrcConverter,
} from './localFiles'

// What a shell that takes drive-letter paths would answer; used to check the
// comparisons written for such paths.
const driveConverter = (path: string) => {
  if (!/^[A-Za-z]:[\\/]/.test(path)) throw new Error('not absolute')
  return 'asset://localhost/' + encodeURIComponent(path)
}

beforeEach(() => fileVersions.clear())
afterEach(() => setFileSrcConverter(null))

describe('convertFileSrc', () => {
  it('percent-encodes an absolute path under asset://localhost/', () => {
    expect(convertFileSrc('/home/u/数据/a b#1?.png')).toBe(
      'asset://localhost/%2Fhome%2Fu%2F%E6%95%B0%E6%8D%AE%2Fa%20b%231%3F.png',
    )
  })

  it.each(['', 'outputs/a.png', ' /home/u/a.png', 'C:\\Data\\a.png'])('refuses %j', (path) => {
    expect(() => convertFileSrc(path)).toThrow()
  })
})

describe('normalizeFileKey', () => {
  it.each([
    ['C:\\Data\\A.png', 'c:/data/a.png'],
    ['c:/data/a.png', 'c:/data/a.png'],
    ['  D:/X/Y.PNG  ', 'd:/x/y.png'],
    ['\\\\Server\\Share\\A.png', '//server/share/a.png'],
    ['/home/U/A.png', '/home/U/A.png'],
    [' /home/u/a.png\n', '/home/u/a.png'],
    ['rel\\Dir\\A.png', 'rel/Dir/A.png'],
    ['C:relative.png', 'C:relative.png'],
    ['', ''],
  ])('%j -> %j', (path, key) => {
    expect(normalizeFileKey(path)).toBe(key)
  })
})

describe('appendVersion', () => {
  it.each([
    ['asset://localhost/a', 0, 'asset://localhost/a'],
    ['asset://localhost/a', 1, 'asset://localhost/a?v=1'],
    ['asset://localhost/a?t=1', 1, 'asset://localhost/a?t=1&v=1'],
    ['asset://localhost/a#f', 2, 'asset://localhost/a?v=2#f'],
    ['asset://localhost/a?t=1#f?x', 3, 'asset://localhost/a?t=1&v=3#f?x'],
  ])('%s with version %d', (url, version, expected) => {
    expect(appendVersion(url, version)).toBe(expected)
  })
})

describe('localFileUrl and bumpFileVersion', () => {
  const path = '/home/u/.local/share/com.quillomer.desktop/outputs/a.png'
  const url = convertFileSrc(path)

  it('answers the plain asset URL until the file is bumped, then ?v=n', () => {
    expect(localFileUrl(path)).toBe(url)
    bumpFileVersion(` ${path} `)
    expect(localFileUrl(path)).toBe(`${url}?v=1`)
    bumpFileVersion(path)
    expect(localFileUrl(path)).toBe(`${url}?v=2`)
    expect(localFileUrl(path.replace('a.png', 'A.png'))).not.toContain('v=')
  })

  it('shares one version between spellings of a drive-letter path', () => {
    setFileSrcConverter(driveConverter)
    bumpFileVersion('c:/data/a.png')
    expect(localFileUrl('C:\\Data\\A.png')).toMatch(/\?v=1$/)
    bumpFileVersion('C:\\DATA\\a.png')
    expect(localFileUrl('C:\\Data\\A.png')).toMatch(/\?v=2$/)
  })

  it.each([
    ['an empty path', ''],
    ['a path the shell refuses', 'outputs/a.png'],
  ])('answers "" for %s', (_label, p) => {
    bumpFileVersion(p)
    expect(localFileUrl(p)).toBe('')
  })

  it('puts the version before a fragment the shell URL carries', () => {
    setFileSrcConverter(() => 'asset://localhost/x?y=1#frag')
    bumpFileVersion('/a')
    expect(localFileUrl('/a')).toBe('asset://localhost/x?y=1&v=1#frag')
  })

  it('a blank path bumps nothing', () => {
    bumpFileVersion('   ')
    expect(fileVersions.size).toBe(0)
  })

  it('views built from the version map reload when the file is bumped', async () => {
    const src = computed(() => localFileUrl(path))
    expect(src.value).toBe(url)
    bumpFileVersion(path)
    expect(src.value).toBe(`${url}?v=1`)

    const Img = defineComponent({ setup: () => () => h('img', { src: localFileUrl(path) }) })
    const wrapper = mount(Img)
    expect(wrapper.find('img').attributes('src')).toBe(`${url}?v=1`)
    bumpFileVersion(path)
    await nextTick()
    expect(wrapper.find('img').attributes('src')).toBe(`${url}?v=2`)
    wrapper.unmount()
  })
})

describe('displayUrl', () => {
  const path = '/home/u/a.png'
  it.each([
    ['a convertible path', path, 'https://x/fallback.png', convertFileSrc(path)],
    ['an empty path', '', 'https://x/fallback.png', 'https://x/fallback.png'],
    ['a refused path', 'a.png', 'https://x/fallback.png', 'https://x/fallback.png'],
    ['null path, no fallback', null, undefined, ''],
    ['refused path, empty fallback', 'a.png', '', ''],
  ])('%s', (_label, p, fallback, expected) => {
    expect(displayUrl(p, fallback)).toBe(expected)
  })
})

describe('isSameLocalFile', () => {
  const path = '/home/u/outputs/a b.png'

  it.each([
    ['the URL of the path with ?v=3', () => `${convertFileSrc(path)}?v=3`, path, true],
    ['the URL with a fragment', () => `${convertFileSrc(path)}#x`, path, true],
    ['the plain URL', () => convertFileSrc(path), path, true],
    ['another file', () => convertFileSrc('/home/u/outputs/b.png'), path, false],
    ['other letter case on Linux', () => convertFileSrc('/home/u/outputs/A B.png'), path, false],
    ['an empty URL', () => '', path, false],
    ['an empty path', () => convertFileSrc(path), '', false],
    ['a path the shell refuses', () => 'asset://localhost/a.png', 'a.png', false],
  ])('%s -> %s', (_label, url, p, expected) => {
    expect(isSameLocalFile(url(), p)).toBe(expected)
  })

  it.each([
    ['other case and slashes', () => `${driveConverter('c:/data/a.png')}?v=3`, 'C:\\Data\\A.png', true],
    ['same spelling', () => driveConverter('C:\\Data\\A.png'), 'C:\\Data\\A.png', true],
    ['another file', () => driveConverter('C:\\Data\\B.png'), 'C:\\Data\\A.png', false],
    ['a URL with a broken escape', () => 'asset://localhost/C%3A%5CData%5CA.png%E0%A4', 'C:\\Data\\A.png', false],
  ])('drive-letter paths: %s -> %s', (_label, url, p, expected) => {
    setFileSrcConverter(driveConverter)
    expect(isSameLocalFile(url(), p)).toBe(expected)
  })
})
