// The front end's address rule, the hint under the address field and the address suggestions.

/** Common consumer mail domains offered as completions, in this order. */
export const SUGGESTION_DOMAINS = [
  'qq.com',
  '163.com',
  '126.com',
  'foxmail.com',
  'sina.com',
  'sohu.com',
  'yeah.net',
  '139.com',
  'gmail.com',
  'outlook.com',
] as const

export const EMAIL_FORMAT_ERROR = '邮箱格式不对'

const SPACE = /\s/u
const NAME_PART = /^[A-Za-z0-9](?:[A-Za-z0-9._+-]*[A-Za-z0-9])?$/

/** Stricter than the back end's rule; applied before every code request. */
export function isEmailAddress(text: string): boolean {
  const s = text.trim().toLowerCase()
  const at = s.indexOf('@')
  if (at <= 0 || at === s.length - 1) return false
  if (SPACE.test(s) || s.includes('..')) return false
  if (s.indexOf('@', at + 1) !== -1) return false
  if (!s.slice(at + 1).includes('.')) return false
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/u.test(s)
}

/** "邮箱格式不对" once the text is clearly meant as an address and fails the rule, else "". */
export function emailHint(text: string): string {
  const s = text.trim()
  if (!s) return ''
  if (!s.includes('@') && !SPACE.test(s)) return ''
  return isEmailAddress(s) ? '' : EMAIL_FORMAT_ERROR
}

function isNamePart(s: string): boolean {
  return NAME_PART.test(s)
}

/** Full addresses to offer for what was typed. */
export function emailSuggestions(text: string): string[] {
  const s = text.trim().toLowerCase()
  if (!s || SPACE.test(s)) return []
  const at = s.indexOf('@')
  if (at === -1) return isNamePart(s) ? SUGGESTION_DOMAINS.map((d) => `${s}@${d}`) : []
  if (s.indexOf('@', at + 1) !== -1) return []
  const name = s.slice(0, at)
  const typed = s.slice(at + 1)
  if (!isNamePart(name)) return []
  return SUGGESTION_DOMAINS.filter((d) => d.startsWith(typed))
    .map((d) => `${name}@${d}`)
    .filter((full) => full !== s)
}
