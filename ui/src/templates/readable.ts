// Whether a pack can be shown and run: a pack from outside (a market download) or a stored one
// that was changed by hand must not break the templates page. The checks follow what the list,
// the detail and the runs read of a pack, member by member.

import { normalizeNodesAndEdges } from '../canvas/documents'
import { emptyAnswers } from './detail'
import { modelRequirements, packRunnable } from './runs'
import { searchTemplatePacks } from './store'
import {
  MAX_INPUT_HINT,
  MAX_INPUT_LABEL,
  MAX_PACK_NAME,
  MAX_PACK_SUMMARY,
  cutText,
  type TemplatePack,
} from './types'

/** pack.json of a market pack, counted in UTF-16 units of its JSON text: at most 1 MiB. */
export const MAX_PACK_JSON = 1024 * 1024
export const BAD_PACK_TEXT = '压缩包无效'

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}
const isString = (v: unknown): v is string => typeof v === 'string'
const optional = (v: unknown, check: (v: unknown) => boolean): boolean => v === undefined || check(v)
const arrayOf = (v: unknown, check: (v: unknown) => boolean): boolean => Array.isArray(v) && v.every(check)
const isNumber = (v: unknown): boolean => typeof v === 'number' && Number.isFinite(v)

function bindProblem(bind: unknown): boolean {
  if (!isObject(bind)) return true
  if (bind.target === 'node') return !isString(bind.nodeId)
  if (bind.target === 'row-cell') return !isString(bind.rowId) || !isNumber(bind.cellIndex)
  if (bind.target === 'studio') return bind.field !== 'prompt' && bind.field !== 'refs'
  return true
}

function inputReadable(input: unknown): boolean {
  if (!isObject(input)) return false
  if (!isString(input.id) || !isString(input.label)) return false
  if (input.type !== 'text' && input.type !== 'image') return false
  if (!optional(input.list, (v) => typeof v === 'boolean') || !optional(input.required, (v) => typeof v === 'boolean')) return false
  if (!optional(input.hint, isString) || !optional(input.example, isString)) return false
  if (!optional(input.options, (v) => arrayOf(v, isString))) return false
  return !bindProblem(input.bind)
}

// A graph is readable when the canvas's own repair would keep every node and edge as it stands.
function graphReadable(doc: unknown): boolean {
  if (!isObject(doc) || !Array.isArray(doc.nodes) || !Array.isArray(doc.edges)) return false
  if (!doc.nodes.every((n) => isObject(n) && isObject(n.config) && optional(n.title, isString))) return false
  const kept = normalizeNodesAndEdges(doc.nodes, doc.edges)
  return kept.nodes.length === doc.nodes.length && kept.edges.length === doc.edges.length
}

function cellReadable(cell: unknown): boolean {
  if (!isObject(cell)) return false
  return (
    isNumber(cell.cellIndex) &&
    ['moduleKey', 'moduleName', 'moduleType', 'vendor', 'model'].every((k) => isString(cell[k])) &&
    arrayOf(cell.inputSources, isNumber) &&
    optional(cell.inputData, (v) => arrayOf(v, isString)) &&
    optional(cell.mediaFiles, (v) => arrayOf(v, isObject))
  )
}

function rowReadable(row: unknown): boolean {
  return isObject(row) && isString(row.id) && optional(row.name, isString) && arrayOf(row.cells, cellReadable)
}

function draftReadable(draft: unknown): boolean {
  if (!isObject(draft)) return false
  return (
    ['vendor', 'model', 'prompt', 'mode', 'styleId', 'aspectRatio'].every((k) => optional(draft[k], isString)) &&
    optional(draft.refs, (v) => arrayOf(v, (r) => isString(r) || isObject(r)))
  )
}

function workflowReadable(kind: unknown, workflow: unknown): boolean {
  if (!isObject(workflow) || workflow.kind !== kind) return false
  if (kind === 'canvas') return graphReadable(workflow.doc)
  if (kind === 'grid') return rowReadable(workflow.row)
  return draftReadable(workflow.draft)
}

/**
 * What keeps a pack from being shown or run, or nothing when it is readable: the members the
 * page reads must have their types, and what the list and the detail derive from it must work.
 */
