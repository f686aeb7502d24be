// Prompt styles: the user's own list in styles.json, merging with the
// catalog's styles, and wrapping a style around a prompt.

import { readDocumentForStore, writeDataJson } from '../catalog/documents'
import { isPlainObject, normalizeStyles } from '../catalog/normalize'
import type { PromptStyle } from '../catalog/types'

export const STYLES_FILE = 'styles.json'
export const MAX_USER_STYLES = 30
export const MAX_STYLE_NAME = 12

/** "user-", the time in base 36, "-", five random base-36 characters. */
export function newUserStyleId(): string {
  return `user-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 7)}`
}

/** The user's styles; a document that cannot be read counts as none (and is put aside first). */
export function loadUserStyles(): Promise<PromptStyle[]> {
  return readDocumentForStore<PromptStyle[]>(
    STYLES_FILE,
    (value) => {
      const items = Array.isArray(value) ? value : isPlainObject(value) && Array.isArray(value.items) ? value.items : undefined
      return items ? normalizeStyles(items).slice(0, MAX_USER_STYLES) : undefined
    },
    () => [],
  )
}

export function saveUserStyles(list: PromptStyle[]): Promise<void> {
  return writeDataJson(STYLES_FILE, { version: 1, items: list.slice(0, MAX_USER_STYLES) })
}

export interface StyleInput {
  name: string
  suffix: string
  prefix?: string
  hint?: string
  exampleUrl?: string
}

function styleRecord(id: string, input: StyleInput): PromptStyle | undefined {
  const name = Array.from(input.name.trim()).slice(0, MAX_STYLE_NAME).join('')
  const suffix = input.suffix.trim()
  if (name === '' || suffix === '') return undefined
  const style: PromptStyle = { id, name, suffix }
  const prefix = input.prefix?.trim() ?? ''
  if (prefix !== '') style.prefix = prefix
  const hint = input.hint?.trim() ?? ''
  if (hint !== '') style.hint = hint
  const example = input.exampleUrl?.trim() ?? ''
  if (example !== '' && !example.toLowerCase().startsWith('data:')) style.exampleUrl = example
  return style
}

/** A new style at the head of the list (the oldest fall off beyond 30); an incomplete one changes nothing. */
export function addUserStyle(list: PromptStyle[], input: StyleInput): PromptStyle[] {
  const style = styleRecord(newUserStyleId(), input)
  if (!style) return list
  return [style, ...list].slice(0, MAX_USER_STYLES)
}

/** Replaces the style with that id in place, or puts it at the head when there is none. */
export function updateUserStyle(list: PromptStyle[], input: StyleInput & { id: string }): PromptStyle[] {
  const style = styleRecord(input.id, input)
  if (!style) return list
  const index = list.findIndex((s) => s.id === input.id)
  if (index < 0) return [style, ...list].slice(0, MAX_USER_STYLES)
  const next = [...list]
  next[index] = style
  return next
}

export function removeUserStyle(list: PromptStyle[], id: string): PromptStyle[] {
  return list.filter((s) => s.id !== id)
}

/** The catalog's styles, each replaced by a user style of the same id, then the user's others. */
export function mergeStyles(catalogStyles: PromptStyle[], userStyles: PromptStyle[]): PromptStyle[] {
  const user = new Map(userStyles.map((s) => [s.id, s]))
  const merged = catalogStyles.map((s) => user.get(s.id) ?? s)
  const catalogIds = new Set(catalogStyles.map((s) => s.id))
  return [...merged, ...userStyles.filter((s) => !catalogIds.has(s.id))]
}

/** The prompt sent to an image model: prefix, prompt and suffix joined with ", ". */
export function composePrompt(prompt: string, style?: Pick<PromptStyle, 'prefix' | 'suffix'> | null): string {
  const text = prompt.trim()
  if (!style) return text
  return [style.prefix?.trim() ?? '', text, style.suffix.trim()].filter((part) => part !== '').join(', ')
}
