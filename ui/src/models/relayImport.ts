// Importing models from the relay's model list: reading the list, matching it
// with the reference catalog, guessing the rest, grouping for the dialog, and
// appending the chosen ones to the user's models.

import { isPlainObject, isValidModelName, knownLogoId, MAX_USER_MODELS } from '../catalog/normalize'
import { loadModelPrefs, saveModelPrefs } from '../catalog/store'
import type { ModelEntry } from '../catalog/types'
import { requireRelayChannel } from '../relay-client/channel'
import { relayJson } from '../relay-client/relay'
import { isImageModelName, isNonGenerationModel, OTHER_VENDOR, vendorOf, vendorRules } from './vendors'

/** A deep copy of a model entry (plain JSON; also safe for entries held in reactive state). */
function copyEntry(entry: ModelEntry): ModelEntry {
  return JSON.parse(JSON.stringify(entry)) as ModelEntry
}

export interface RelayModel {
  id: string
  ownedBy?: string
}

export interface ImportCandidate {
  /** The id of the entry that would be added (a catalog id where the relay name matched one). */
  id: string
  model: ModelEntry
  /** The entry comes from the reference catalog. */
  matched: boolean
  /** The user already has a model with this id. */
  taken: boolean
}

export interface CandidateGroup {
  vendor: string
  label: string
  icon?: string
  candidates: ImportCandidate[]
}

function listOf(answer: unknown): unknown[] {
  if (Array.isArray(answer)) return answer
  if (isPlainObject(answer)) {
    if (Array.isArray(answer.data)) return answer.data
    if (Array.isArray(answer.models)) return answer.models
  }
  return []
}

