import { openFileDialog, saveFileDialog, type OpenDialogOptions, type SaveDialogOptions } from '../shell'

// The shell's native file dialogs. Each answers the chosen path(s), or null when the user
// cancelled.

export type { DialogFilter, OpenDialogOptions, SaveDialogOptions } from '../shell'

function freeze<T extends { filters?: { name: string; extensions: string[] }[] }>(options: T): T {
  const copy = { ...options }
  if (copy.filters) {
    copy.filters = Object.freeze(
      copy.filters.map((f) => Object.freeze({ name: f.name, extensions: Object.freeze([...f.extensions]) as string[] })),
    ) as T['filters']
  }
  return copy
}

function asPaths(value: unknown): string | string[] | null {
  if (typeof value === 'string') return value || null
  if (Array.isArray(value)) {
    const paths = value.filter((v): v is string => typeof v === 'string' && v !== '')
    return paths.length ? paths : null
  }
  return null
}

/** The open dialog: a path, a list of paths (multiple), or null. */
export async function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return asPaths(await openFileDialog(freeze(options)))
}

/** The save dialog: the chosen path, or null. */
export async function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  const answer: unknown = await saveFileDialog(freeze(options))
  return typeof answer === 'string' && answer !== '' ? answer : null
}
