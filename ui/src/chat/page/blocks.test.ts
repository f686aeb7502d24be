import { describe, expect, it } from 'vitest'
import { SettledBlocks } from './blocks'
import { nextPiece, splitShown } from './display'
import { chatMarkdown, StreamView } from './stream'

// Answers whose blocks a split at blank lines would get wrong: lists whose items are apart,
// code with blank lines inside, links whose reference is defined further down.
const ANSWERS: Record<string, string> = {
  'a loose list split by blank lines': '要点如下：\n\n- 第一条\n\n- 第二条，带 **粗体**\n\n- 第三条\n\n然后是结尾的一段。\n\n',
  'an ordered list split by blank lines and continued after a paragraph':
    '1. 先拍平铺图\n\n2. 再拍细节图\n\n   细节要清楚\n\n3. 最后拍上身图\n\n中间一段。\n\n4. 这一项另起一个列表\n\n',
  'code fences with blank lines inside': '代码：\n\n```python\ndef a():\n\n    return 1\n\n\n# end\n```\n\n说明文字。\n\n```\nplain\n\nstill code\n```\n\n完。',
  'reference links defined later in the answer':
    '参见 [文档][doc] 和 [站点]。\n\n中间一段 [doc] 再提一次。\n\n- 列表里的 [站点]\n\n[doc]: https://example.com/doc\n\n后面又定义了一个。\n\n[站点]: https://example.cn/ "站点标题"\n\n结尾。',
  'bare web addresses that become links as they grow': '看这里 example.com 和 www.example.cn/path 还有 a@b.cn 以及 https://x.example.com/a?b=1 结束\n\n好。',
  'headings, quotes, a table and a rule': '## 标题\n\n> 引用一行\n> 第二行\n\n| 列 | 值 |\n| --- | --- |\n| a | 1 |\n\n---\n\n最后一段文字，有 `代码` 和 https://example.com 链接。',
}

/** The settled part of a shown prefix, as the display splits it. */
function settledOf(shown: string): string {
  let at = 0
  for (;;) {
    const split = splitShown(shown.slice(at))
    if (split.settled === 0) return shown.slice(0, at)
    at += split.settled
  }
}

describe('kept blocks of the settled part', () => {
  it.each(Object.entries(ANSWERS))('%s: kept blocks and the open block render as the whole settled text, at every step and at the end', async (_, text) => {
    const blocks = new SettledBlocks()
    let kept = ''
    let last = ''
    let checks = 0
    for (let i = 1; i <= text.length; i++) {
      const settled = settledOf(text.slice(0, i))
      if (settled === last) continue
      last = settled
      const step = await blocks.advance(settled)
      kept = blocks.kept.map((b) => b.html).join('')
      expect(kept + step.open, `settled: ${JSON.stringify(settled)}`).toBe(await chatMarkdown(settled))
      checks++
    }
    expect(checks).toBeGreaterThan(0)
    const end = await blocks.advance(text, true)
    expect(end.open).toBe('')
    expect(blocks.kept.map((b) => b.html).join('')).toBe(await chatMarkdown(text))
  })

  // The settled part can grow past several blank lines in one step (a large piece, a replaced text):
  // the block left open by the step before may then have grown, or a reference it uses may have
  // been defined, by the time it is finished.
  it.each([
    ['an open list that grew', ['- 第一条\n\n', '- 第一条\n\n- 第二条\n\n结尾一段。\n\n']],
    ['an open paragraph whose reference came', ['见 [文档]。\n\n', '见 [文档]。\n\n[文档]: https://example.com/\n\n结尾。\n\n']],
    ['an open paragraph finished as it stood', ['第一段。\n\n', '第一段。\n\n第二段。\n\n第三段\n\n']],
  ])('%s, finished a step later with more behind it, renders as the whole settled text', async (_, steps) => {
    const blocks = new SettledBlocks()
    for (const settled of steps) {
      const step = await blocks.advance(settled)
      expect(blocks.kept.map((b) => b.html).join('') + step.open, `settled: ${JSON.stringify(settled)}`).toBe(await chatMarkdown(settled))
    }
  })

  it('renders a finished block once; a reference defined later renders again only the blocks that use one', async () => {
    const blocks = new SettledBlocks()
    await blocks.advance('第一段 [doc]。\n\n第二段没有链接。\n\n第三段\n\n')
    const [first, second] = blocks.kept
    expect(first!.html).not.toContain('<a')
    const step = await blocks.advance('第一段 [doc]。\n\n第二段没有链接。\n\n第三段\n\n[doc]: https://example.com/\n\n尾巴\n\n')
    expect(step.changed).toEqual([0])
    expect(blocks.kept[0]!.html).toContain('<a href="https://example.com/">doc</a>')
    expect(blocks.kept[1]).toBe(second)
  })
})

