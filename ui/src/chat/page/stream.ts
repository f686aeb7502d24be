// The chat's Markdown (no image is ever fetched from the web: an answer steered by pasted
// material could leak the chat in an image address) and the progressive display of a streamed
// answer: the settled part's finished blocks rendered once and kept, the live tail merged node by
// node with a fade per newly shown character, and a caret.

import { renderMarkdown, renderMarkdownNow } from '../../widgets/markdown'
import { imagesAsLinks, SettledBlocks } from './blocks'
import { fadeDelay, nextPiece, plainBlock, splitShown } from './display'

/** Markdown of chat answers and reasoning: every image becomes a link opened only by a click. */
export async function chatMarkdown(text: string): Promise<string> {
  return imagesAsLinks(await renderMarkdown(text))
}

/** `chatMarkdown` without waiting, or null when a code block has to wait for the highlighter. */
export function chatMarkdownNow(text: string): string | null {
  const html = renderMarkdownNow(text)
  return html === null ? null : imagesAsLinks(html)
}

function mark(name: string): void {
  try {
    performance.mark(`${name}:end`)
    performance.measure(name, `${name}:start`, `${name}:end`)
  } catch {
    // Measuring is a help, never a reason to fail.
  }
}

function start(name: string): void {
  try {
    performance.mark(`${name}:start`)
  } catch {
    // as above
  }
}

// ---------------------------------------------------------------------------
// Node-by-node merge

const FX = 'chat-fx'
const CARET = 'chat-caret'

type Item = { kind: 'text'; nodes: Node[]; text: string } | { kind: 'el'; node: Element }

function isFx(node: Node): node is HTMLElement {
  return node instanceof HTMLElement && node.classList.contains(FX)
}

/** The children of a displayed node, with a text and its fading characters as one text. */
function items(parent: Node): Item[] {
  const out: Item[] = []
  for (const node of Array.from(parent.childNodes)) {
    if (node instanceof HTMLElement && node.classList.contains(CARET)) continue
    if (node.nodeType === Node.TEXT_NODE || isFx(node)) {
      const last = out.at(-1)
      const text = node.textContent ?? ''
      if (last?.kind === 'text') {
        last.nodes.push(node)
        last.text += text
      } else out.push({ kind: 'text', nodes: [node], text })
      continue
    }
    if (node instanceof Element) out.push({ kind: 'el', node })
  }
  return out
}

function sameShell(a: Element, b: Element): boolean {
  if (a.tagName !== b.tagName || a.attributes.length !== b.attributes.length) return false
  for (const attr of Array.from(b.attributes)) if (a.getAttribute(attr.name) !== attr.value) return false
  return true
}

