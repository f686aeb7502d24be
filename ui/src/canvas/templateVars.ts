// Variables written {{name}} in a template: found in order, at most eight, and filled.

export const MAX_TEMPLATE_VARIABLES = 8

const PLACEHOLDER = /\{\{\s*([\p{L}\p{N}_-]{1,32})\s*\}\}/gu

/** The distinct variable names of a text in order of first appearance, at most eight. */
export function templateVariables(text: string): string[] {
  const names: string[] = []
  for (const match of text.matchAll(PLACEHOLDER)) {
    const name = match[1]!
    if (names.includes(name)) continue
    if (names.length >= MAX_TEMPLATE_VARIABLES) break
    names.push(name)
  }
  return names
}

export function variablePortId(name: string): string {
  return `var-${name}`
}

/**
 * Replaces every placeholder of a variable that has an entry in `values` (an
 * empty text counts); other placeholders and all other text stay as written.
 */
export function fillTemplate(text: string, values: Record<string, string>): string {
  const variables = new Set(templateVariables(text))
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    variables.has(name) && Object.hasOwn(values, name) ? values[name]! : whole,
  )
}