/** A view whose frames run one at a time when the test says. */
function stepper() {
  const frames: (() => void)[] = []
  const root = document.createElement('div')
  document.body.appendChild(root)
  const v = new StreamView(root, { frame: (cb) => frames.push(cb), cancelFrame: () => {} })
  return { v, root, frames }
}

/** The display's HTML without fades, caret and block boxes: what a render of the text gives. */
function plainHtml(el: Element): string {
  const copy = el.cloneNode(true) as Element
  copy.querySelectorAll('.chat-caret').forEach((c) => c.remove())
  copy.querySelectorAll('.chat-fx').forEach((f) => f.replaceWith(f.textContent ?? ''))
  copy.querySelectorAll('.chat-block').forEach((b) => b.replaceWith(...b.childNodes))
  copy.normalize()
  return copy.innerHTML
}

function normalized(html: string): string {
  const el = document.createElement('div')
  el.innerHTML = html
  el.normalize()
  return el.innerHTML
}

describe('the progressive view with kept blocks', () => {
  it.each(Object.entries(ANSWERS))('%s: at every frame the settled part shows its render; the end shows the whole render', async (_, text) => {
    const { v, root, frames } = stepper()
    v.update(text, true)
    while (frames.length) {
      frames.shift()!()
      await v.settle()
      const settled = settledOf(v.shown)
      expect(plainHtml(root.querySelector('.chat-settled')!)).toBe(normalized(await chatMarkdown(settled)))
      const live = v.shown.slice(settled.length)
      if (!/(^|\n)```/.test(live)) expect(plainHtml(root.querySelector('.chat-live')!), `live: ${JSON.stringify(live)}`).toBe(normalized(await chatMarkdown(live)))
    }
    expect(v.shown).toBe(text)
    v.update(text, false)
    await v.settle()
    expect(root.querySelector('.chat-caret')).toBeNull()
    expect(plainHtml(root.querySelector('.chat-settled')!) + plainHtml(root.querySelector('.chat-live')!)).toBe(normalized(await chatMarkdown(text)))
  })

  it('adds the piece sizes of the reveal each frame and catches up with a stream that has ended', async () => {
    const { v, root, frames } = stepper()
    const text = '这是一个很长的回答。'.repeat(40) + ' words that come in English, and more words to reveal.'
    v.update(text.slice(0, 120), true)
    v.update(text, false)
    const sizes: number[] = []
    while (frames.length) {
      const before = v.shown
      frames.shift()!()
      expect(v.shown.length - before.length).toBe(nextPiece(text.slice(before.length)).length)
      sizes.push(v.shown.length - before.length)
    }
    await v.settle()
    expect(v.shown).toBe(text)
    expect(sizes[0]).toBe(12)
    expect(sizes.at(-1)).toBe(1)
    expect(root.querySelector('.chat-caret')).toBeNull()
    expect(plainHtml(root.querySelector('.chat-settled')!) + plainHtml(root.querySelector('.chat-live')!)).toBe(normalized(await chatMarkdown(text)))
  })
})
