// The native file dialogs of the shell. Each answers the chosen path (a list when `multiple` is
// set) or null when the user cancels.

import { invokeCommand } from '../bridge'

export interface DialogFilter {
  name: string
  /** Extensions without the dot ("png"), matched in either case; "*" for every file. */
  extensions: string[]
}

export interface OpenDialogOptions {
  title?: string
  /** A folder to open in, or a file to select. */
  defaultPath?: string
  /** Choose folders instead of files. */
  directory?: boolean
  multiple?: boolean
  filters?: DialogFilter[]
}

export interface SaveDialogOptions {
  title?: string
  /** A folder to open in, or a file path whose name is filled in. */
  defaultPath?: string
  filters?: DialogFilter[]
}

export function openFileDialog(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>
export function openFileDialog(options?: OpenDialogOptions & { multiple?: false }): Promise<string | null>
export function openFileDialog(options?: OpenDialogOptions): Promise<string | string[] | null>
export function openFileDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invokeCommand('dialog_open', { options: Object.freeze({ ...options }) })
}

export function saveFileDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invokeCommand('dialog_save', { options: Object.freeze({ ...options }) })
}
