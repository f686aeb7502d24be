// The settled part of a streamed answer as the Markdown parser's top-level blocks. A block
// followed by another is finished: appending text cannot change it, so its HTML is rendered once
// and kept. Only the last block stays open and is rendered again when the settled part grows.
// Reference definitions may come after the links that use them: when new ones appear, the kept
// blocks that may use them are rendered again. The kept blocks' HTML followed by the open
// block's equals the render of the whole settled text.

import { closeOpenFence, parseBlocks, renderTokens, renderTokensNow, type MarkdownEnv } from '../../widgets/markdown'

/** Chat answers never load an image: every image becomes a link opened only by a click. */
export function imagesAsLinks(html: string): string {
  if (!html.includes('<img')) return html
  const template = document.createElement('template')
  template.innerHTML = html
  for (const img of Array.from(template.content.querySelectorAll('img'))) {
    const src = img.getAttribute('src') ?? ''
    const link = document.createElement('a')
    link.setAttribute('href', src)
    link.textContent = img.getAttribute('alt') || src
    img.replaceWith(link)
  }
  return template.innerHTML
}

/** A block's HTML, without waiting when its code blocks need no loading. */
async function renderBlock(tokens: Parameters<typeof renderTokens>[0], env: MarkdownEnv): Promise<string> {
  return imagesAsLinks(renderTokensNow(tokens, env) ?? (await renderTokens(tokens, env)))
}

export interface KeptBlock {
  source: string
  html: string
}

export interface Advance {
  /** Blocks finished by this step, in order. */
  added: KeptBlock[]
  /** HTML of the block still open ('' when none, and always after the final step). */
  open: string
  /** Indexes of earlier kept blocks whose HTML changed (a reference defined later). */
  changed: number[]
}

export class SettledBlocks {
  readonly kept: KeptBlock[] = []
  private readonly env: MarkdownEnv = {}
  /** Characters of the settled text that lie before the open block. */
  private keptEnd = 0
  private labels = 0
  /** The open block as last rendered, with the count of reference labels it was rendered with. */
  private open: { source: string; html: string; labels: number } | null = null

  /**
   * The settled text is now `text` (it only ever grows). With `final` the text is the whole
   * answer: every block is finished and the render is the answer's final one.
   */
  async advance(text: string, final = false): Promise<Advance> {
    const rest = text.slice(this.keptEnd)
    const blocks = parseBlocks(final ? closeOpenFence(rest) : rest, this.env)
    const done = final ? blocks : blocks.slice(0, -1)
    const last = final ? undefined : blocks.at(-1)
    const labelsNow = Object.keys(this.env.references ?? {}).length
    const added: KeptBlock[] = []
    for (const b of done) {
      const source = rest.slice(b.start, b.end)
      // The block left open by the last step, finished now as it stood: a block's tokens follow
      // from its own lines and the references, so its render stands.
      const before = added.length === 0 && this.open?.source === source && this.open.labels === labelsNow ? this.open.html : null
      added.push({ source, html: before ?? (await renderBlock(b.tokens, this.env)) })
    }
    const openSource = last ? rest.slice(last.start, last.end) : ''
    const open = last ? await renderBlock(last.tokens, this.env) : ''
    this.open = last ? { source: openSource, html: open, labels: labelsNow } : null
    const earlier = this.kept.length
    this.kept.push(...added)
    if (final) this.keptEnd = text.length
    else if (last) this.keptEnd += last.start
    const changed: number[] = []
    if (labelsNow !== this.labels) {
      this.labels = labelsNow
      for (let i = 0; i < earlier; i++) {
        const block = this.kept[i]!
        if (!block.source.includes('[')) continue
        const html = await renderBlock(parseBlocks(block.source, this.env).flatMap((b) => b.tokens), this.env)
        if (html !== block.html) {
          block.html = html
          changed.push(i)
        }
      }
    }
    return { added, open, changed }
  }
}
