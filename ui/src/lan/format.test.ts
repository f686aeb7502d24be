import { describe, expect, it } from 'vitest'
import { fileBaseName, formatBytes, outgoingStatusText, sanitizeFileName } from './format'

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [10_240, '10 KB'],
    [5_000_000, '4.8 MB'],
    [3 * 2 ** 30, '3.0 GB'],
    [-1, '0 B'],
    [Number.NaN, '0 B'],
    [Number.POSITIVE_INFINITY, '0 B'],
    [15.6 * 2 ** 20, '16 MB'],
  ])('%s gives %s', (n, text) => expect(formatBytes(n)).toBe(text))
})

describe('sanitizeFileName', () => {
  it.each([
    ['', 'file'],
    ['C:\\Users\\me\\报告.pdf', '报告.pdf'],
    ['dir/', 'file'],
    ['a<b>c:d"e|f?g*h.txt', 'a_b_c_d_e_f_g_h.txt'],
    ['tab\tin\u0001name', 'tab_in_name'],
    ['  ..hidden.txt . ', 'hidden.txt'],
    ['a..b.txt', 'a_b.txt'],
    ['\u3000名字\uFEFF', '名字'],
    ['...', 'file'],
    ['del\u007Fkept', 'del\u007Fkept'],
  ])('%j gives %j', (name, out) => expect(sanitizeFileName(name)).toBe(out))

  it('cuts a long name in its stem and keeps the extension', () => {
    const stem = 'x'.repeat(186)
    const out = sanitizeFileName(`${stem}.png`)
    expect(out).toBe(`${'x'.repeat(176)}.png`)
    expect(out.length).toBe(180)
  })

  it('cuts a long name without extension to 180 units', () => {
    expect(sanitizeFileName('y'.repeat(200))).toBe('y'.repeat(180))
  })
})

describe('outgoing texts', () => {
  it.each([
    ['waiting', undefined, '等待 小王 收下'],
    ['sending', undefined, '正在发给 小王'],
    ['done', undefined, '已送达'],
    ['rejected', undefined, '对方没有收下'],
    ['cancelled', undefined, '已取消'],
    ['cancelled', '对方取消了', '对方取消了'],
    ['failed', undefined, '发送失败'],
    ['failed', '连接断了', '连接断了'],
  ])('%s (%s) reads %s', (status, error, text) =>
    expect(outgoingStatusText({ status, peerAlias: '小王', error })).toBe(text),
  )

  it('takes the base name of either kind of path', () => {
    expect(fileBaseName('/home/me/a.txt')).toBe('a.txt')
    expect(fileBaseName('C:\\me\\b.txt')).toBe('b.txt')
    expect(fileBaseName('/trailing/')).toBe('/trailing/')
  })
})
