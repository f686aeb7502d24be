// Pieces of file names and ids that several pages build the same way.

/** The text after the last slash or backslash ("" for a path that ends in one). */
export function lastPathSegment(path: string): string {
  return path.split(/[\\/]/).pop() ?? ''
}

/** n random characters of 0-9a-z. */
export function randomBase36(n: number): string {
  let out = ''
  while (out.length < n) out += Math.random().toString(36).slice(2)
  return out.slice(0, n)
}
