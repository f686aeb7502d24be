// The chat list and its documents: live copies and their saving, the index, opening, creating,
// renaming, pinning and removing chats, and the chat settings (model, channel, tool mode). What
// changes the context of the next request, or ends a chat's turn, tells the answer loop through
// the state's hooks.

import { reactive } from 'vue'
import { invokeCommand } from '../bridge'
import { loadCatalog, modelAllowedOnChannel, onCatalogChanged } from '../catalog'
import { loadAppearance, updateAppearance } from '../appearance/appearance'
import {
  CHAT_FILES_DIR,
  INDEX_FILE,
  chatFile,
  chatId,
  cleanTitle,
  emptyChat,
  readChat,
  readIndex,
  repairChat,
  updatedIndex,
  type ItemChange,
} from './documents'
import type { ChatChannel, ChatDoc, ChatToolsMode } from './types'
import { readDoc, writeDoc } from './chatRuntime'
import type { ChatState } from './chatState'

export const SAVE_DELAY_MS = 1000

/** The freshest copy of a chat: its live copy, else the open chat; null when neither. */
export function fresh(store: ChatState, id: string): ChatDoc | null {
  if (store.rt.removed.has(id)) return null
  const live = store.rt.live.get(id)
  if (live) return live
  return store.current?.id === id ? store.current : null
}

export function hold(store: ChatState, id: string, given?: ChatDoc): void {
  const count = store.rt.holds.get(id) ?? 0
  store.rt.holds.set(id, count + 1)
  if (count === 0) {
    const copy = store.current?.id === id ? store.current : (store.rt.live.get(id) ?? given)
    if (copy) store.rt.live.set(id, reactive(copy) as ChatDoc)
  }
}

export function release(store: ChatState, id: string): void {
  const count = (store.rt.holds.get(id) ?? 0) - 1
  if (count > 0) {
    store.rt.holds.set(id, count)
    return
  }
  store.rt.holds.delete(id)
  store.rt.live.delete(id)
}

export function scheduleSave(store: ChatState, id: string): void {
  if (store.rt.timers.has(id)) return
  store.rt.timers.set(
    id,
    setTimeout(() => {
      store.rt.timers.delete(id)
      const chat = fresh(store, id)
      if (chat) writeDoc(chatFile(id), chat).catch(() => {})
    }, SAVE_DELAY_MS),
  )
}

/** Writes the chat at once, in place of a scheduled write. */
export async function saveNow(store: ChatState, id: string): Promise<void> {
  const timer = store.rt.timers.get(id)
  if (timer !== undefined) clearTimeout(timer)
  store.rt.timers.delete(id)
  const chat = fresh(store, id)
  if (chat) await writeDoc(chatFile(id), chat)
}

export function saveQuietly(store: ChatState, id: string): void {
  saveNow(store, id).catch(() => {})
}

export async function writeIndex(store: ChatState): Promise<void> {
  await writeDoc(INDEX_FILE, store.index)
}

/** Rebuilds the chat's index item, puts it first and writes the index. */
export async function touchIndex(store: ChatState, chat: ChatDoc, change: ItemChange = {}): Promise<void> {
  if (store.rt.removed.has(chat.id)) return
  store.index = updatedIndex(store.index, chat, change, store.currentModel?.id ?? '', store.current?.id === chat.id)
  await writeIndex(store)
}

export async function boot(store: ChatState): Promise<void> {
  await loadCatalogAndSettings(store)
  const first = readIndex(await readDoc(INDEX_FILE))
  for (const item of first.items) {
    const chat = readChat(await readDoc(chatFile(item.id)), item.id)
    if (repairChat(chat)) await writeDoc(chatFile(item.id), chat).catch(() => {})
  }
  store.index = readIndex(await readDoc(INDEX_FILE))
  const openId = store.index.currentId
  store.current = openId ? (reactive(readChat(await readDoc(chatFile(openId)), openId)) as ChatDoc) : null
  const meta = store.meta
  if (store.current && meta && !meta.model && store.currentModel) {
    meta.model = store.currentModel.id
    await writeIndex(store).catch(() => {})
  }
  await alignDeepSeek(store)
  store.hooks.rebuildLastBuild(store)
  store.ready = true
  if (!store.rt.unlisten) {
    store.rt.unlisten = onCatalogChanged(() => {
      void loadCatalogAndSettings(store, false).then(() => alignDeepSeek(store))
    })
  }
}

export async function loadCatalogAndSettings(store: ChatState, settings = true): Promise<void> {
  try {
    store.catalog = (await loadCatalog()).catalog
  } catch {
    store.catalog = { version: 1, models: [], styles: [] }
  }
  if (!settings) return
  const appearance = await loadAppearance()
  store.chatTools = appearance.chatTools
  store.chatChannel = appearance.chatChannel
}

export async function alignDeepSeek(store: ChatState): Promise<void> {
  if (store.chatChannel !== 'deepseek' || store.currentModel?.vendor === 'deepseek' || !store.current) return
  const model = store.models.find((m) => m.vendor === 'deepseek')
  if (model) await touchIndex(store, store.current, { model: model.id }).catch(() => {})
}