export function packProblem(value: unknown): string | undefined {
  if (!isObject(value)) return 'not an object'
  if (!isString(value.id) || !isString(value.name)) return 'id or name'
  if (value.kind !== 'canvas' && value.kind !== 'grid' && value.kind !== 'studio') return 'kind'
  if (!workflowReadable(value.kind, value.workflow)) return 'workflow'
  if (!optional(value.summary, isString)) return 'summary'
  if (!arrayOf(value.inputs, inputReadable)) return 'inputs'
  if (!optional(value.assets, (v) => arrayOf(v, (a) => isObject(a) && isString(a.path)))) return 'assets'
  if (!optional(value.cover, isString)) return 'cover'
  if (!optional(value.createdAt, isNumber) || !optional(value.updatedAt, isNumber)) return 'times'
  if (!optional(value.origin, isObject)) return 'origin'
  if (!optional(value.embeddedRows, (v) => arrayOf(v, rowReadable))) return 'embeddedRows'
  for (const key of ['embeddedStyles', 'embeddedTemplates'])
    if (!optional(value[key], (v) => arrayOf(v, isObject))) return key
  if (!optional(value.engine, (e) => isObject(e) && optional(e.minApp, isString) && optional(e.nodeTypes, (t) => arrayOf(t, isString))))
    return 'engine'
  if (!optional(value.flags, isObject)) return 'flags'
  if (!optional(value.submission, isObject)) return 'submission'
  try {
    const pack = value as unknown as TemplatePack
    packRunnable(pack)
    modelRequirements(pack)
    emptyAnswers(pack.inputs)
    searchTemplatePacks([pack], 'x')
  } catch (error) {
    return error instanceof Error ? error.message : String(error)
  }
  return undefined
}

/** The stored packs the page can show, and the names of those it skips. */
export function splitReadable(items: readonly TemplatePack[]): { shown: TemplatePack[]; skipped: string[] } {
  const shown: TemplatePack[] = []
  const skipped: string[] = []
  for (const pack of items) {
    if (packProblem(pack) === undefined) shown.push(pack)
    else skipped.push(cutText(typeof pack.name === 'string' && pack.name.trim() ? pack.name.trim() : pack.id, MAX_PACK_NAME))
  }
  return { shown, skipped }
}

/** The notice for skipped packs, or nothing when none was skipped. */
export function skippedNotice(names: readonly string[]): string | undefined {
  if (names.length === 0) return undefined
  return `有 ${names.length} 个模板读不出来，已跳过：${names.map((n) => `「${n}」`).join('、')}`
}

function cutMember(target: Record<string, unknown>, key: string, max: number): void {
  if (isString(target[key])) target[key] = cutText(target[key].trim(), max)
}

/**
 * Checks a downloaded pack.json before anything is installed: its size, and that the pack it
 * describes is readable. Names, summaries, labels and hints that are too long are cut, as the
 * pack's own editors cut them. Throws "压缩包无效" for a pack that cannot be installed.
 */
export function checkDownloadedPack(pack: unknown): Record<string, unknown> {
  if (!isObject(pack)) throw new Error(BAD_PACK_TEXT)
  let text: string
  try {
    text = JSON.stringify(pack)
  } catch {
    throw new Error(BAD_PACK_TEXT)
  }
  if (text.length > MAX_PACK_JSON) throw new Error(BAD_PACK_TEXT)
  const copy = JSON.parse(text) as Record<string, unknown>
  cutMember(copy, 'summary', MAX_PACK_SUMMARY)
  if (Array.isArray(copy.inputs)) {
    for (const input of copy.inputs) {
      if (!isObject(input)) continue
      cutMember(input, 'label', MAX_INPUT_LABEL)
      cutMember(input, 'hint', MAX_INPUT_HINT)
    }
  }
  // The install gives the pack its own id and a name of its own; they are checked as such.
  // Its origin and times are set by the install too.
  const candidate = { ...copy, id: 'tpk-check', name: isString(copy.name) ? copy.name : '', origin: {}, createdAt: 0, updatedAt: 0 }
  if (copy.name !== undefined && !isString(copy.name)) throw new Error(BAD_PACK_TEXT)
  if (packProblem(candidate) !== undefined) throw new Error(BAD_PACK_TEXT)
  return copy
}
