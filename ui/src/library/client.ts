import { invokeCommand } from '../bridge'

// The library's commands, one thin function each.

export type LibraryKind = 'folder' | 'image' | 'video' | 'text' | 'other'

export interface LibraryEntry {
  name: string
  relative: string
  path: string
  kind: LibraryKind
  bytes: number
  modifiedAt: number
}

export interface LibraryListing {
  folders: LibraryEntry[]
  files: LibraryEntry[]
}

export interface LibrarySearchResult extends LibraryListing {
  truncated: boolean
}

export interface LibraryRootStatus {
  root: string
  lastRelative: string
  missing: boolean
  custom: boolean
  configured: boolean
  favorites: string[]
}

export interface LibraryImport {
  fileName?: string | null
  bytesBase64?: string | null
  srcPath?: string | null
}

export const libraryClient = {
  root: () => invokeCommand<LibraryRootStatus>('library_root'),
  setRoot: (path: string) => invokeCommand<LibraryRootStatus>('library_set_root', { path }),
  resetRoot: () => invokeCommand<LibraryRootStatus>('library_reset_root'),
  list: (relative: string) => invokeCommand<LibraryListing>('library_list', { relative }),
  open: (relative: string) => invokeCommand<LibraryListing>('library_open', { relative }),
  search: (query: string) => invokeCommand<LibrarySearchResult>('library_search', { relative: '', query }),
  favorite: (relative: string, on: boolean) => invokeCommand<string[]>('library_favorite', { relative, on }),
  favorites: () => invokeCommand<LibrarySearchResult>('library_favorites'),
  mkdir: (relative: string, name: string) => invokeCommand<LibraryEntry>('library_mkdir', { relative, name }),
  rename: (relative: string, name: string) => invokeCommand<null>('library_rename', { relative, name }),
  move: (relative: string, dest: string) => invokeCommand<null>('library_move', { relative, dest }),
  remove: (relative: string) => invokeCommand<null>('library_delete', { relative }),
  import: (relative: string, what: LibraryImport) =>
    invokeCommand<LibraryEntry>('library_import', {
      relative,
      fileName: what.fileName ?? null,
      bytesBase64: what.bytesBase64 ?? null,
      srcPath: what.srcPath ?? null,
    }),
  readText: (relative: string) => invokeCommand<string>('library_read_text', { relative }),
  reveal: (relative: string) => invokeCommand<null>('library_reveal', { relative }),
}
