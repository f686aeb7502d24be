// The updater client: a reactive copy of the back end's update status, kept current by
// "update-progress" and by update_state after each action, and the update commands.

import { reactive } from 'vue'
import { errorText, invokeCommand, listen, type UnlistenFn } from '../bridge'
import { registerUpdateRestart, requestQuit } from '../lifecycle'
import { openExternalUrl } from '../widgets/links'
import { showError } from '../widgets/toast'
import type { UpdatePhase } from './view'

export interface UpdateState {
  phase: UpdatePhase
  version: string
  downloaded: number
  total: number | null
  error: string
  supported: boolean
  lastSeq: number
}

export const updateState: UpdateState = reactive({
  phase: 'idle',
  version: '',
  downloaded: 0,
  total: null,
  error: '',
  supported: true,
  lastSeq: -1,
})

let listening = false
let unsubscribe: UnlistenFn | null = null

function normalPhase(value: unknown): UpdatePhase {
  return value === 'downloading' || value === 'ready' || value === 'error' ? value : 'idle'
}

export function applyUpdateProgress(payload: unknown): void {
  if (typeof payload !== 'object' || payload === null) return
  const p = payload as Record<string, unknown>
  if (typeof p.seq === 'number') {
    if (p.seq < updateState.lastSeq) return
    updateState.lastSeq = p.seq
  }
  updateState.phase = normalPhase(p.phase)
  updateState.version = p.version === undefined || p.version === null ? '' : String(p.version)
  const downloaded = Number(p.downloaded)
  updateState.downloaded = Number.isFinite(downloaded) ? downloaded : 0
  updateState.total = typeof p.total === 'number' ? p.total : null
  updateState.error = p.error === undefined || p.error === null ? '' : String(p.error)
}

export async function refreshUpdateState(): Promise<void> {
  try {
    applyUpdateProgress(await invokeCommand('update_state'))
  } catch {
    // The next event or action catches up.
  }
}

export async function installUpdateNow(): Promise<void> {
  try {
    await invokeCommand('update_install_now')
  } catch (error) {
    showError(errorText(error))
    await refreshUpdateState()
  }
}

export function startUpdateWatch(): void {
  if (listening) return
  listening = true
  registerUpdateRestart(installUpdateNow)
  listen('update-progress', (event) => applyUpdateProgress(event.payload))
    .then((off) => {
      if (listening) unsubscribe = off
      else off()
    })
    .catch(() => {})
  void refreshUpdateState()
}

export function stopUpdateWatch(): void {
  listening = false
  unsubscribe?.()
  unsubscribe = null
}

export async function startUpdateDownload(): Promise<boolean> {
  try {
    await invokeCommand('update_download')
  } catch (error) {
    const text = errorText(error)
    if (text.includes('本地模式') || text.includes('暂不支持')) {
      updateState.supported = false
      updateState.phase = 'idle'
      updateState.error = ''
    } else {
      updateState.phase = 'error'
      updateState.error = text
    }
    return false
  }
  await refreshUpdateState()
  return true
}

export async function retryUpdateDownload(): Promise<void> {
  const started = await startUpdateDownload()
  if (started && updateState.phase === 'error') {
    updateState.phase = 'downloading'
    updateState.downloaded = 0
    updateState.total = null
    updateState.error = ''
  }
}

export function restartToUpdate(): void {
  void requestQuit('update')
}

export async function clearUpdateError(): Promise<void> {
  try {
    await invokeCommand('update_clear_error')
  } catch {
    // Nothing to clear.
  }
  await refreshUpdateState()
  updateState.error = ''
  if (updateState.phase === 'error') updateState.phase = 'idle'
}

export interface UpdateCheck {
  available: boolean
  version: string | null
  currentVersion: string
}

export function checkForUpdate(): Promise<UpdateCheck> {
  return invokeCommand<UpdateCheck>('update_check')
}

export async function downloadUpdateInBrowser(): Promise<void> {
  const url = await invokeCommand<string>('notices_download_url')
  await openExternalUrl(url)
  await clearUpdateError()
}
