#!/usr/bin/env node
// Every style that is not scoped applies to the whole window, whichever page imported it: a rule
// written for one page can silently restyle the same class on another. This check keeps each such
// sheet inside its page. A sheet names the root classes it owns in a comment,
//
//   /* roots: .chat-page .chat-overlay */
//
// (the page's root element, and the root of each of its dialogs or menus that is teleported to the
// body), and every selector in it must start at one of those roots. The shared widgets' sheets
// (the global base sheet and the sheets under src/widgets/) style what every page shares and are
// the only ones exempt; scoped and module styles of components cannot leak and are skipped.
//
//   node scripts/check-styles.mjs      (from ui/) prints "file:line: selector: problem" per fault
//                                      and exits 1 when there is any.
import { readFileSync, readdirSync } from 'node:fs'
import { dirname, join, relative, resolve, sep } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import postcss from 'postcss'
import { parse as parseSfc } from 'vue/compiler-sfc'

/** Sheets (paths under ui/, "/" separated; a trailing "/" takes a whole folder) that may style anything. */
export const SHARED_SHEETS = ['src/frame/styles/base.css', 'src/widgets/']

// Selector heads that stand for the document itself: a theme or state class on them only chooses
// when the rest of the selector applies.
const DOCUMENT_HEAD = /^(html|:root|body)(?![\w-])/

/** Whether `file` (relative to ui/) is one of the shared widgets' sheets. */
export function isShared(file) {
  return SHARED_SHEETS.some((s) => (s.endsWith('/') ? file.startsWith(s) : file === s))
}

/** The root classes a sheet declares in its "roots:" comment, or null when it declares none. */
export function declaredRoots(css) {
  const match = /\/\*\s*roots:([^\n*]*)/.exec(css)
  if (!match) return null
  return match[1]
    .trim()
    .split(/\s+/)
    .filter((t) => /^\.[A-Za-z_][\w-]*$/.test(t))
    .map((t) => t.slice(1))
}

/**
 * The compounds of one selector (".a .b > .c:hover" → [".a", ".b", ".c:hover"]), split at its
 * combinators; parentheses, attribute brackets and quotes are kept whole.
 */
export function compounds(selector) {
  const out = []
  let current = ''
  let depth = 0
  let quote = ''
  for (const ch of selector) {
    if (quote) {
      current += ch
      if (ch === quote) quote = ''
      continue
    }
    if (ch === '"' || ch === "'") quote = ch
    else if (ch === '(' || ch === '[') depth++
    else if (ch === ')' || ch === ']') depth--
    if (depth === 0 && (/\s/.test(ch) || ch === '>' || ch === '+' || ch === '~')) {
      if (current) out.push(current)
      current = ''
      continue
    }
    current += ch
  }
  if (current) out.push(current)
  return out
}

/** The classes a compound itself carries (those inside :not(), :is() and the like do not count). */
export function classesOf(compound) {
  let plain = ''
  let depth = 0
  for (const ch of compound) {
    if (ch === '(' || ch === '[') depth++
    else if (ch === ')' || ch === ']') depth--
    else if (depth === 0) plain += ch
  }
  return [...plain.matchAll(/\.([A-Za-z_][\w-]*)/g)].map((m) => m[1])
}

/** The selectors of a list (".a, .b:not(.c, .d)" → [".a", ".b:not(.c, .d)"]), split at its top-level commas. */
export function selectorList(text) {
  const out = []
  let current = ''
  let depth = 0
  for (const ch of text) {
    if (ch === '(' || ch === '[') depth++
    else if (ch === ')' || ch === ']') depth--
    if (depth === 0 && ch === ',') {
      out.push(current.trim())
      current = ''
      continue
    }
    current += ch
  }
  out.push(current.trim())
  return out
}

// A head written ":where(.page, .page-dialog)" (or ":is(…)") puts the rule under the roots; :where
// keeps the rule's specificity as it was, so that rooting a sheet changes no cascade.
const GROUP_HEAD = /^:(where|is)\((.*)\)$/s

