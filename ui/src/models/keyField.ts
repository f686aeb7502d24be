// The rules of the key field while the key is hidden: what it shows, and how
// typing changes the real value behind the mask.

export const KEY_VISIBLE_MS = 5000
export const KEY_CLEAR_DELAY_MS = 280

/** A key as a hint: short keys all bullets, longer ones their first 2 and last 4 characters. */
export function maskKey(value: string): string {
  const chars = [...value]
  if (chars.length === 0) return ''
  if (chars.length <= 6) return '•'.repeat(chars.length)
  return chars.slice(0, 2).join('') + '•'.repeat(chars.length - 6) + chars.slice(-4).join('')
}

export function stripBlanks(text: string): string {
  return text.replace(/\s+/g, '')
}

export interface HiddenEdit {
  /** The input event's type ("insertText", "deleteContentBackward" ...). */
  inputType: string
  data: string | null
  /** The whole shown text is selected. */
  wholeSelected: boolean
}

/**
 * The value after one edit made on the mask; undefined when the edit changes nothing (blocked
 * pastes and drops, line breaks, formatting).
 */
export function applyHiddenEdit(value: string, edit: HiddenEdit): string | undefined {
  const fresh = edit.wholeSelected || value === ''
  if (edit.inputType === 'insertFromPaste' || edit.inputType === 'insertFromDrop') return undefined
  if (edit.inputType.startsWith('insert')) {
    if (edit.inputType === 'insertLineBreak' || edit.inputType === 'insertParagraph') return undefined
    const text = stripBlanks(edit.data ?? '')
    if (text === '') return undefined
    return fresh ? text : value + text
  }
  if (edit.inputType.startsWith('delete')) {
    if (fresh) return ''
    const chars = [...value]
    chars.pop()
    return chars.join('')
  }
  return undefined
}
