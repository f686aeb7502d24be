import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { FADE_DELAYS, fadeDelay } from './display'
import { chatMarkdown, fadeClass, mergeHtml, StreamView, type MergeState } from './stream'

function box(): HTMLElement {
  const el = document.createElement('div')
  document.body.appendChild(el)
  return el
}

describe('merging a render into the display', () => {
  it('a grown text keeps its node and adds only the new characters, faded', () => {
    const el = box()
    const state: MergeState = { count: 0, animate: false }
    mergeHtml(el, '<p>Hello</p>', state)
    const first = el.querySelector('p')!.firstChild!
    state.animate = true
    mergeHtml(el, '<p>Hello wor</p><p>next</p>', state)
    const p = el.querySelector('p')!
    expect(p.firstChild).toBe(first)
    expect(first.textContent).toBe('Hello')
    expect([...p.querySelectorAll('.chat-fx')].map((s) => s.textContent).join('')).toBe('wor')
    expect(el.textContent).toBe('Hello wornext')
    // A faded character's wrapper goes when its animation ends; the text stays whole.
    mergeHtml(el, '<p>Hello world</p><p>next</p>', state)
    expect(el.querySelector('p')!.textContent).toBe('Hello world')
    mergeHtml(el, '<p>Other</p>', state)
    expect(el.innerHTML).toBe('<p>Other</p>')
  })

  it('gives each faded character the delay of its position through a class the style sheet defines', () => {
    const el = box()
    mergeHtml(el, '<p>一二三四五六七八九十 甲乙丙丁戊己</p>', { count: 0, animate: true })
    const spans = [...el.querySelectorAll<HTMLElement>('.chat-fx')]
    expect(spans).toHaveLength(16)
    const delayOf = (span: HTMLElement) => Number(/(?:^| )chat-fx-d(\d+)(?: |$)/.exec(span.className)?.[1] ?? 0)
    expect(spans.map(delayOf)).toEqual(spans.map((_, i) => fadeDelay(i)))
    expect(spans.every((s) => s.getAttribute('style') === null)).toBe(true)
    const css = readFileSync('src/chat/page/chat.css', 'utf8')
    for (const delay of new Set(FADE_DELAYS)) if (delay) expect(css).toContain(`.${fadeClass(delay)} { animation-delay: ${delay}ms; }`)
  })

  it('never animates a code block\'s copy button', () => {
    const el = box()
    mergeHtml(el, '<div class="chat-code"><button class="chat-code-copy">复制</button><pre><code>x = 1</code></pre></div>', { count: 0, animate: true })
    expect(el.querySelector('.chat-code-copy')!.innerHTML).toBe('复制')
    expect(el.querySelectorAll('code .chat-fx').length).toBe(3)
  })
})

describe('chat Markdown', () => {
  it('shows an image with a web address as a link and loads nothing', async () => {
    const html = await chatMarkdown('看图 ![秘密](https://evil.example/leak.png?q=chat) 和 <img src="https://evil.example/x.png">')
    const el = box()
    el.innerHTML = html
    expect(el.querySelector('img')).toBeNull()
    expect(el.querySelector('a')!.getAttribute('href')).toBe('https://evil.example/leak.png?q=chat')
    expect(el.querySelector('a')!.textContent).toBe('秘密')
  })
})

/** A view whose animation frames run when the test says. */
function view() {
  const frames: (() => void)[] = []
  const root = box()
  const v = new StreamView(root, { frame: (cb) => frames.push(cb), cancelFrame: () => {} })
  const run = async () => {
    while (frames.length) frames.shift()!()
    await v.settle()
  }
  return { v, root, run }
}

