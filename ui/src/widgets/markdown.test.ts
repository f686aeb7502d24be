import { afterEach, describe, expect, it, vi } from 'vitest'
import DOMPurify from 'dompurify'
import { bindMarkdownLinks, closeOpenFence, renderMarkdown, sanitizeHtml } from './markdown'
import { fakeCommands, type FakeCommands } from '../frame/testing'

function dom(html: string): HTMLElement {
  const root = document.createElement('div')
  root.innerHTML = html
  document.body.appendChild(root)
  return root
}

let fake: FakeCommands | null = null
afterEach(() => {
  fake?.restore()
  fake = null
  document.body.innerHTML = ''
})

describe('renderMarkdown safety', () => {
  it('shows raw HTML as text', async () => {
    const root = dom(await renderMarkdown('hello <script>alert(1)</script> <img src=x onerror=alert(1)>'))
    expect(root.querySelector('script, img')).toBeNull()
    expect(root.textContent).toContain('<script>alert(1)</script>')
  })

  it.each([
    '[click](javascript:alert(1))',
    '[click](JAVASCRIPT:alert(1))',
    '[click](vbscript:msgbox)',
    '[click](data:text/html;base64,PHNjcmlwdD4=)',
  ])('gives no live link for %s', async (text) => {
    const root = dom(await renderMarkdown(text))
    for (const a of root.querySelectorAll('a')) {
      expect(a.getAttribute('href') ?? '').toMatch(/^(https?:|mailto:)/)
    }
  })

  // The sanitiser configured once must leave the HTML as DOMPurify given the options with the call does.
  it.each([
    ['script and handlers', '<p onclick="x()">a<script>alert(1)</script><img src=x onerror=alert(1)></p>'],
    ['script links', '<a href="javascript:alert(1)">a</a><a href="https://example.cn/?a=1&amp;b=2" title="t">b</a>'],
    ['frames, forms and styles', '<iframe src="https://x.cn"></iframe><form action="/x"><input name=a></form><style>p{}</style><p style="color:red">c</p>'],
    ['svg and math', '<svg onload=alert(1)><circle r=1 /></svg><math><mi xlink:href="javascript:1">m</mi></math>'],
    ['mutation through noscript', '<noscript><p title="</noscript><img src=x onerror=alert(1)>"></noscript>'],
    ['mutation through math', '<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>'],
    ['a code block as rendered', '<div class="chat-code"><button type="button" class="chat-code-copy" data-code="a &lt; b" onclick="x()">复制</button><pre class="shiki" style="--shiki-dark:#fff" tabindex="0"><code><span class="line">a</span></code></pre></div>'],
    ['stray end tags and text', '\n  lead</div></p>text &amp; more<!-- note -->'],
    ['empty', ''],
  ])('sanitises %s as DOMPurify does', (_name, html) => {
    expect(sanitizeHtml(html)).toBe(DOMPurify.sanitize(html, { ADD_TAGS: ['button'], ADD_ATTR: ['class', 'data-code', 'type'] }))
  })

  it('makes non-http links inert and opens web links in the browser', async () => {
    fake = fakeCommands({ open_external_url: () => null })
    const root = dom(await renderMarkdown('[mail](mailto:a@b.cn) [ftp](ftp://x.cn/f) [web](https://example.com/a?b=1) http://bare.example.com'))
    const links = [...root.querySelectorAll('a')]
    expect(links.map((a) => a.textContent)).toEqual(['mail', 'ftp', 'web', 'http://bare.example.com'])
    bindMarkdownLinks(root)
    for (const link of links) {
      const event = new MouseEvent('click', { bubbles: true, cancelable: true })
      link.dispatchEvent(event)
      expect(event.defaultPrevented).toBe(true)
    }
    await vi.waitFor(() => expect(fake!.callsOf('open_external_url')).toHaveLength(2))
    expect(fake.callsOf('open_external_url')).toEqual([
      { url: 'https://example.com/a?b=1' },
      { url: 'http://bare.example.com' },
    ])
  })
})

describe('code blocks', () => {
  it('closes an unclosed fence into a block with a copy button', async () => {
    expect(closeOpenFence('a\n```js\nx')).toBe('a\n```js\nx\n```')
    expect(closeOpenFence('```js\nx\n```')).toBe('```js\nx\n```')
    const root = dom(await renderMarkdown('回答：\n```python\nprint("a<b & c")'))
    const block = root.querySelector('.chat-code')
    expect(block).not.toBeNull()
    const copy = block!.querySelector('button.chat-code-copy')
    expect(copy?.textContent).toBe('复制')
    expect(copy?.getAttribute('type')).toBe('button')
    expect(copy?.getAttribute('data-code')).toBe('print("a<b & c")')
    expect(block!.querySelector('pre.shiki')?.textContent).toContain('print("a<b & c")')
    // Highlighted: coloured spans with the dark colours alongside.
    expect(block!.querySelector('pre.shiki span[style*="--shiki-dark"]')).not.toBeNull()
  })

  it('falls back to plain text for an unknown language and loads others on first use', async () => {
    const root = dom(await renderMarkdown('```no-such-lang\nplain <b>\n```\n\n```go\nfunc main() {}\n```\n\n```\nnone\n```'))
    const blocks = [...root.querySelectorAll('.chat-code')]
    expect(blocks).toHaveLength(3)
    expect(blocks[0]!.querySelector('b')).toBeNull()
    expect(blocks[0]!.textContent).toContain('plain <b>')
    expect(blocks[1]!.querySelector('span[style*="color"]')).not.toBeNull()
    expect(blocks[2]!.textContent).toContain('none')
  })

  it('renders several texts at once with one highlighter', async () => {
    const results = await Promise.all(['```ts\nconst a = 1\n```', '```rust\nfn main() {}\n```', 'plain'].map(renderMarkdown))
    expect(results[0]).toContain('chat-code')
    expect(results[1]).toContain('chat-code')
    expect(results[2]).toBe('<p>plain</p>\n')
  })

  it('copies the raw code and reports the outcome', async () => {
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error('denied'))
    vi.stubGlobal('navigator', { clipboard: { writeText } })
    const root = dom(await renderMarkdown('```js\nif (a < b && c) {}\n```'))
    const outcomes: boolean[] = []
    const unbind = bindMarkdownLinks(root, (ok) => outcomes.push(ok))
    const button = root.querySelector<HTMLButtonElement>('.chat-code-copy')!
    button.click()
    button.click()
    await vi.waitFor(() => expect(outcomes).toEqual([true, false]))
    expect(writeText).toHaveBeenCalledWith('if (a < b && c) {}')
    unbind()
    button.click()
    expect(writeText).toHaveBeenCalledTimes(2)
  })
})
