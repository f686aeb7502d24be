/**
 * A fresh identifier: prefix, "-", the current time in base 36, "-", up to six
 * random base-36 characters (e.g. graph-m1x2k3p4-4fzyo8). Unique by time and
 * chance; nothing checks it.
 */
export function makeId(prefix: string): string {
  return `${prefix}-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`
}
