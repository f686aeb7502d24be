// Thin access to the data documents of the AI core.

import { errorText, invokeCommand } from '../bridge'

/** The document's JSON value, or null when it does not exist; rejects with the command's text. */
export function readDataJson(fileName: string): Promise<unknown> {
  return invokeCommand('read_data_json', { fileName })
}

/** Replaces a document whole; throws an Error carrying the command's text. */
export async function writeDataJson(fileName: string, value: unknown): Promise<void> {
  try {
    await invokeCommand('write_data_json', { fileName, value })
  } catch (error) {
    throw new Error(errorText(error))
  }
}

/**
 * Reads a document for a store that will later write it back whole. When the
 * document cannot be read or understood, a copy is put aside first, so that
 * the store's next save (starting from its defaults) destroys nothing.
 */
export async function readDocumentForStore<T>(
  fileName: string,
  interpret: (value: unknown) => T | undefined,
  fallback: () => T,
): Promise<T> {
  let value: unknown
  try {
    value = await readDataJson(fileName)
  } catch {
    await backupQuietly(fileName)
    return fallback()
  }
  if (value === null) return fallback()
  const result = interpret(value)
  if (result !== undefined) return result
  await backupQuietly(fileName)
  return fallback()
}

async function backupQuietly(fileName: string): Promise<void> {
  try {
    await invokeCommand('backup_data_file', { fileName })
  } catch {
    // Nothing to keep (or nowhere to keep it): the defaults go on regardless.
  }
}
