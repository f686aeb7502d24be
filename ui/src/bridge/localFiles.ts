import { reactive } from 'vue'

// Files of the data directory (and the library root) are shown through the
// shell's asset scheme. Each file has a version in a reactive map; bumping it
// after an in-place overwrite makes every view built from the map reload it.

const ASSET_BASE = 'asset://localhost/'

/** The shell's URL for a local file; throws for a path that is not absolute. */
export function convertFileSrc(path: string): string {
  if (!path.startsWith('/')) throw new Error(`not an absolute path: ${path}`)
  return ASSET_BASE + encodeURIComponent(path)
}

let converter: (path: string) => string = convertFileSrc

/** Replaces the path-to-URL conversion (tests); null restores the shell's. */
export function setFileSrcConverter(next: ((path: string) => string) | null): void {
  converter = next ?? convertFileSrc
}

/** Version per file key; missing means 0. Lives in memory for the page's life. */
export const fileVersions: Map<string, number> = reactive(new Map<string, number>())

/**
 * The key under which a path's version is kept: trimmed, backslashes as "/",
 * and lower case for drive-letter and network paths, whose case does not matter.
 */
export function normalizeFileKey(path: string): string {
  const key = path.trim().replace(/\\/g, '/')
  if (/^[A-Za-z]:\//.test(key) || key.startsWith('//')) return key.toLowerCase()
  return key
}

/** Appends v=<version> to a URL's query, keeping any fragment last. */
export function appendVersion(url: string, version: number): string {
  if (!version) return url
  const hash = url.indexOf('#')
  const base = hash < 0 ? url : url.slice(0, hash)
  const fragment = hash < 0 ? '' : url.slice(hash)
  return `${base}${base.includes('?') ? '&' : '?'}v=${version}${fragment}`
}

/** The URL that shows a local file, or "" for an empty or refused path. */
export function localFileUrl(path: string): string {
  if (!path) return ''
  const version = fileVersions.get(normalizeFileKey(path)) ?? 0
  let url: string
  try {
    url = converter(path)
  } catch {
    return ''
  }
  return appendVersion(url, version)
}

/** The local file's URL, else the fallback, else "". */
export function displayUrl(path: string | null | undefined, fallback?: string | null): string {
  const url = path ? localFileUrl(path) : ''
  return url || fallback || ''
}

/** Raises a file's version so that every view of it reloads. */
export function bumpFileVersion(path: string): void {
  const key = normalizeFileKey(path)
  if (!key) return
  fileVersions.set(key, (fileVersions.get(key) ?? 0) + 1)
}

function stripQuery(url: string): string {
  const cut = url.search(/[?#]/)
  return cut < 0 ? url : url.slice(0, cut)
}

function foldUrl(url: string): string {
  let decoded = url
  try {
    decoded = decodeURIComponent(url)
  } catch {
    // Malformed escapes: compare the text as it stands.
  }
  return decoded.replace(/\\/g, '/').toLowerCase()
}

/** Whether a URL shows this local file, whatever its version parameter. */
export function isSameLocalFile(url: string, path: string): boolean {
  if (!url || !path) return false
  let own: string
  try {
    own = converter(path)
  } catch {
    return false
  }
  const a = stripQuery(url)
  const b = stripQuery(own)
  if (a === b) return true
  if (/^[A-Za-z]:[\\/]/.test(path.trim())) return foldUrl(a) === foldUrl(b)
  return false
}
