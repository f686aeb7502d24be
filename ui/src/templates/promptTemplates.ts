// Saved prompts in prompt-templates.json: at most 50, most recently used first.
// The studio shows them as chips ("常用"); the canvas's template-input node fills
// their {{variables}}.

import { invokeCommand } from '../bridge'
import { fillTemplate, templateVariables, variablePortId } from '../canvas/templateVars'

export { fillTemplate, templateVariables, variablePortId }

export const PROMPT_TEMPLATES_FILE = 'prompt-templates.json'
export const MAX_PROMPT_TEMPLATES = 50
export const MAX_TEMPLATE_NAME = 20

export interface PromptTemplate {
  id: string
  name: string
  prompt: string
  createdAt: number
  usedAt: number
}

export interface PromptTemplatesFile {
  version: 1
  items: PromptTemplate[]
}

function cut(text: string, max: number): string {
  return Array.from(text).slice(0, max).join('')
}

/** "tpl-" + time in base 36 + "-" + five random base-36 characters. */
export function newPromptTemplateId(now: number = Date.now()): string {
  let random = ''
  while (random.length < 5) random += Math.random().toString(36).slice(2)
  return `tpl-${now.toString(36)}-${random.slice(0, 5)}`
}

/** The prompt's first 10 characters with white space folded; "未命名" when empty. */
export function defaultTemplateName(prompt: string): string {
  const folded = prompt.replace(/\s+/g, ' ').trim()
  return folded === '' ? '未命名' : cut(folded, 10)
}

function byUse(a: PromptTemplate, b: PromptTemplate): number {
  return b.usedAt - a.usedAt || b.createdAt - a.createdAt
}

function number(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0
}

function readTemplate(value: unknown): PromptTemplate | undefined {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return undefined
  const v = value as Record<string, unknown>
  const prompt = typeof v.prompt === 'string' ? v.prompt.trim() : ''
  if (!prompt) return undefined
  const name = typeof v.name === 'string' ? v.name.trim() : ''
  return {
    id: typeof v.id === 'string' && v.id ? v.id : typeof v.id === 'number' ? String(v.id) : newPromptTemplateId(),
    name: cut(name || defaultTemplateName(prompt), MAX_TEMPLATE_NAME),
    prompt,
    createdAt: number(v.createdAt),
    usedAt: number(v.usedAt),
  }
}

/** The items of a stored document: the root's `items`, or the root itself when it is a list. */
export function promptTemplatesOf(raw: unknown): PromptTemplate[] {
  const items = Array.isArray(raw)
    ? raw
    : typeof raw === 'object' && raw !== null && Array.isArray((raw as { items?: unknown }).items)
      ? (raw as { items: unknown[] }).items
      : []
  return items.map(readTemplate).filter((t): t is PromptTemplate => !!t).sort(byUse)
}

/** The saved prompts, most recently used first; any failure gives none. */
export async function loadPromptTemplates(): Promise<PromptTemplate[]> {
  try {
    return applyLimit(promptTemplatesOf(await invokeCommand<unknown>('read_data_json', { fileName: PROMPT_TEMPLATES_FILE })))
  } catch {
    return []
  }
}

/** The list held to 50: the least recently used beyond that are left out, the rest keep their order. */
export function applyLimit(list: PromptTemplate[]): PromptTemplate[] {
  if (list.length <= MAX_PROMPT_TEMPLATES) return list
  const drop = new Set(
    [...list]
      .sort((a, b) => a.usedAt - b.usedAt || a.createdAt - b.createdAt)
      .slice(0, list.length - MAX_PROMPT_TEMPLATES)
      .map((t) => t.id),
  )
  return list.filter((t) => !drop.has(t.id))
}

/**
 * Writes the list whole. The stored document is read first: when it exists but
 * cannot be read, nothing is written and the read's error is thrown, so a list
 * that came up empty because of a bad read never replaces the user's prompts.
 */
export async function savePromptTemplates(list: PromptTemplate[]): Promise<void> {
  await invokeCommand('read_data_json', { fileName: PROMPT_TEMPLATES_FILE })
  await invokeCommand('write_data_json', {
    fileName: PROMPT_TEMPLATES_FILE,
    value: { version: 1, items: applyLimit(list) },
  })
}

/** Saves a prompt under a name: an entry with the same prompt is renamed and marked used instead. */
export function upsertPromptTemplate(
  list: PromptTemplate[],
  input: { name: string; prompt: string },
  now: number = Date.now(),
): { updated: boolean; items: PromptTemplate[] } {
  const prompt = input.prompt.trim()
  const name = cut(input.name.trim() || defaultTemplateName(prompt), MAX_TEMPLATE_NAME)
  const index = list.findIndex((t) => t.prompt === prompt)
  if (index >= 0) {
    const items = list.map((t, i) => (i === index ? { ...t, name, usedAt: now } : t))
    return { updated: true, items: items.sort(byUse) }
  }
  const entry: PromptTemplate = { id: newPromptTemplateId(now), name, prompt, createdAt: now, usedAt: now }
  return { updated: false, items: applyLimit([entry, ...list]).sort(byUse) }
}

export function removePromptTemplate(list: PromptTemplate[], id: string): PromptTemplate[] {
  return list.filter((t) => t.id !== id)
}

export function touchPromptTemplate(list: PromptTemplate[], id: string, now: number = Date.now()): PromptTemplate[] {
  return list.map((t) => (t.id === id ? { ...t, usedAt: now } : t)).sort(byUse)
}
