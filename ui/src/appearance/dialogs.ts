import { invokeCommand } from '../bridge'

// The shell's native file dialogs. Each answers the chosen path(s), or null when the user
// cancelled. Until the shell's own wrappers exist these call its dialog commands directly.
const OPEN_DIALOG_COMMAND = 'dialog_open'
const SAVE_DIALOG_COMMAND = 'dialog_save'

export interface DialogFilter {
  name: string
  extensions: string[]
}

export interface OpenDialogOptions {
  title?: string
  defaultPath?: string
  filters?: DialogFilter[]
  /** Several files (or folders) may be chosen; the answer is then a list. */
  multiple?: boolean
  /** Choose folders instead of files. */
  directory?: boolean
}

export interface SaveDialogOptions {
  title?: string
  /** A folder, or a folder joined with the suggested file name, or a bare file name. */
  defaultPath?: string
  filters?: DialogFilter[]
}

function freeze<T extends object>(options: T): Readonly<T> {
  const copy = { ...options } as T
  const filters = (copy as { filters?: DialogFilter[] }).filters
  if (filters) {
    ;(copy as { filters?: DialogFilter[] }).filters = filters.map((f) =>
      Object.freeze({ name: f.name, extensions: Object.freeze([...f.extensions]) as unknown as string[] }),
    )
    Object.freeze((copy as { filters?: DialogFilter[] }).filters)
  }
  return Object.freeze(copy)
}

function asPaths(value: unknown): string | string[] | null {
  if (typeof value === 'string') return value
  if (Array.isArray(value)) {
    const paths = value.filter((v): v is string => typeof v === 'string')
    return paths.length ? paths : null
  }
  return null
}

/** The open dialog: a path, a list of paths (multiple), or null. */
export async function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return asPaths(await invokeCommand<unknown>(OPEN_DIALOG_COMMAND, { options: freeze(options) }))
}

/** The save dialog: the chosen path, or null. */
export async function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  const answer = await invokeCommand<unknown>(SAVE_DIALOG_COMMAND, { options: freeze(options) })
  return typeof answer === 'string' && answer !== '' ? answer : null
}
