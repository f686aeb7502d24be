// Cleaning a text model's answer down to the prompt it was asked for: no
// reasoning, no chatter, no Markdown, no wrapping quotes, one paragraph (or one
// line per prompt in multi-line mode).

export interface CleanOptions {
  /** Multi-line mode: every line is a prompt of its own and stays a line. */
  lines?: boolean
}

const REASONING_BLOCK = /<(think|thinking|reasoning)>[\s\S]*?<\/\1>/gi
const REASONING_OPEN = /<(?:think|thinking|reasoning)>[\s\S]*$/i
const REASONING_ORPHAN_CLOSE = /^[\s\S]*?<\/(?:think|thinking|reasoning)>/i

function removeReasoning(text: string): string {
  return text.replace(REASONING_BLOCK, '').replace(REASONING_OPEN, '').replace(REASONING_ORPHAN_CLOSE, '')
}

const WHOLE_FENCE = /^```[\w+#.-]*\n([\s\S]*)\n```$/

function removeFences(text: string): string {
  const whole = WHOLE_FENCE.exec(text.trim())
  if (whole) return whole[1]!
  return text
    .split('\n')
    .filter((line) => !/^\s*```/.test(line))
    .join('\n')
}

function removeDraftMarkers(text: string): string {
  return text
    .split('\n')
    .filter((line) => line.trim() !== '<<<' && line.trim() !== '>>>')
    .map((line) => line.replace(/^(\s*)用户的描述：/, '$1').replace(/^(\s*)下面是提示词草稿.*$/, ''))
    .join('\n')
}

const RULE_LINE = /^\s*(?:[-*_=]\s*){3,}$/
const TABLE_SEPARATOR = /^[\s|:-]*\|[\s|:-]*$/

function stripLineMarks(line: string): string {
  if (RULE_LINE.test(line) || TABLE_SEPARATOR.test(line)) return ''
  const trimmed = line.trim()
  if (trimmed.length >= 2 && trimmed.startsWith('|') && trimmed.endsWith('|')) {
    return trimmed
      .slice(1, -1)
      .split('|')
      .map((cell) => cell.trim())
      .filter((cell) => cell !== '')
      .join('，')
  }
  return (
    line
      .replace(/^\s*#{1,6}\s+/, '')
      .replace(/^\s*> ?/, '')
      .replace(/^\s*[-*+•·]\s+/, '')
      // "1." but not the "2.5" of a prompt that starts with a decimal number.
      .replace(/^\s*(?:\d+(?:\.(?!\d)|[、)])|[(（]\d+[)）])\s*/, '')
  )
}

function stripInlineMarks(line: string): string {
  return line
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\[([^\]]+)\]\([^)]*\)/g, '$1')
    .replace(/\*\*(.+?)\*\*/g, '$1')
    .replace(/__(.+?)__/g, '$1')
    .replace(/~~(.+?)~~/g, '$1')
    .replace(/`([^`]+)`/g, '$1')
    .replace(/\*(?=\S)([^*]*?\S)\*/g, '$1')
}

function removeMarkdown(text: string): string {
  return text
    .split('\n')
    .map((line) => stripInlineMarks(stripLineMarks(line)))
    .join('\n')
}

const LEAD_IN = /(?:发给[^。\n]*?|修图指令|提示词)\s*[:：]/
const LEAD_IN_TAILS = ['上传图片后', '我可以帮', '如需', '如果你', '如果您']

function cutBeforeFirst(text: string, markers: readonly string[]): string {
  let end = text.length
  for (const marker of markers) {
    const at = text.indexOf(marker)
    if (at >= 0 && at < end) end = at
  }
  return text.slice(0, end)
}

function takeLeadIn(text: string): string {
  const match = LEAD_IN.exec(text)
  if (!match) return text
  const rest = cutBeforeFirst(text.slice(match.index + match[0].length).trim(), LEAD_IN_TAILS).trim()
  return [...rest].length > 20 ? rest : text
}

const CHATTER_STARTS = [
  '我目前没有',
  '我没有收到',
  '我无法',
  '因此无法',
  '请上传',
  '请提供',
  '请确认',
  '消息里只有',
  '你可以',
  '你也可以',
  '上传图片后',
  '上传后',
  '我可以帮',
  '如果你',
  '如果您',
  '如需',
]

function dropChatterSentences(text: string): string {
  return text
    .split(/(?<=[。！？\n])/)
    .filter((piece) => !CHATTER_STARTS.some((start) => piece.trim().startsWith(start)))
    .join('')
}

const OPENING_LINE =
  /^(?:好的|好|当然|没问题|可以|以下是|下面是|这是|为你|为您|优化后|完善后|帮写后|修改后)[^\n]{0,40}[:：]$/
const BARE_LABEL = /^(?:提示词：?|prompt:?)$/i
const LEADING_LABEL = /^(?:提示词\s*[:：]|prompt\s*:)[^\S\n]*/i
const CLOSING_STARTS = ['注：', '注:', '说明：', '备注：', '提示：', '希望', '如需', '如果需要', '如果你', '如果您', '上传图片后', '我可以帮']

function dropOpeningsAndClosings(input: string): string {
  let text = input.trimStart()
  for (;;) {
    const newline = text.indexOf('\n')
    const first = (newline < 0 ? text : text.slice(0, newline)).trim()
    if (first === '' || !(OPENING_LINE.test(first) || BARE_LABEL.test(first))) break
    text = (newline < 0 ? '' : text.slice(newline + 1)).trimStart()
  }
  const label = LEADING_LABEL.exec(text)
  if (label && text.slice(label[0].length).trim() !== '') text = text.slice(label[0].length)

  const paragraphs = text.split(/\n[^\S\n]*\n/)
  if (paragraphs.length > 1) {
    const last = paragraphs.at(-1)!.trim()
    if (CLOSING_STARTS.some((start) => last.startsWith(start))) text = paragraphs.slice(0, -1).join('\n\n')
  }
  return text
}

const QUOTE_PAIRS: [string, string][] = [
  ['"', '"'],
  ['“', '”'],
  ["'", "'"],
  ['‘', '’'],
  ['「', '」'],
  ['『', '』'],
]

function unwrapQuotes(text: string): string {
  const trimmed = text.trim()
  for (const [open, close] of QUOTE_PAIRS) {
    if (trimmed.length < open.length + close.length) continue
    if (!trimmed.startsWith(open) || !trimmed.endsWith(close)) continue
    const inside = trimmed.slice(open.length, trimmed.length - close.length)
    if (!inside.includes(open)) return inside
  }
  return text
}

const ASCII_MARKS = ',.;!?:'
const FULL_WIDTH_MARKS = '，。；、！？：'

function isCjk(char: string): boolean {
  const code = char.codePointAt(0) ?? 0
  return (
    (code >= 0x3040 && code <= 0x30ff) || // kana
    (code >= 0x3400 && code <= 0x9fff) || // CJK ideographs
    (code >= 0xac00 && code <= 0xd7af) // Hangul syllables
  )
}

function joinLines(lines: string[]): string {
  let text = ''
  for (const line of lines) {
    if (text === '') {
      text = line
      continue
    }
    const last = [...text].at(-1)!
    if (ASCII_MARKS.includes(last)) text += ` ${line}`
    else if (FULL_WIDTH_MARKS.includes(last)) text += line
    else if (isCjk(last)) text += `，${line}`
    else text += `, ${line}`
  }
  return text
}

/** The model's answer reduced to the prompt text. */
export function cleanAssistText(answer: string, options: CleanOptions = {}): string {
  let text = answer.replace(/\r\n/g, '\n')
  text = removeReasoning(text)
  text = removeFences(text)
  text = removeDraftMarkers(text)
  text = removeMarkdown(text)
  text = takeLeadIn(text)
  text = dropChatterSentences(text)
  text = dropOpeningsAndClosings(text)
  text = unwrapQuotes(text)

  const lines = text
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '')
  const joined = options.lines ? lines.join('\n') : joinLines(lines)
  return joined.replace(/[^\S\n]{2,}/g, ' ')
}
