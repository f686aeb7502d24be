import MarkdownIt from 'markdown-it'
import DOMPurify from 'dompurify'
import type { HighlighterCore } from 'shiki/core'
import { openExternalUrl } from './links'

// Markdown of chat replies and notes: raw HTML off, bare links recognised, every line break kept;
// fenced code highlighted (light and dark colours at once) with a copy button; the result
// sanitised. Links never navigate the page: web links open in the system browser.

const md = new MarkdownIt({ html: false, linkify: true, breaks: true })
type Token = ReturnType<typeof md.parse>[number]

/** Languages loaded with the highlighter; any other is loaded the first time a block needs it. */
export const PRELOADED_LANGUAGES = ['javascript', 'typescript', 'python', 'json', 'html', 'css', 'bash', 'markdown', 'rust', 'vue']

interface FenceMeta {
  highlighted?: string
}

let highlighterPromise: Promise<HighlighterCore> | null = null
/** The highlighter once it has started: with it, blocks in loaded languages highlight without waiting. */
let highlighterReady: HighlighterCore | null = null
/** Languages the highlighter does not know, found on a first use: their blocks stay plain. */
const unknownLanguages = new Set<string>()

function getHighlighter(): Promise<HighlighterCore> {
  if (!highlighterPromise) {
    const creating = (async () => {
      const [{ createHighlighterCore }, { createJavaScriptRegexEngine }, { bundledLanguages }] = await Promise.all([
        import('shiki/core'),
        import('shiki/engine/javascript'),
        import('shiki/langs'),
      ])
      return createHighlighterCore({
        themes: [import('shiki/dist/themes/github-light.mjs'), import('shiki/dist/themes/github-dark.mjs')],
        langs: PRELOADED_LANGUAGES.map((lang) => bundledLanguages[lang as keyof typeof bundledLanguages]()),
        engine: createJavaScriptRegexEngine({ forgiving: true }),
      })
    })()
    highlighterPromise = creating
    creating.then((h) => (highlighterReady = h)).catch(() => {})
    // A failed start may be retried by a later render.
    creating.catch(() => {
      if (highlighterPromise === creating) highlighterPromise = null
    })
  }
  return highlighterPromise
}

const PLAIN = new Set(['text', 'plain', 'plaintext', 'txt'])

/** The language a block is highlighted with when no loading is needed, else null. */
function languageNow(highlighter: HighlighterCore, lang: string): string | null {
  const name = lang.toLowerCase()
  if (PLAIN.has(name) || unknownLanguages.has(name)) return 'text'
  return highlighter.getLoadedLanguages().includes(name) ? name : null
}

/** The language a block is highlighted with: loaded on first use, "text" when unknown or failing. */
async function resolveLanguage(highlighter: HighlighterCore, lang: string): Promise<string> {
  const name = lang.toLowerCase()
  const now = languageNow(highlighter, name)
  if (now !== null) return now
  try {
    const { bundledLanguages } = await import('shiki/langs')
    const load = (bundledLanguages as Record<string, (() => Promise<unknown>) | undefined>)[name]
    if (!load) {
      unknownLanguages.add(name)
      return 'text'
    }
    await highlighter.loadLanguage(load() as Parameters<HighlighterCore['loadLanguage']>[0])
    return highlighter.getLoadedLanguages().includes(name) ? name : 'text'
  } catch {
    return 'text'
  }
}

function escapeAttribute(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;')
}

md.renderer.rules.fence = (tokens, idx) => {
  const token = tokens[idx]!
  const code = fenceCode(token)
  const meta = (token.meta ?? {}) as FenceMeta
  const body = meta.highlighted ?? `<pre class="shiki"><code>${md.utils.escapeHtml(code)}</code></pre>`
  return `<div class="chat-code"><button type="button" class="chat-code-copy" data-code="${escapeAttribute(code)}">复制</button>${body}</div>`
}

/** A block's code without the line break that ends every fence's content. */
function fenceCode(token: Token): string {
  return token.content.replace(/\n$/, '')
}

function fenceLanguage(info: string): string {
  return info.trim().split(/\s+/)[0] || 'text'
}

function highlightFence(highlighter: HighlighterCore, fence: Token, lang: string): void {
  try {
    const highlighted = highlighter.codeToHtml(fenceCode(fence), {
      lang,
      themes: { light: 'github-light', dark: 'github-dark' },
      defaultColor: 'light',
      // The engine stops colouring a line once it has taken this long. Its default (half a second)
      // is reached on a busy machine by ordinary lines, which then come out half coloured and
      // differently from one render to the next; pathological lines are bounded by their length.
      tokenizeTimeLimit: 3000,
      tokenizeMaxLineLength: 5000,
    })
    fence.meta = { ...(fence.meta ?? {}), highlighted } satisfies FenceMeta
  } catch {
    // Leave this block plain.
  }
}

/**
 * Highlights the code blocks without waiting when the highlighter has started and knows their
 * languages; false (nothing done) when one of them has to wait for loading.
 */
