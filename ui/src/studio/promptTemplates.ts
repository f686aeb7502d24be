// Saved prompts ("常用提示词") in prompt-templates.json: at most 50, most recently used first.

import { invokeCommand, makeId } from '../bridge'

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

function cut(text: string, max: number): string {
  return Array.from(text).slice(0, max).join('')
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
    id: typeof v.id === 'string' && v.id ? v.id : makeId('tpl'),
    name: cut(name || defaultTemplateName(prompt), MAX_TEMPLATE_NAME),
    prompt,
    createdAt: number(v.createdAt),
    usedAt: number(v.usedAt),
  }
}

/** The saved prompts, most recently used first; any failure gives none. */
export async function loadPromptTemplates(): Promise<PromptTemplate[]> {
  try {
    const raw = await invokeCommand<unknown>('read_data_json', { fileName: PROMPT_TEMPLATES_FILE })
    const items = Array.isArray(raw)
      ? raw
      : typeof raw === 'object' && raw !== null && Array.isArray((raw as { items?: unknown }).items)
        ? ((raw as { items: unknown[] }).items)
        : []
    const list = items.map(readTemplate).filter((t): t is PromptTemplate => !!t)
    return list.sort(byUse).slice(0, MAX_PROMPT_TEMPLATES)
  } catch {
    return []
  }
}

/** The list held to 50: the least recently used beyond that are left out, the rest keep their order. */
function holdToLimit(list: PromptTemplate[]): PromptTemplate[] {
  if (list.length <= MAX_PROMPT_TEMPLATES) return list
  const keep = new Set([...list].sort(byUse).slice(0, MAX_PROMPT_TEMPLATES))
  return list.filter((t) => keep.has(t))
}

export async function savePromptTemplates(list: PromptTemplate[]): Promise<void> {
  await invokeCommand('write_data_json', {
    fileName: PROMPT_TEMPLATES_FILE,
    value: { version: 1, items: holdToLimit(list) },
  })
}

/** Saves a prompt under a name: an entry with the same prompt is renamed and marked used instead. */
export function rememberPrompt(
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
  const entry: PromptTemplate = { id: makeId('tpl'), name, prompt, createdAt: now, usedAt: now }
  return { updated: false, items: holdToLimit([entry, ...list]).sort(byUse) }
}

export function removePromptTemplate(list: PromptTemplate[], id: string): PromptTemplate[] {
  return list.filter((t) => t.id !== id)
}

export function touchPromptTemplate(list: PromptTemplate[], id: string, now: number = Date.now()): PromptTemplate[] {
  return list.map((t) => (t.id === id ? { ...t, usedAt: now } : t)).sort(byUse)
}
