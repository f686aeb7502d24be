// Generated JSON answers for property tests of the normalisers of the product service's answers.
// Values are built as JSON text and read with JSON.parse, as the bridge hands them over, so keys
// such as "__proto__" or "toString" arrive as the object's own keys.
import fc from 'fast-check'

/** Keys that collide with what every object inherits. */
export const AWKWARD_KEYS = ['__proto__', 'toString', 'valueOf', 'constructor', 'hasOwnProperty', 'toJSON', 'length']

const key = fc.oneof(fc.constantFrom(...AWKWARD_KEYS), fc.string({ maxLength: 8 }))

const numberText = fc.oneof(
  fc.integer().map(String),
  fc.constantFrom('0', '-1', '1.5', '1e308', '-0', '1772845500000', '0.4', '2e-300'),
  fc.double({ noNaN: true, noDefaultInfinity: true }).map((n) => JSON.stringify(n)),
)

const stringText = fc.oneof(
  fc.string({ maxLength: 12 }).map((s) => JSON.stringify(s)),
  fc.constantFrom('""', '"  "', '" a "', '"2026-03-07T01:05:00Z"', '"1969-12-31T23:59:59Z"', '"not a date"', '"\\u0000"'),
)

const tree = fc.letrec((tie) => ({
  value: fc.oneof({ depthSize: 'small' }, tie('leaf'), tie('array'), tie('object')),
  leaf: fc.oneof(fc.constantFrom('null', 'true', 'false'), numberText, stringText),
  array: fc.array(tie('value'), { maxLength: 4 }).map((xs) => `[${(xs as string[]).join(',')}]`),
  object: fc
    .array(fc.tuple(key, tie('value')), { maxLength: 4 })
    .map((es) => `{${(es as [string, string][]).map(([k, v]) => `${JSON.stringify(k)}:${v}`).join(',')}}`),
}))

/** Any JSON value, as text. */
export const anyJsonText: fc.Arbitrary<string> = tree.value as fc.Arbitrary<string>

/** A JSON string, as text. */
export const jsonString = stringText
/** A JSON number, as text. */
export const jsonNumber = numberText

/** A time as the service may send it: Unix ms, a date text, or anything. */
export const jsonTime = fc.oneof(
  fc.integer({ min: -5, max: 2_000_000_000_000 }).map(String),
  fc.date({ min: new Date(0), max: new Date(Date.UTC(2100, 0, 1)), noInvalidDate: true }).map((d) => JSON.stringify(d.toISOString())),
  anyJsonText,
)

/** One of the texts, as JSON, or anything. */
export function jsonOneOf(...texts: string[]): fc.Arbitrary<string> {
  return fc.oneof(fc.constantFrom(...texts.map((t) => JSON.stringify(t))), anyJsonText)
}

/**
 * A JSON object as text with each of the given keys present or left out (its value from the given
 * arbitrary; the keys in `always` are always there), and a few other keys among them.
 */
export function jsonRecord(fields: Record<string, fc.Arbitrary<string>>, always: string[] = []): fc.Arbitrary<string> {
  const entries = Object.entries(fields).map(([k, arb]) => {
    const entry = arb.map((v) => `${JSON.stringify(k)}:${v}`)
    return always.includes(k) ? entry : fc.option(entry, { nil: undefined })
  })
  const extra = fc.array(fc.tuple(key, anyJsonText).map(([k, v]) => `${JSON.stringify(k)}:${v}`), { maxLength: 2 })
  return fc
    .tuple(fc.tuple(...entries), extra)
    .chain(([known, more]) => fc.shuffledSubarray([...known.filter((e): e is string => e !== undefined), ...more], {
      minLength: known.filter((e) => e !== undefined).length + more.length,
    }))
    .map((all) => `{${all.join(',')}}`)
}

/** A list of records under a key, or anything. */
export function jsonListIn(keyName: string, item: fc.Arbitrary<string>, maxLength = 40): fc.Arbitrary<string> {
  return fc.oneof(
    fc
      .tuple(fc.array(fc.oneof({ weight: 4, arbitrary: item }, { weight: 1, arbitrary: anyJsonText }), { maxLength }), anyJsonText)
      .map(([items, other]) => `{${JSON.stringify(keyName)}:[${items.join(',')}],"other":${other}}`),
    anyJsonText,
  )
}
