import { invokeCommand } from '../bridge'

export type LogLevel = 'error' | 'warn' | 'info'

/** Hides keys and bearer tokens before a message leaves the page (the native writer masks again). */
export function maskLogMessage(message: string): string {
  return message.replace(/sk-[A-Za-z0-9_-]{8,}/g, 'sk-***').replace(/\bbearer\s+\S+/gi, 'Bearer ***')
}

/** Appends a masked line to the program's log; never fails. */
export async function logToFile(level: LogLevel, message: string): Promise<void> {
  try {
    await invokeCommand('append_log', { level, message: maskLogMessage(String(message)) })
  } catch {
    // Logging must never break the caller.
  }
}
