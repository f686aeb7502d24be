// Whatever the product service publishes as its model catalog, the catalog keeps its shape, or
// is refused with the one documented text.
import fc from 'fast-check'
import { describe, expect, it } from 'vitest'
import { anyJsonText, jsonListIn, jsonNumber, jsonOneOf, jsonRecord, jsonString } from '../test-support/jsonAnswers'
import { CATALOG_INVALID_TEXT, KNOWN_LOGOS, MAX_USER_MODELS, normalizeModelPrefs, parseCatalog } from './normalize'
import { PROVIDER_KINDS, QUALITY_IDS, REFS_VALUES, SIZE_KINDS, type ModelEntry, type PromptStyle } from './types'

const text = fc.oneof(jsonString, anyJsonText)
const texts = fc.oneof(fc.array(text, { maxLength: 3 }).map((xs) => `[${xs.join(',')}]`), anyJsonText)
const logo = jsonOneOf('gpt', ' Wan ', 'https://cdn.example.com/a.png', 'javascript:alert(1)', 'data:image/png;base64,AA')
const modelFields = {
  id: fc.oneof(fc.constantFrom('"m1"', '" m1 "', '"m2"', '""'), text),
  model: text,
  vendor: jsonOneOf('openai', 'custom', ' '),
  mode: jsonOneOf('text', 'image', 'Text'),
  providerKind: jsonOneOf(...PROVIDER_KINDS, 'other'),
  label: text,
  alias: text,
  intro: text,
  icon: logo,
  vendorIcon: logo,
  requestModel: text,
  aspects: texts,
  resolutions: texts,
  qualities: fc.oneof(fc.array(jsonOneOf(...QUALITY_IDS), { maxLength: 3 }).map((xs) => `[${xs.join(',')}]`), anyJsonText),
  defaultQuality: jsonOneOf(...QUALITY_IDS),
  refs: jsonOneOf(...REFS_VALUES),
  maxRefs: fc.oneof(jsonNumber, anyJsonText),
  sizeKind: jsonOneOf(...SIZE_KINDS),
  chat: anyJsonText,
  contextWindow: fc.oneof(jsonNumber, anyJsonText),
}
// Mostly entries that may be usable (the keys a model needs are there), some of anything.
const model = fc.oneof(
  { weight: 3, arbitrary: jsonRecord({ ...modelFields, id: fc.constantFrom('"m1"', '" m1 "', '"m2"'), vendor: fc.constantFrom('"openai"', '"custom"'), mode: fc.constantFrom('"text"', '"image"'), providerKind: fc.constantFrom(...PROVIDER_KINDS.map((k) => JSON.stringify(k))) }, ['id', 'vendor', 'mode', 'providerKind']) },
  { weight: 1, arbitrary: jsonRecord(modelFields) },
)
const style = jsonRecord({
  id: fc.oneof(fc.constantFrom('"s1"', '" s1 "', '"s2"'), text),
  name: text,
  suffix: text,
  hint: text,
  exampleUrl: jsonOneOf('https://cdn.example.com/x.png', 'DATA:image/png;base64,AA'),
})
const catalog = fc.oneof(
  fc
    .tuple(fc.array(model, { maxLength: 6 }), fc.array(style, { maxLength: 4 }), fc.oneof(jsonNumber, anyJsonText), text)
    .map(([ms, ss, version, updatedAt]) => `{"version":${version},"updatedAt":${updatedAt},"models":[${ms.join(',')}],"styles":[${ss.join(',')}]}`),
  fc.array(model, { maxLength: 6 }).map((ms) => `[${ms.join(',')}]`),
  jsonListIn('models', model, 8),
)

const nonBlank = (s: unknown) => typeof s === 'string' && s !== '' && s === s.trim()

function expectModel(m: ModelEntry) {
  for (const key of ['id', 'vendor', 'label'] as const) expect(nonBlank(m[key])).toBe(true)
  expect(['text', 'image']).toContain(m.mode)
  expect(PROVIDER_KINDS).toContain(m.providerKind)
  for (const icon of [m.icon, m.vendorIcon]) {
    if (icon === undefined) continue
    const known = (KNOWN_LOGOS as readonly string[]).includes(icon)
    expect(known || /^https?:\/\//i.test(icon)).toBe(true)
  }
  for (const list of [m.aspects, m.resolutions]) if (list) expect(list.length > 0 && list.every(nonBlank)).toBe(true)
  if (m.qualities) expect(m.qualities.length > 0 && m.qualities.every((q) => (QUALITY_IDS as readonly string[]).includes(q))).toBe(true)
  if (m.maxRefs !== undefined) expect(Number.isFinite(m.maxRefs) && m.maxRefs >= 0).toBe(true)
  if (m.contextWindow !== undefined) expect(Number.isInteger(m.contextWindow) && m.contextWindow > 0).toBe(true)
  for (const flag of ['chat', 'vision', 'thinking'] as const) expect(m[flag] === undefined || m[flag] === true).toBe(true)
}

function expectStyles(styles: PromptStyle[]) {
  expect(new Set(styles.map((s) => s.id)).size).toBe(styles.length)
  for (const s of styles) {
    expect(nonBlank(s.id) && nonBlank(s.name) && nonBlank(s.suffix)).toBe(true)
    if (s.exampleUrl !== undefined) expect(s.exampleUrl.toLowerCase().startsWith('data:')).toBe(false)
  }
}

describe('the online catalog from any answer', () => {
  it('is a catalog with at least one usable model, or refused with the documented text', () => {
    let accepted = 0
    fc.assert(
      fc.property(fc.oneof(catalog, anyJsonText), (answer) => {
        let got: ReturnType<typeof parseCatalog>
        try {
          got = parseCatalog(JSON.parse(answer))
        } catch (e) {
          expect(e).toBeInstanceOf(Error)
          expect((e as Error).message).toBe(CATALOG_INVALID_TEXT)
          return
        }
        accepted++
        expect(got.models.length).toBeGreaterThan(0)
        got.models.forEach(expectModel)
        expectStyles(got.styles)
        expect(Number.isFinite(got.version) && got.version !== 0).toBe(true)
        if (got.updatedAt !== undefined) expect(typeof got.updatedAt).toBe('string')
      }),
      { numRuns: 400 },
    )
    // The generator reaches accepted catalogs, not only refusals.
    expect(accepted).toBeGreaterThan(40)
  })

  it('the user models document keeps usable, unique models, at most 200', () => {
    const prefs = fc.oneof(
      fc.array(model, { maxLength: 6 }).map((ms) => `{"version":2,"models":[${ms.join(',')}]}`),
      fc.array(model, { maxLength: 6 }).map((ms) => `{"custom":[${ms.join(',')}]}`),
      anyJsonText,
    )
    fc.assert(
      fc.property(prefs, (answer) => {
        const got = normalizeModelPrefs(JSON.parse(answer))
        expect(got.version).toBe(2)
        expect(got.models.length).toBeLessThanOrEqual(MAX_USER_MODELS)
        expect(new Set(got.models.map((m) => m.id)).size).toBe(got.models.length)
        got.models.forEach(expectModel)
      }),
      { numRuns: 300 },
    )
  })
})
