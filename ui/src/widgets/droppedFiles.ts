// Files dragged in from another program. A file manager offers them as a "text/uri-list" of
// file:// URIs. The web view gives the page no File objects for such a drop, and hides the list
// itself, so the page asks the shell for the list of the drag it received and takes the URIs that
// name regular files of this computer. Every receiver of outside files reads a drop here.

import { invokeCommand } from '../bridge'

export const URI_LIST_TYPE = 'text/uri-list'

/** A regular file of this computer, named by a dropped URI. */
export interface LocalFile {
  path: string
  /** Its own file name. */
  name: string
  size: number
}

/** What the drop needs from the shell; tests give their own. */
export interface DropLookups {
  /** The "text/uri-list" of the last drag the window received ("" when none). */
  uriList(): Promise<string>
  /** For each absolute path, the regular file there, or null for anything else. */
  regularFiles(paths: string[]): Promise<(LocalFile | null)[]>
}

export const shellLookups: DropLookups = {
  uriList: () => invokeCommand<string>('dropped_uri_list', {}),
  regularFiles: (paths) => invokeCommand<(LocalFile | null)[]>('local_files_info', { paths }),
}

/**
 * The local path a URI names: only a file:// URI whose host is empty or "localhost", with its
 * path percent-decoded. Null for any other scheme or host, a query or fragment, an escaped "/" or
 * NUL, or an escape that does not decode.
 */
export function fileUriPath(uri: string): string | null {
  const match = /^file:\/\/([^/]*)(\/[^?#]*)$/i.exec(uri.trim())
  if (!match) return null
  const host = match[1]!.toLowerCase()
  if (host !== '' && host !== 'localhost') return null
  const raw = match[2]!
  // A "/" or NUL inside a name cannot be a file's; the decoded path would name another one.
  if (/%(2f|00)/i.test(raw)) return null
  try {
    return decodeURIComponent(raw)
  } catch {
    return null
  }
}

/** The local paths of a "text/uri-list", in order and each once; comment lines are skipped. */
export function fileUriPaths(uriList: string): string[] {
  const paths: string[] = []
  for (const line of uriList.split('\n')) {
    const text = line.trim()
    if (!text || text.startsWith('#')) continue
    const path = fileUriPath(text)
    if (path !== null && !paths.includes(path)) paths.push(path)
  }
  return paths
}

function typesOf(dataTransfer: DataTransfer | null | undefined): string[] {
  return Array.from((dataTransfer?.types ?? []) as ArrayLike<string>)
}

/** Whether a drag brings files from another program: File objects, or a URI list that may name some. */
export function bringsOutsideFiles(dataTransfer: DataTransfer | null | undefined): boolean {
  const types = typesOf(dataTransfer)
  return types.includes('Files') || types.includes(URI_LIST_TYPE)
}

/**
 * The local files a drop names by URI, or null when it names none (no URI list, or no file:// URI
 * in it): such a drop is left to its text or payload. An empty list means file URIs that name no
 * regular file (a folder, a missing file). Call it while the drop event is handled: the drop's
 * types are read at once, the shell is asked after.
 */
export function droppedLocalFiles(
  dataTransfer: DataTransfer | null | undefined,
  lookups: DropLookups = shellLookups,
): Promise<LocalFile[] | null> {
  if (!typesOf(dataTransfer).includes(URI_LIST_TYPE)) return Promise.resolve(null)
  return (async () => {
    const paths = fileUriPaths(await lookups.uriList())
    if (paths.length === 0) return null
    const found = await lookups.regularFiles(paths)
    return found.filter((file): file is LocalFile => !!file)
  })()
}

type FileKind = 'image' | 'video' | 'text'

const EXTENSION_KINDS: Readonly<Record<FileKind, readonly string[]>> = {
  image: ['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'avif'],
  video: ['mp4', 'mov', 'webm', 'mkv', 'avi', 'm4v'],
  text: ['txt', 'md', 'csv', 'json', 'log', 'tsv'],
}

/** A file's kind by the lower-cased extension of its name; null for any other. */
export function kindByExtension(name: string): FileKind | null {
  const dot = name.lastIndexOf('.')
  const ext = dot < 0 ? '' : name.slice(dot + 1).toLowerCase()
  for (const kind of ['image', 'video', 'text'] as const) {
    if (EXTENSION_KINDS[kind].includes(ext)) return kind
  }
  return null
}
