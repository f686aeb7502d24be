import { invokeCommand } from '../bridge'

/** Opens a web link in the system browser; only http(s) links are accepted by the program. */
export async function openExternalUrl(url: string): Promise<void> {
  await invokeCommand('open_external_url', { url })
}