function relayModelOf(item: unknown): RelayModel | undefined {
  if (typeof item === 'string') return { id: item.trim() }
  if (!isPlainObject(item)) return undefined
  const raw = typeof item.id === 'string' && item.id.trim() !== '' ? item.id : item.name
  if (typeof raw !== 'string') return undefined
  const id = raw.trim().replace(/^models\//, '')
  const model: RelayModel = { id }
  if (typeof item.owned_by === 'string' && item.owned_by.trim() !== '') model.ownedBy = item.owned_by.trim()
  return model
}

/** The usable entries of a relay's model-list answer, in their order. */
export function parseRelayModels(answer: unknown): RelayModel[] {
  const seen = new Set<string>()
  const models: RelayModel[] = []
  for (const item of listOf(answer)) {
    const model = relayModelOf(item)
    if (!model || model.id === '' || seen.has(model.id)) continue
    if (!isValidModelName(model.id) || isNonGenerationModel(model.id)) continue
    seen.add(model.id)
    models.push(model)
  }
  return models
}

/** Reads the relay's model list ("/models"). */
export async function fetchRelayModels(): Promise<RelayModel[]> {
  await requireRelayChannel()
  return parseRelayModels(await relayJson({ method: 'GET', path: '/models' }))
}

/** A model entry for a relay name the reference catalog does not know. */
export function guessModelEntry(relayModel: RelayModel): ModelEntry {
  const { id } = relayModel
  const { vendor, label } = vendorOf(id)
  const base: Pick<ModelEntry, 'id' | 'vendor' | 'vendorLabel' | 'vendorIcon'> = { id, vendor, vendorLabel: label }
  if (knownLogoId(vendor)) base.vendorIcon = vendor
  const image = isImageModelName(id)
  if (/^gemini-/i.test(id)) {
    return image
      ? { ...base, mode: 'image', providerKind: 'gemini' }
      : { ...base, mode: 'text', providerKind: 'gemini', chat: true, vision: true, contextWindow: 128000 }
  }
  if (image) {
    return { ...base, mode: 'image', providerKind: 'openai-image', sizeKind: 'gpt-pixel', refs: 'optional', maxRefs: 16 }
  }
  return { ...base, mode: 'text', providerKind: 'openai-chat', chat: true, vision: true, contextWindow: 128000 }
}

/**
 * The import dialog's rows: catalog entries where the relay name is a catalog id (or a catalog
 * request name that no catalog id equals), guesses otherwise. Two relay names that land on the
 * same entry give one row.
 */
export function buildCandidates(
  relayModels: readonly RelayModel[],
  reference: readonly ModelEntry[],
  userModels: readonly ModelEntry[],
): ImportCandidate[] {
  const byName = new Map<string, ModelEntry>()
  for (const entry of reference) if (!byName.has(entry.id)) byName.set(entry.id, entry)
  for (const entry of reference) {
    const request = entry.requestModel?.trim()
    if (request && !byName.has(request)) byName.set(request, entry)
  }
  const owned = new Set(userModels.map((m) => m.id))
  const seen = new Set<string>()
  const candidates: ImportCandidate[] = []
  for (const relayModel of relayModels) {
    const known = byName.get(relayModel.id)
    const model = known ? copyEntry(known) : guessModelEntry(relayModel)
    if (seen.has(model.id)) continue
    seen.add(model.id)
    candidates.push({ id: model.id, model, matched: known !== undefined, taken: owned.has(model.id) })
  }
  return candidates
}

/** Candidates worth adding without looking: known to the catalog and not yet added. */
export function recommendedCandidates(candidates: readonly ImportCandidate[]): ImportCandidate[] {
  return candidates.filter((c) => c.matched && !c.taken)
}

/** Compares texts with runs of digits compared as numbers ("gpt-4" before "gpt-10"). */
export function naturalCompare(a: string, b: string): number {
  const runs = /(\d+)|(\D+)/g
  const left = a.match(runs) ?? []
  const right = b.match(runs) ?? []
  for (let i = 0; i < Math.min(left.length, right.length); i++) {
    const x = left[i]!
    const y = right[i]!
    const xDigits = /^\d/.test(x)
    const yDigits = /^\d/.test(y)
    if (xDigits && yDigits) {
      const xs = x.replace(/^0+(?=\d)/, '')
      const ys = y.replace(/^0+(?=\d)/, '')
      if (xs.length !== ys.length) return xs.length - ys.length
      if (xs !== ys) return xs < ys ? -1 : 1
      continue
    }
    if (x !== y) return x < y ? -1 : 1
  }
  return left.length - right.length
}

const RULE_ORDER = new Map(vendorRules.map((rule, i) => [rule.vendor, i]))

function groupRank(vendor: string, firstSeen: number): number {
  if (vendor === OTHER_VENDOR.vendor) return Number.MAX_SAFE_INTEGER
  const rule = RULE_ORDER.get(vendor)
  return rule !== undefined ? rule : vendorRules.length + firstSeen
}

/** The candidates whose id contains the search text, grouped by vendor in display order. */
export function groupCandidates(candidates: readonly ImportCandidate[], search = ''): CandidateGroup[] {
  const needle = search.trim().toLowerCase()
  const groups = new Map<string, CandidateGroup & { seen: number }>()
  for (const candidate of candidates) {
    if (needle !== '' && !candidate.id.toLowerCase().includes(needle)) continue
    const { model } = candidate
    let group = groups.get(model.vendor)
    if (!group) {
      group = { vendor: model.vendor, label: model.vendorLabel || model.vendor, candidates: [], seen: groups.size }
      groups.set(model.vendor, group)
    }
    const icon = model.vendorIcon || model.icon
    if (group.icon === undefined && icon) group.icon = icon
    group.candidates.push(candidate)
  }
  return [...groups.values()]
    .sort((a, b) => groupRank(a.vendor, a.seen) - groupRank(b.vendor, b.seen))
    .map(({ seen: _seen, ...group }) => ({ ...group, candidates: group.candidates.sort((a, b) => naturalCompare(a.id, b.id)) }))
}

/** How many more models fit into the user's list. */
export function remainingCapacity(count: number): number {
  return Math.max(0, MAX_USER_MODELS - count)
}

export interface AppendPlan {
  models: ModelEntry[]
  added: ModelEntry[]
  skipped: number
}

/** The user's list with the new models appended: no repeats, never beyond the limit. */
export function planAppend(current: readonly ModelEntry[], additions: readonly ModelEntry[]): AppendPlan {
  const ids = new Set(current.map((m) => m.id))
  const fresh: ModelEntry[] = []
  for (const model of additions) {
    if (ids.has(model.id)) continue
    ids.add(model.id)
    fresh.push(model)
  }
  const added = fresh.slice(0, remainingCapacity(current.length)).map(copyEntry)
  return { models: [...current, ...added], added, skipped: additions.length - added.length }
}

/** Appends models to the user's list and saves it; answers what was added and how many were skipped. */
export async function appendModels(additions: readonly ModelEntry[]): Promise<{ added: ModelEntry[]; skipped: number }> {
  const prefs = await loadModelPrefs()
  const plan = planAppend(prefs.models, additions)
  if (plan.added.length > 0) await saveModelPrefs({ version: 2, models: plan.models })
  return { added: plan.added, skipped: plan.skipped }
}

/** Saves the user's list without the model of that id. */
export async function removeModel(id: string): Promise<void> {
  const prefs = await loadModelPrefs()
  await saveModelPrefs({ version: 2, models: prefs.models.filter((m) => m.id !== id) })
}
