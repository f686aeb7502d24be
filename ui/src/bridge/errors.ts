/**
 * The text of a caught failure: an error's message, otherwise the value as a
 * string. Command failures already are their text; it is shown unchanged.
 */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message
  if (typeof error === 'object' && error !== null) {
    const message = (error as { message?: unknown }).message
    if (typeof message === 'string') return message
  }
  return String(error)
}