// Characters that cannot change the Markdown structure of the text before them.
const PLAIN = /^[\p{L}\p{N} ,;?!"'%\u00a0\u3000-\u303f\uff01-\uff0f\uff1a-\uff20，。、；：？！“”‘’（）《》【】…—]+$/u
const PLAIN_IN_CODE = /^[^`]+$/
const BLOCKS = new Set(['P', 'LI', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'TD', 'TH'])

export interface MergeState {
  /** Characters faded in so far (the delay follows their position). */
  count: number
  animate: boolean
}

function fadingText(text: string, state: MergeState): DocumentFragment {
  return fading(text, state)
}

/** The class that gives a fading character its delay ('' for none); the style sheet holds each. */
export function fadeClass(delay: number): string {
  return delay ? `${FX}-d${delay}` : ''
}

// A wrapper per delay, copied for each character: a copy with its classes costs less than a new
// element given a class and an inline delay, and a streamed answer makes one per character.
let fadeShells: Map<number, HTMLElement> | null = null

function fadeShell(delay: number): HTMLElement {
  fadeShells ??= new Map()
  let shell = fadeShells.get(delay)
  if (!shell) {
    shell = document.createElement('span')
    shell.className = delay ? `${FX} ${fadeClass(delay)}` : FX
    fadeShells.set(delay, shell)
  }
  return shell
}

const SPACE = /\s/

/**
 * The text after its last white space. (A search for /\S*$/ tries every position of a paragraph
 * without spaces, as Chinese text is, and the live paragraph is looked at every frame.)
 */
function lastWord(text: string): string {
  let i = text.length
  while (i > 0 && !SPACE.test(text[i - 1]!)) i--
  return text.slice(i)
}

function fading(text: string, state: MergeState): DocumentFragment {
  const fragment = document.createDocumentFragment()
  if (!state.animate) {
    fragment.append(text)
    return fragment
  }
  let plain = ''
  for (const ch of text) {
    if (SPACE.test(ch)) {
      plain += ch
      continue
    }
    if (plain) {
      fragment.append(plain)
      plain = ''
    }
    const span = fadeShell(fadeDelay(state.count++)).cloneNode(false) as HTMLElement
    span.textContent = ch
    fragment.append(span)
  }
  if (plain) fragment.append(plain)
  return fragment
}

/** A new node as displayed: its visible characters fade in (never a copy button's). */
function fresh(node: Node, state: MergeState): Node {
  if (node.nodeType === Node.TEXT_NODE) return fading(node.textContent ?? '', state)
  const copy = node.cloneNode(false)
  if (node instanceof Element && node.classList.contains('chat-code-copy')) {
    copy.textContent = node.textContent
    return copy
  }
  for (const child of Array.from(node.childNodes)) copy.appendChild(fresh(child, state))
  return copy
}

/** Makes `target`'s children show `source`'s: unchanged nodes stay, grown texts only add. */
export function mergeChildren(target: Node, source: Node, state: MergeState): void {
  const have = items(target)
  const want = Array.from(source.childNodes)
  for (let i = 0; i < want.length; i++) {
    const s = want[i]!
    const t = have[i]
    if (s.nodeType === Node.TEXT_NODE) {
      const text = s.textContent ?? ''
      if (t?.kind === 'text') {
        if (t.text === text) continue
        const after = t.nodes.at(-1)!
        if (text.startsWith(t.text)) after.parentNode!.insertBefore(fading(text.slice(t.text.length), state), after.nextSibling)
        else {
          after.parentNode!.insertBefore(document.createTextNode(text), after.nextSibling)
          for (const n of t.nodes) n.parentNode?.removeChild(n)
        }
        continue
      }
      const node = fading(text, t ? { ...state, animate: false } : state)
      if (t) target.replaceChild(node, t.node)
      else target.appendChild(node)
      continue
    }
    if (t?.kind === 'el' && s instanceof Element && sameShell(t.node, s)) {
      mergeChildren(t.node, s, state)
      continue
    }
    // A changed node was visible already; a node past the end is new and fades in.
    const node = fresh(s, t ? { ...state, animate: false } : state)
    if (!t) target.appendChild(node)
    else if (t.kind === 'el') target.replaceChild(node, t.node)
    else {
      t.nodes[0]!.parentNode!.insertBefore(node, t.nodes[0]!)
      for (const n of t.nodes) n.parentNode?.removeChild(n)
    }
  }
  for (const t of have.slice(want.length)) {
    if (t.kind === 'el') t.node.remove()
    else for (const n of t.nodes) n.parentNode?.removeChild(n)
  }
}

export function mergeHtml(target: HTMLElement, html: string, state: MergeState): void {
  const template = document.createElement('template')
  template.innerHTML = html
  mergeChildren(target, template.content, state)
}

// ---------------------------------------------------------------------------
// The progressive view of one answer

export interface StreamViewOptions {
  /** The live part's render; a string when it was ready without waiting. */
  render?: (text: string) => string | Promise<string>
  frame?: (callback: () => void) => number
  cancelFrame?: (id: number) => void
}

/** How many display items (elements, and runs of text) a piece of HTML makes. */
function itemCount(html: string): number {
  const template = document.createElement('template')
  template.innerHTML = html
  return items(template.content).length
}

/**
 * Grows an answer inside `root` as its text streams. The settled part's finished blocks are
 * rendered once and kept, each in a box of its own that no later frame touches; the settled
 * part's open block is merged again when the settled part grows; the live tail is rendered and
 * merged each frame. The work per frame follows what was added, not the length of the answer,
 * and the final render keeps the finished blocks.
 */
export class StreamView {
  shown = ''
  private text = ''
  private streaming = true
  private settledAt = 0
  private blocks = new SettledBlocks()
  /** One box per kept block, in order, and the box of the open block after them. */
  private keptBoxes: HTMLElement[] = []
  private openBox: HTMLElement
  private readonly settledBox: HTMLElement
  private readonly liveBox: HTMLElement
  private readonly caret: HTMLElement
  private readonly state: MergeState = { count: 0, animate: true }
  private frameId: number | null = null
  private chain: Promise<void> = Promise.resolve()
  private liveBusy = false
  /** Settled renders asked for and not yet merged. */
  private settling = 0
  /** The live text as last drawn, and whether it was drawn as an open code block. */
  private liveRendered: { text: string; fence: boolean } | null = null
  private liveAgain = false
  /** The final render was asked for: everything is settled. */
  private finished = false
  private disposed = false
  private readonly render: (text: string) => string | Promise<string>
  private readonly frame: (callback: () => void) => number
  private readonly cancelFrame: (id: number) => void
  /** Faded characters whose animation ended, unwrapped together on the next frame. */
  private ended: HTMLElement[] = []
  private unwrapFrame: number | null = null
  private readonly onEnd = (event: Event) => {
    const target = event.target
    if (!(target instanceof HTMLElement) || !target.classList.contains(FX)) return
    // A frame ends a dozen fades at once: unwrapping each as it ends would rebuild its
    // paragraph's text once per character.
    this.ended.push(target)
    if (this.unwrapFrame === null && !this.disposed) this.unwrapFrame = this.frame(() => this.unwrapEnded())
  }

  constructor(
    readonly root: HTMLElement,
    options: StreamViewOptions = {},
  ) {
    this.render = options.render ?? ((text) => chatMarkdownNow(text) ?? chatMarkdown(text))
    this.frame = options.frame ?? ((cb) => requestAnimationFrame(cb))
    this.cancelFrame = options.cancelFrame ?? ((id) => cancelAnimationFrame(id))
    this.settledBox = document.createElement('div')
    this.settledBox.className = 'chat-settled'
    this.openBox = this.blockBox()
    this.settledBox.appendChild(this.openBox)
    this.liveBox = document.createElement('div')
    this.liveBox.className = 'chat-live'
    this.caret = document.createElement('span')
    this.caret.className = CARET
    root.replaceChildren(this.settledBox, this.liveBox)
    root.addEventListener('animationend', this.onEnd)
  }

  /** Puts the characters whose fade ended back as plain text, joined with the texts beside them. */
  private unwrapEnded(): void {
    this.unwrapFrame = null
    start('fade:unwrap')
    // Each character joins the texts beside it: the paragraph's other children are not walked, as
    // normalizing it would (it holds every character still fading).
    for (const span of this.ended) {
      if (!span.parentNode) continue
      const text = span.textContent ?? ''
      const before = span.previousSibling
      const after = span.nextSibling
      if (before instanceof Text) {
        before.appendData(text)
        span.remove()
        if (after instanceof Text) {
          before.appendData(after.data)
          after.remove()
        }
      } else if (after instanceof Text) {
        after.insertData(0, text)
        span.remove()
      } else span.replaceWith(document.createTextNode(text))
    }
    this.ended = []
    mark('fade:unwrap')
  }

  private blockBox(): HTMLElement {
    const box = document.createElement('div')
    box.className = 'chat-block'
    return box
  }

  /** The text so far and whether it still streams. */
  update(text: string, streaming: boolean): void {
    this.text = text
    const wasStreaming = this.streaming
    this.streaming = streaming
    if (!this.text.startsWith(this.shown) || (this.finished && (streaming || text !== this.shown))) {
      // Replaced text is shown whole, without animation.
      this.reset()
      this.shown = this.text
      this.draw(false)
      return
    }
    if (this.finished) return
    if (!streaming && wasStreaming && this.shown.length >= this.text.length) {
      this.draw(true)
      return
    }
    this.loop()
  }

  private reset(): void {
    this.liveRendered = null
    this.settledAt = 0
    this.finished = false
    this.blocks = new SettledBlocks()
    this.keptBoxes = []
    this.openBox = this.blockBox()
    this.settledBox.replaceChildren(this.openBox)
    this.liveBox.replaceChildren()
  }

  private loop(): void {
    if (this.frameId !== null || this.disposed || this.finished) return
    if (this.shown.length >= this.text.length) {
      if (!this.streaming) this.draw(true)
      return
    }
    this.frameId = this.frame(() => {
      this.frameId = null
      if (this.disposed) return
      this.shown += nextPiece(this.text.slice(this.shown.length))
      this.draw(true)
      this.loop()
    })
  }

  private draw(animate: boolean): void {
    if (!this.streaming && this.shown.length >= this.text.length) {
      this.finish(animate)
      return
    }
    // The settled boundary lies outside any code block, so only the text after it is looked at.
    const split = splitShown(this.shown.slice(this.settledAt))
    if (split.settled > 0) {
      this.settledAt += split.settled
      this.settleTo(this.shown.slice(0, this.settledAt), animate, false)
    }
    this.drawLive(animate)
  }

  /** The whole text is shown and the stream has ended: its final render. */
  private finish(animate: boolean): void {
    this.finished = true
    this.settledAt = this.shown.length
    this.settleTo(this.shown, animate, true)
    this.chain = this.chain.then(() => this.placeCaret(true))
  }

  /**
   * The settled part grew to `settled`: what was live a moment ago moves over as it stands, and
   * the open block and the blocks finished since are rendered and merged over it.
   */
  private settleTo(settled: string, animate: boolean, final: boolean): void {
    this.liveRendered = null
    while (this.liveBox.firstChild) this.openBox.appendChild(this.liveBox.firstChild)
    this.settling++
    this.chain = this.chain.then(async () => {
      try {
        await this.settleStep(settled, animate, final)
      } finally {
        this.settling--
      }
    })
  }

  private async settleStep(settled: string, animate: boolean, final: boolean): Promise<void> {
    start('chat:settled')
    const step = await this.blocks.advance(settled, final)
    mark('chat:settled')
    if (this.disposed) return
    start('chat:merge')
    const added = step.added.map((b) => b.html)
    mergeHtml(this.openBox, added.join('') + step.open, { ...this.state, animate })
    // The finished blocks leave the open block's box for boxes of their own.
    for (const html of added) {
      const box = this.blockBox()
      for (const item of items(this.openBox).slice(0, itemCount(html))) {
        if (item.kind === 'el') box.appendChild(item.node)
        else for (const node of item.nodes) box.appendChild(node)
      }
      this.settledBox.insertBefore(box, this.openBox)
      this.keptBoxes.push(box)
    }
    for (const i of step.changed) mergeHtml(this.keptBoxes[i]!, this.blocks.kept[i]!.html, { count: 0, animate: false })
    mark('chat:merge')
  }

  /**
   * Plain letters added to the end of a paragraph (or to an open code block) change no
   * structure: they are appended as they are, and the next real render merges over them.
   */
  private appendPlain(text: string, fence: boolean, animate: boolean): boolean {
    const before = this.liveRendered
    if (before === null || !text.startsWith(before.text) || before.fence !== fence) return false
    let added = text.slice(before.text.length)
    if (added === '' || !(fence ? PLAIN_IN_CODE : PLAIN).test(added)) return false
    if (!fence) {
      // A word with a dot, colon, slash or at sign may turn into a link as it grows, and a
      // paragraph that begins "[label]:" into a reference definition: those render again.
      if (/[.:@/]/.test(lastWord(text)) || /(^|\n) {0,3}\[[^\]]*\]:/.test(text)) return false
      // A paragraph's trailing spaces are not shown; they are drawn with the letter after them.
      added = added.replace(/\s+$/, '')
      if (added === '') return true
    }
    let node: Node | null = this.liveBox
    while (node instanceof Element && !node.classList.contains(FX)) {
      let last: Node | null = node.lastChild
      // Skip the caret, and the line breaks a render leaves between blocks.
      while (
        (last instanceof HTMLElement && last.classList.contains(CARET)) ||
        (node === this.liveBox && last?.nodeType === Node.TEXT_NODE && last.textContent!.trim() === '')
      ) {
        last = last!.previousSibling
      }
      if (!last) return false
      node = last
    }
    const parent = node?.parentElement
    if (!parent || (fence ? parent.tagName !== 'PRE' : !BLOCKS.has(parent.tagName))) return false
    this.state.animate = animate
    start('chat:merge')
    parent.insertBefore(fadingText(added, this.state), node!.nextSibling)
    mark('chat:merge')
    this.liveRendered = { text: before.text + added, fence }
    this.placeCaret(false)
    return true
  }

  private drawLive(animate: boolean): void {
    if (this.liveBusy) {
      this.liveAgain = true
      return
    }
    const from = this.settledAt
    const text = this.shown.slice(from)
    const fence = /(^|\n)```/.test(text)
    if (this.appendPlain(text, fence, animate)) return
    start('chat:live')
    const rendered = fence ? plainBlock(text) : this.render(text)
    mark('chat:live')
    // Ready, with no settled render waiting to go first: merged in this turn, without waiting.
    if (typeof rendered === 'string' && this.settling === 0 && !this.disposed) {
      this.mergeLive(rendered, text, fence, animate)
      return
    }
    this.liveBusy = true
    void (async () => {
      try {
        const html = await rendered
        await this.chain
        // Settled meanwhile: this live text is no longer the live part.
        if (this.disposed || this.finished) return
        if (this.settledAt !== from) {
          this.liveAgain = true
          return
        }
        this.mergeLive(html, text, fence, animate)
      } finally {
        this.liveBusy = false
        if (this.liveAgain) {
          this.liveAgain = false
          if (!this.finished) this.drawLive(animate)
        }
      }
    })()
  }

  private mergeLive(html: string, text: string, fence: boolean, animate: boolean): void {
    this.state.animate = animate
    start('chat:merge')
    mergeHtml(this.liveBox, html, this.state)
    mark('chat:merge')
    this.liveRendered = { text, fence }
    this.placeCaret(false)
  }

  private placeCaret(ending: boolean): void {
    if (ending) {
      this.caret.remove()
      return
    }
    const lastOf = (el: Element): Element | null => {
      const last = el.lastElementChild
      return last === this.caret ? last.previousElementSibling : last
    }
    // The last block shown: looked for from the end, so the cost does not grow with the answer.
    let found = lastOf(this.liveBox) ?? lastOf(this.openBox)
    for (let i = this.keptBoxes.length - 1; !found && i >= 0; i--) found = lastOf(this.keptBoxes[i]!)
    let host: Element = found ?? this.liveBox
    for (let last = lastOf(host); last && !last.classList.contains(FX) && !['PRE', 'BUTTON'].includes(last.tagName); last = lastOf(host)) {
      host = last
    }
    if (host.tagName === 'DIV' && host.classList.contains('chat-code')) host = host.querySelector('code') ?? host
    // Moved only when its place changed: each move restarts its blink and restyles it.
    if (this.caret.parentNode !== host || host.lastChild !== this.caret) host.appendChild(this.caret)
  }

  /** Resolves when every render asked for so far has been drawn (frames not yet run are not waited for). */
  async settle(): Promise<void> {
    for (;;) {
      await this.chain
      if (!this.liveBusy) return
      await new Promise((r) => setTimeout(r, 5))
    }
  }

  dispose(): void {
    this.disposed = true
    if (this.frameId !== null) this.cancelFrame(this.frameId)
    if (this.unwrapFrame !== null) this.cancelFrame(this.unwrapFrame)
    this.root.removeEventListener('animationend', this.onEnd)
  }
}