function highlightFencesNow(tokens: Token[]): boolean {
  const fences = tokens.filter((t) => t.type === 'fence')
  if (!fences.length) return true
  const highlighter = highlighterReady
  if (!highlighter) return false
  const langs = fences.map((f) => languageNow(highlighter, fenceLanguage(f.info)))
  if (langs.includes(null)) return false
  fences.forEach((fence, i) => highlightFence(highlighter, fence, langs[i]!))
  return true
}

async function highlightFences(tokens: Token[]): Promise<void> {
  if (highlightFencesNow(tokens)) return
  const fences = tokens.filter((t) => t.type === 'fence')
  let highlighter: HighlighterCore
  try {
    highlighter = await getHighlighter()
  } catch {
    return // code stays plain, still with its copy button
  }
  for (const fence of fences) highlightFence(highlighter, fence, await resolveLanguage(highlighter, fenceLanguage(fence.info)))
}

/** Closes the last code block of a text that holds an odd number of fences (a reply still streaming). */
export function closeOpenFence(text: string): string {
  const fences = text.match(/```/g)?.length ?? 0
  return fences % 2 === 1 ? `${text}\n\`\`\`` : text
}

export async function renderMarkdown(text: string): Promise<string> {
  const env: MarkdownEnv = {}
  return renderTokens(md.parse(closeOpenFence(text ?? ''), env), env)
}

/**
 * `renderMarkdown` without waiting, or null when a code block has to wait for the highlighter or
 * its language. A streamed answer's tail renders every few frames: waiting there would let other
 * work of the frame run in between.
 */
export function renderMarkdownNow(text: string): string | null {
  const env: MarkdownEnv = {}
  return renderTokensNow(md.parse(closeOpenFence(text ?? ''), env), env)
}

/** What a parse gathers across blocks: the link reference definitions. */
export type MarkdownEnv = Parameters<typeof md.parse>[1]

/** One top-level block of a text: its characters [start, end) and its tokens. */
export interface MarkdownBlock {
  start: number
  end: number
  tokens: Token[]
}

/**
 * The text's top-level blocks as the parser finds them, in order; `env` gathers (and supplies)
 * the reference definitions, which belong to no block.
 */
export function parseBlocks(text: string, env: MarkdownEnv): MarkdownBlock[] {
  const tokens = md.parse(text, env)
  const lineStarts = [0]
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) lineStarts.push(i + 1)
  const at = (line: number) => (line < lineStarts.length ? lineStarts[line]! : text.length)
  const blocks: MarkdownBlock[] = []
  for (const token of tokens) {
    if (token.level === 0 && token.nesting !== -1 && token.map) {
      blocks.push({ start: at(token.map[0]), end: at(token.map[1]), tokens: [token] })
    } else blocks.at(-1)?.tokens.push(token)
  }
  return blocks
}

let purify: ReturnType<typeof DOMPurify> | null = null

/**
 * `html` as DOMPurify leaves it, by a sanitiser of its own configured once: given its options with
 * every call, DOMPurify rebuilds its allow-lists each time (half of a call's 0.2 ms in this engine),
 * and a streamed answer renders its tail every frame.
 */
export function sanitizeHtml(html: string): string {
  if (!purify) {
    purify = DOMPurify(window)
    purify.setConfig({ ADD_TAGS: ['button'], ADD_ATTR: ['class', 'data-code', 'type'] })
  }
  return purify.sanitize(html)
}

/** The sanitised HTML of parsed tokens, code highlighted. */
export async function renderTokens(tokens: Token[], env: MarkdownEnv): Promise<string> {
  await highlightFences(tokens)
  return sanitizeHtml(md.renderer.render(tokens, md.options, env))
}

/** `renderTokens` without waiting, or null when a code block has to wait (nothing rendered then). */
export function renderTokensNow(tokens: Token[], env: MarkdownEnv): string | null {
  return highlightFencesNow(tokens) ? sanitizeHtml(md.renderer.render(tokens, md.options, env)) : null
}

function isWebLink(href: string): boolean {
  return href.startsWith('http://') || href.startsWith('https://')
}

/** Link and copy-button behaviour of rendered Markdown; `onCopy` hears whether a copy worked. */
export function handleMarkdownClick(event: Event, onCopy?: (copied: boolean) => void): void {
  const target = event.target
  if (!(target instanceof Element)) return
  const link = target.closest('a')
  if (link) {
    event.preventDefault()
    const href = link.getAttribute('href') ?? ''
    if (isWebLink(href)) openExternalUrl(href).catch(() => {})
    return
  }
  const button = target.closest('.chat-code-copy')
  if (!button) return
  event.preventDefault()
  const code = button.getAttribute('data-code') ?? ''
  const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : undefined
  if (!clipboard?.writeText) {
    onCopy?.(false)
    return
  }
  clipboard.writeText(code).then(
    () => onCopy?.(true),
    () => onCopy?.(false),
  )
}

/** Gives every link and copy button under `root` the behaviour above; answers the undo. */
export function bindMarkdownLinks(root: ParentNode, onCopy?: (copied: boolean) => void): () => void {
  const handler = (event: Event) => handleMarkdownClick(event, onCopy)
  const elements = Array.from(root.querySelectorAll('a, .chat-code-copy'))
  for (const el of elements) el.addEventListener('click', handler)
  return () => {
    for (const el of elements) el.removeEventListener('click', handler)
  }
}
