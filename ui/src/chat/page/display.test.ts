import { describe, expect, it } from 'vitest'
import {
  answerTime,
  callDoneText,
  cutError,
  fadeDelay,
  listSections,
  nextPiece,
  pieceSize,
  reasoningHead,
  refusal,
  slashQuery,
  splitShown,
  storedImageName,
  tokens,
  usageHint,
  usageText,
} from './display'

describe('revealing a streamed answer', () => {
  it.each([
    [500, 12],
    [201, 12],
    [200, 5],
    [81, 5],
    [80, 2],
    [31, 2],
    [30, 1],
    [1, 1],
  ])('%i hidden characters reveal %i a frame', (hidden, size) => {
    expect(pieceSize(hidden)).toBe(size)
  })

  it.each([
    ['500 characters ahead give 12', 'ab cd '.repeat(100), 'ab'],
    ['a 16-letter first word comes whole', `${'a'.repeat(16)} ${'x'.repeat(300)}`, 'a'.repeat(16)],
    ['a 20-letter first word is cut to the piece size', `${'b'.repeat(20)} ${'x'.repeat(300)}`, 'b'.repeat(12)],
    ['CJK characters come in pairs up to the size', '春眠不觉晓处处闻啼鸟夜来风雨声花落知多少'.repeat(20), '春眠不觉晓处处闻啼鸟夜来'],
    ['white space only at the start of a piece', `  ${'中文'.repeat(200)}`, '  中文中文中文中文中文'],
    ['white space after something ends the piece', `中文 ${'字'.repeat(300)}`, '中文'],
    ['one character when little is left', '好', '好'],
  ])('%s', (_, hidden, piece) => {
    expect(nextPiece(hidden)).toBe(piece)
  })

  it('revealing piece by piece shows the whole text in order', () => {
    const text = "It's 中文 mixed with words, 数字 123 and\n\nmore — 標點！".repeat(20)
    let shown = ''
    let frames = 0
    while (shown.length < text.length) {
      shown += nextPiece(text.slice(shown.length))
      frames++
    }
    expect(shown).toBe(text)
    expect(frames).toBeLessThan(text.length)
    expect(tokens("don't 中文字 x")).toEqual(["don't", ' ', '中文', '字', ' ', 'x'])
  })

  it.each([
    ['settled up to the last blank line', 'a\n\nb\n\nc', 'a\n\nb\n\n', 'c', false],
    ['no blank line: all live', 'one line', '', 'one line', false],
    ['an open fence ends the settled part before it', 'p\n\n```js\nx\n\ny', 'p\n\n', '```js\nx\n\ny', true],
    ['a closed fence with a blank line inside settles after it', '```\na\n\nb\n```\n\nnext', '```\na\n\nb\n```\n\n', 'next', false],
    ['a live part that opens a fence', 'p\n\ntext\n```py', 'p\n\n', 'text\n```py', true],
  ])('%s', (_, text, settled, live, fence) => {
    const split = splitShown(text)
    expect(text.slice(0, split.settled)).toBe(settled)
    expect(split.live).toBe(live)
    expect(split.fence).toBe(fence)
  })

  it('delays follow the table at (index x 5) mod 14', () => {
    expect([0, 1, 2, 3, 4, 5, 9].map(fadeDelay)).toEqual([0, 0, 0, 0, 90, 130, 0])
  })
})

describe('texts', () => {
  it.each([
    [usageText(999, 32_000), '约 999 / 32.0k'],
    [usageText(25_113, 25_113), '约 25.1k / 25.1k'],
    [usageHint(1200, 32_000, 0), '上下文约 1.2k / 32.0k'],
    [usageHint(1200, 32_000, 3), '上下文约 1.2k / 32.0k，已省略最早的 3 条'],
    [reasoningHead(true, false, undefined), '正在思考'],
    [reasoningHead(false, true, 400), '已思考 1 秒'],
    [reasoningHead(false, true, 2600), '已思考 3 秒'],
    [reasoningHead(true, true, undefined), '思考过程'],
    [answerTime(340), '340ms'],
    [answerTime(1234), '1.2s'],
    [callDoneText(800), '完成'],
    [callDoneText(4_400), '完成 · 4s'],
    [callDoneText(65_000), '完成 · 1m5s'],
  ])('%j', (got, want) => {
    expect(got).toBe(want)
  })

  it('a long error shows 120 characters and "…" until opened', () => {
    const long = 'x'.repeat(300)
    expect(cutError(long, false)).toEqual({ text: `${'x'.repeat(120)}…`, cut: true })
    expect(cutError(long, true)).toEqual({ text: long, cut: true })
    expect(cutError('short', false)).toEqual({ text: 'short', cut: false })
  })

  it('list sections by pinning and local midnight, newest first, filtered by the search', () => {
    const now = new Date(2026, 5, 10, 15, 0)
    const at = (d: number, h = 12) => new Date(2026, 5, d, h).getTime()
    const item = (id: string, updatedAt: number, pinned = false, title = id) => ({ id, title, model: '', pinned, createdAt: 0, updatedAt, messageCount: 0 })
    const items = [item('old', at(1)), item('week', at(4, 1)), item('today2', at(10, 9)), item('pin', at(1), true), item('today1', at(10, 1)), item('edge', at(3, 23))]
    expect(listSections(items, '', now).map((s) => [s.title, s.items.map((i) => i.id)])).toEqual([
      ['置顶', ['pin']],
      ['今天', ['today2', 'today1']],
      ['7 天内', ['week']],
      ['更早', ['edge', 'old']],
    ])
    expect(listSections(items, ' TODAY ', now).map((s) => s.items.map((i) => i.id))).toEqual([['today2', 'today1']])
    expect(listSections(items, 'none', now)).toEqual([])
  })

  it.each([
    ['/猫', '猫'],
    ['/', ''],
    ['/a\nb', null],
    [`/${'x'.repeat(40)}`, null],
    ['hi /x', null],
  ])('slash query of %j', (text, query) => {
    expect(slashQuery(text)).toBe(query)
  })
})

describe('attachment rules', () => {
  const MB = 1024 * 1024
  it.each([
    [{ name: 'a.png', type: 'image/png', size: 10 }, 0, null],
    [{ name: 'a.png', type: 'image/png', size: 10 }, 4, '一次最多 4 张图'],
    [{ name: 'clip.mp4', type: 'video/mp4', size: 10 }, 0, '对话不接收视频'],
    [{ name: 'big.jpg', type: 'image/jpeg', size: 21 * MB }, 0, '「big.jpg」超过 20MB'],
    [{ name: 'notes.md', type: '', size: 10 }, 0, null],
    [{ name: 'doc.pdf', type: 'application/pdf', size: 10 }, 0, '不支持「doc.pdf」'],
  ])('%j with %i images', (file, images, reason) => {
    expect(refusal(file, images)).toBe(reason)
  })

  it('two pasted "image.png" get different stored names that keep the name', () => {
    const a = storedImageName('image.png', 1)
    const b = storedImageName('image.png', 1)
    expect(a).not.toBe(b)
    expect(a.endsWith('-image.png')).toBe(true)
    expect(storedImageName('a/b:c.png', 1).endsWith('-a_b_c.png')).toBe(true)
  })
})