describe('the progressive view', () => {
  it('shows an open code fence as escaped plain text; the settled part ends before it', async () => {
    const { v, root, run } = view()
    v.update('intro\n\n```js\nconst a = "<b>x</b>"\n<script>alert(1)</script>', true)
    await run()
    expect(root.querySelector('.chat-settled')!.textContent).toContain('intro')
    const pre = root.querySelector('.chat-live pre.chat-live-pre')!
    expect(pre.textContent).toContain('<script>alert(1)</script>')
    expect(root.querySelector('script, b')).toBeNull()
    expect(root.querySelector('.chat-caret')).not.toBeNull()
  })

  it('a live part with markup stays text, and the final render removes the caret', async () => {
    const { v, root, run } = view()
    const text = 'first block\n\n<script>alert(1)</script> **bold**'
    v.update(text, true)
    await run()
    expect(v.shown).toBe(text)
    expect(root.querySelector('script')).toBeNull()
    expect(root.querySelector('.chat-live strong')!.textContent).toBe('bold')
    expect(root.querySelector('.chat-caret')).not.toBeNull()
    v.update(text, false)
    await run()
    expect(root.querySelector('.chat-caret')).toBeNull()
    expect(root.textContent).toContain('<script>alert(1)</script> bold')
  })

  it('plain letters added to a paragraph are appended without a render; markup renders again', async () => {
    const frames: (() => void)[] = []
    const root = box()
    const rendered: string[] = []
    const v = new StreamView(root, {
      frame: (cb) => frames.push(cb),
      cancelFrame: () => {},
      render: async (t) => {
        rendered.push(t)
        return chatMarkdown(t)
      },
    })
    const run = async () => {
      while (frames.length) frames.shift()!()
      await v.settle()
    }
    v.update('第一段', true)
    await run()
    const renders = rendered.length
    v.update('第一段继续写下去 plain words', true)
    await run()
    expect(rendered.length).toBe(renders)
    expect(root.querySelector('.chat-live p')!.textContent).toBe('第一段继续写下去 plain words')
    v.update('第一段继续写下去 plain words **粗**', true)
    await run()
    expect(rendered.length).toBeGreaterThan(renders)
    expect(root.querySelector('.chat-live strong')!.textContent).toBe('粗')
    v.update('第一段继续写下去 plain words **粗**', false)
    await run()
    // The final render keeps the paragraph as a finished block.
    expect(root.querySelector('p')!.innerHTML.replace(/<[^>]+>/g, '')).toBe('第一段继续写下去 plain words 粗')
    expect(root.querySelectorAll('p')).toHaveLength(1)
  })

  it('replaced text is shown whole at once', async () => {
    const { v, root, run } = view()
    v.update('abc '.repeat(30), true)
    await run()
    v.update('全新的文本', true)
    await run()
    expect(v.shown).toBe('全新的文本')
    expect(root.textContent!.trim()).toBe('全新的文本')
  })

  // Fades end out of order (their delays differ) and over several frames.
  const ORDERS: [string, (spans: HTMLElement[]) => HTMLElement[][]][] = [
    ['in order, one frame', (spans) => [spans]],
    ['reversed, one frame', (spans) => [[...spans].reverse()]],
    ['every third first, then the rest a frame later', (spans) => [spans.filter((_, i) => i % 3 === 0), spans.filter((_, i) => i % 3 !== 0)]],
  ]
  it.each(ORDERS)('the fades that end in a frame are unwrapped on the next (%s): text whole, one caret at the end', async (_, order) => {
    const { v, root, run } = view()
    v.update('一二三四五六七八九十 and more words here', true)
    await run()
    const p = root.querySelector('.chat-live p')!
    const spans = [...root.querySelectorAll<HTMLElement>('.chat-fx')]
    expect(spans.length).toBeGreaterThan(10)
    const batches = order(spans)
    for (const batch of batches.slice(0, -1)) {
      for (const span of batch) span.dispatchEvent(new Event('animationend', { bubbles: true }))
      await run()
      expect(p.textContent).toBe('一二三四五六七八九十 and more words here')
    }
    for (const span of batches.at(-1)!) span.dispatchEvent(new Event('animationend', { bubbles: true }))
    // Nothing changes inside the event: the unwrap waits for the frame.
    expect(root.querySelectorAll('.chat-fx')).toHaveLength(batches.at(-1)!.length)
    await run()
    expect(root.querySelectorAll('.chat-fx')).toHaveLength(0)
    expect(p.textContent).toBe('一二三四五六七八九十 and more words here')
    // The paragraph holds one text and the caret after it.
    expect([...p.childNodes].map((n) => (n.nodeType === Node.TEXT_NODE ? 'text' : (n as Element).className))).toEqual(['text', 'chat-caret'])
    expect(root.querySelectorAll('.chat-caret')).toHaveLength(1)
    v.update('一二三四五六七八九十 and more words here, then 更多', true)
    await run()
    expect(root.querySelectorAll('.chat-caret')).toHaveLength(1)
    expect(root.querySelector('.chat-live p')!.lastChild).toBe(root.querySelector('.chat-caret'))
  })
})