/** Whether a selector's first compound (past the document's head) is one of `roots`. */
function startsAtRoot(selector, roots) {
  const parts = compounds(selector.trim())
  let i = 0
  while (i < parts.length - 1 && DOCUMENT_HEAD.test(parts[i])) i++
  const head = parts[i] ?? ''
  const group = GROUP_HEAD.exec(head)
  if (group) return selectorList(group[2]).every((s) => s !== '' && startsAtRoot(s, roots))
  return classesOf(head).some((c) => roots.includes(c))
}

/** Why `selector` may reach outside `roots`, or null when it starts at one of them. */
export function selectorProblem(selector, roots) {
  if (startsAtRoot(selector, roots)) return null
  return `does not start at a root of this sheet (${roots.map((r) => '.' + r).join(' ')})`
}

/**
 * The faults of one sheet that is not scoped: `css` is its text, `file` its name in messages and
 * `firstLine` the line of the file on which the text starts (for a component's <style> block).
 */
export function checkSheet({ file, css, firstLine = 1 }) {
  const problems = []
  const roots = declaredRoots(css)
  const at = (node) => firstLine + (node.source?.start?.line ?? 1) - 1
  if (!roots || roots.length === 0) {
    problems.push({ file, line: firstLine, selector: '', message: 'declares no root classes ("/* roots: .page-root */")' })
    return { roots: [], problems }
  }
  const root = postcss.parse(css, { from: file })
  root.walkRules((rule) => {
    if (rule.parent?.type === 'atrule' && /keyframes$/i.test(rule.parent.name)) return
    for (const selector of rule.selectors) {
      const message = selectorProblem(selector, roots)
      if (message) problems.push({ file, line: at(rule), selector: selector.trim(), message })
    }
  })
  root.walkDecls((decl) => {
    if (decl.important) {
      const selector = decl.parent?.type === 'rule' ? decl.parent.selector : ''
      problems.push({ file, line: at(decl), selector, message: `!important on ${decl.prop}: a page's rules win by their root, not by force` })
    }
  })
  return { roots, problems }
}

function filesUnder(dir, out = []) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name)
    if (entry.isDirectory()) filesUnder(path, out)
    else out.push(path)
  }
  return out
}

/**
 * Every sheet under ui/src that is not scoped: the .css files (unless only a scoped <style src>
 * takes them) and the plain <style> blocks of components.
 */
export function unscopedSheets(uiDir) {
  const rel = (p) => relative(uiDir, p).split(sep).join('/')
  const files = filesUnder(join(uiDir, 'src'))
  const sheets = []
  const scopedOnly = new Map()
  for (const path of files.filter((p) => p.endsWith('.vue'))) {
    const text = readFileSync(path, 'utf8')
    const { descriptor } = parseSfc(text, { filename: path })
    for (const style of descriptor.styles) {
      const scoped = Boolean(style.scoped || style.module)
      if (style.src) {
        const target = rel(resolve(dirname(path), style.src))
        scopedOnly.set(target, (scopedOnly.get(target) ?? true) && scoped)
      } else if (!scoped) {
        sheets.push({ file: rel(path), css: style.content, firstLine: style.loc.start.line })
      }
    }
  }
  for (const path of files.filter((p) => p.endsWith('.css'))) {
    const file = rel(path)
    if (scopedOnly.get(file) === true) continue
    sheets.push({ file, css: readFileSync(path, 'utf8'), firstLine: 1 })
  }
  return sheets.filter((s) => !isShared(s.file))
}

/** Every fault of the sheets under ui/src, roots claimed by two sheets included. */
export function checkStyles(uiDir) {
  const problems = []
  const owner = new Map()
  for (const sheet of unscopedSheets(uiDir)) {
    const result = checkSheet(sheet)
    problems.push(...result.problems)
    for (const r of result.roots) {
      const first = owner.get(r)
      if (first) problems.push({ file: sheet.file, line: sheet.firstLine, selector: '.' + r, message: `root already belongs to ${first}` })
      else owner.set(r, sheet.file)
    }
  }
  return problems
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) {
  const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..')
  const problems = checkStyles(uiDir)
  for (const p of problems) console.error(`${p.file}:${p.line}: ${p.selector ? p.selector + ': ' : ''}${p.message}`)
  if (problems.length) {
    console.error(`check-styles: ${problems.length} rule(s) may style other pages`)
    process.exit(1)
  }
  console.log('check-styles: every page sheet stays in its page')
}