export async function createChat(store: ChatState, modelId?: string): Promise<ChatDoc> {
  const id = chatId('chat')
  const chat = reactive(emptyChat(id)) as ChatDoc
  const model =
    modelId ??
    (store.chatChannel === 'deepseek' ? store.models.find((m) => m.vendor === 'deepseek')?.id : undefined) ??
    store.currentModel?.id ??
    ''
  await writeDoc(chatFile(id), chat)
  const now = Date.now()
  store.index = {
    version: 1,
    currentId: id,
    items: [{ id, title: '新对话', model, pinned: false, createdAt: now, updatedAt: now, messageCount: 0 }, ...store.index.items],
  }
  store.current = chat
  store.lastBuild = null
  await writeIndex(store)
  return chat
}

export async function openChat(store: ChatState, id: string): Promise<void> {
  const chat = store.rt.live.get(id) ?? (reactive(readChat(await readDoc(chatFile(id)), id)) as ChatDoc)
  await setCurrent(store, chat)
}

export async function setCurrent(store: ChatState, chat: ChatDoc | null): Promise<void> {
  store.current = chat ? (reactive(chat) as ChatDoc) : null
  store.index = { ...store.index, currentId: chat?.id ?? null }
  store.hooks.rebuildLastBuild(store)
  await writeIndex(store)
}

export async function renameChat(store: ChatState, id: string, title: string): Promise<void> {
  store.index = {
    ...store.index,
    items: store.index.items.map((i) => (i.id === id ? { ...i, title: cleanTitle(title), updatedAt: Date.now() } : i)),
  }
  await writeIndex(store)
}

export async function pinChat(store: ChatState, id: string): Promise<void> {
  store.index = {
    ...store.index,
    items: store.index.items.map((i) => (i.id === id ? { ...i, pinned: !i.pinned, updatedAt: Date.now() } : i)),
  }
  await writeIndex(store)
}

export async function removeChat(store: ChatState, id: string): Promise<void> {
  store.rt.answers.get(id)?.abort()
  store.hooks.raiseTurn(store, id)
  const wasOpen = store.current?.id === id
  const chat = store.rt.live.get(id) ?? (wasOpen ? store.current : readChat(await readDoc(chatFile(id)), id))
  store.rt.live.delete(id)
  store.rt.removed.add(id)
  const timer = store.rt.timers.get(id)
  if (timer !== undefined) clearTimeout(timer)
  store.rt.timers.delete(id)
  store.hooks.wake(store, id)
  let dataDir = ''
  try {
    const paths = await invokeCommand<{ dataDir?: string }>('get_catalog_paths')
    dataDir = (paths?.dataDir ?? '').replace(/[\\/]+$/, '')
  } catch {
    dataDir = ''
  }
  if (chat && dataDir) {
    // Only the chat's own files: call inputs may borrow images of rows and workflows, which
    // other documents still use.
    for (const path of chatOwnFiles(store, chat, dataDir)) {
      await invokeCommand('delete_app_data_file', { path }).catch(() => {})
    }
  }
  if (dataDir) {
    const sep = dataDir.includes('\\') ? '\\' : '/'
    await invokeCommand('delete_app_data_file', { path: [dataDir, 'chats', `${id}.json`].join(sep) }).catch(() => {})
  }
  store.index = {
    version: 1,
    currentId: store.index.currentId === id ? null : store.index.currentId,
    items: store.index.items.filter((i) => i.id !== id),
  }
  if (wasOpen) {
    store.current = null
    store.lastBuild = null
  }
  await writeIndex(store)
}

/** Image paths of the chat that lie in its data folder's chat-files. */
export function chatOwnFiles(store: ChatState, chat: ChatDoc, dataDir: string): string[] {
  const folder = `${dataDir}/${CHAT_FILES_DIR}/`
  const paths = new Set<string>()
  const add = (path: string | undefined) => {
    if (typeof path !== 'string') return
    const normal = path.replace(/\\/g, '/')
    const rest = normal.startsWith(folder.replace(/\\/g, '/')) ? normal.slice(folder.length) : null
    if (rest && !rest.split('/').includes('..') && rest !== '') paths.add(path)
  }
  for (const msg of chat.messages) {
    for (const part of msg.parts) {
      if (part.type === 'image') add(part.path)
      else if (part.type === 'invoke') {
        for (const image of part.invoke.result?.images ?? []) add(image.path)
        for (const input of part.invoke.inputs ?? []) for (const image of input.images ?? []) add(image.path)
      }
    }
  }
  return [...paths]
}

export async function setModel(store: ChatState, modelId: string): Promise<void> {
  const model = store.models.find((m) => m.id === modelId)
  if (model && !modelAllowedOnChannel(model, store.chatChannel)) return
  if (!store.current) {
    await createChat(store, modelId)
    return
  }
  await touchIndex(store, store.current, { model: modelId })
  store.hooks.rebuildLastBuild(store)
}

export async function setChatChannel(store: ChatState, channel: ChatChannel): Promise<void> {
  store.chatChannel = channel
  await alignDeepSeek(store)
  await updateAppearance(() => ({ chatChannel: channel }))
}

export async function setChatTools(store: ChatState, mode: ChatToolsMode): Promise<void> {
  store.chatTools = mode
  await updateAppearance(() => ({ chatTools: mode }))
  store.hooks.rebuildLastBuild(store)
}

export async function clearContext(store: ChatState): Promise<void> {
  const chat = store.current
  const last = chat?.messages.at(-1)
  if (!chat || !last || chat.contextBreaks.includes(last.id)) return
  chat.contextBreaks.push(last.id)
  await saveNow(store, chat.id)
}
