import { invokeCommand } from '../bridge'

// The user-interface settings, kept whole in the data document "appearance.json". Every area
// reads the document through one normaliser and writes it back whole with its own keys replaced,
// so the keys of other areas survive.

export const APPEARANCE_FILE = 'appearance.json'

export type Theme = 'light' | 'dark'
export type SidebarState = 'expanded' | 'icons' | 'hidden'
export type GenerateMode = 'studio' | 'grid' | 'canvas'
export type ChatTools = 'off' | 'auto' | 'confirm'
export type ChatChannel = 'relay' | 'deepseek'
export type LibraryView = 'list' | 'grid'
export type LibraryTile = 's' | 'm' | 'l' | 'xl'
export type DownloadMode = 'ask' | 'folder'

export interface CanvasPanels {
  library: boolean
  inspector: boolean
  minimap: boolean
  sideTab: 'nodes' | 'graphs'
  inspectorMode: 'float' | 'dock'
}

export interface ChatPanels {
  list: boolean
}

export interface TextAssist {
  modelId: string
  channel: ChatChannel
}

export interface Appearance {
  theme: Theme
  sidebar: SidebarState
  generateMode: GenerateMode
  canvasPanels: CanvasPanels
  chatPanels: ChatPanels
  chatTools: ChatTools
  chatChannel: ChatChannel
  textAssist: TextAssist
  aiWatermark: boolean
  libraryView: LibraryView
  libraryTile: LibraryTile
  librarySearchElsewhere: boolean
  gridImageCompare: boolean
  downloadMode: DownloadMode
  downloadFolder: string
  shelfEnabled: boolean
}

export const GENERATE_MODE_LABELS: Record<GenerateMode, string> = {
  studio: '常规',
  grid: '多维表',
  canvas: '画布流',
}

export const LIBRARY_TILES: Record<LibraryTile, { px: number; label: string }> = {
  s: { px: 80, label: '小' },
  m: { px: 112, label: '中' },
  l: { px: 160, label: '大' },
  xl: { px: 220, label: '特大' },
}

/** Whether the system asks for a dark colour scheme; false where it cannot be asked. */
export function systemPrefersDark(): boolean {
  try {
    return typeof window !== 'undefined' && !!window.matchMedia?.('(prefers-color-scheme: dark)').matches
  } catch {
    return false
  }
}

export function defaultTheme(prefersDark = systemPrefersDark()): Theme {
  return prefersDark ? 'dark' : 'light'
}

type Raw = Record<string, unknown>

function isObject(value: unknown): value is Raw {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function oneOf<T extends string>(value: unknown, allowed: readonly T[], fallback: T): T {
  return typeof value === 'string' && (allowed as readonly string[]).includes(value) ? (value as T) : fallback
}

/** True unless stored as false. */
function trueUnlessFalse(value: unknown): boolean {
  return value !== false
}

function trimmedText(value: unknown): string {
  return typeof value === 'string' ? value.trim() : ''
}

function readChannel(value: unknown): ChatChannel {
  return value === 'deepseek' ? 'deepseek' : 'relay'
}

/**
 * Normalises any stored value into a full appearance. A value that is not a JSON object gives
 * all defaults; each key follows its own reading rule.
 */
export function normalizeAppearance(raw: unknown, prefersDark = systemPrefersDark()): Appearance {
  const r: Raw = isObject(raw) ? raw : {}
  const canvas: Raw = isObject(r.canvasPanels) ? r.canvasPanels : {}
  const chat: Raw = isObject(r.chatPanels) ? r.chatPanels : {}
  const assist: Raw = isObject(r.textAssist) ? r.textAssist : {}
  return {
    theme: oneOf(r.theme, ['light', 'dark'], defaultTheme(prefersDark)),
    sidebar: oneOf(r.sidebar, ['expanded', 'icons', 'hidden'], 'expanded'),
    generateMode: r.generateMode === 'matrix' ? 'grid' : oneOf(r.generateMode, ['studio', 'grid', 'canvas'], 'studio'),
    canvasPanels: {
      library: trueUnlessFalse(canvas.library),
      inspector: trueUnlessFalse(canvas.inspector),
      minimap: trueUnlessFalse(canvas.minimap),
      sideTab: canvas.sideTab === 'graphs' ? 'graphs' : 'nodes',
      inspectorMode: canvas.inspectorMode === 'dock' ? 'dock' : 'float',
    },
    chatPanels: { list: trueUnlessFalse(chat.list) },
    chatTools: oneOf(r.chatTools, ['off', 'auto', 'confirm'], 'confirm'),
    chatChannel: readChannel(r.chatChannel),
    textAssist: { modelId: trimmedText(assist.modelId), channel: readChannel(assist.channel) },
    aiWatermark: trueUnlessFalse(r.aiWatermark),
    libraryView: r.libraryView === 'grid' ? 'grid' : 'list',
    libraryTile: oneOf(r.libraryTile, ['s', 'm', 'l', 'xl'], 'm'),
    librarySearchElsewhere: trueUnlessFalse(r.librarySearchElsewhere),
    gridImageCompare: r.gridImageCompare === true,
    downloadMode: r.downloadMode === 'folder' ? 'folder' : 'ask',
    downloadFolder: trimmedText(r.downloadFolder),
    shelfEnabled: trueUnlessFalse(r.shelfEnabled),
  }
}

/** Reads and normalises "appearance.json"; any failure reads as all defaults. */
export async function loadAppearance(): Promise<Appearance> {
  let raw: unknown = null
  try {
    raw = await invokeCommand<unknown>('read_data_json', { fileName: APPEARANCE_FILE })
  } catch {
    raw = null
  }
  return normalizeAppearance(raw)
}

/** Writes the whole appearance. A failure reaches the caller, who decides whether to show it. */
export async function saveAppearance(appearance: Appearance): Promise<void> {
  await invokeCommand('write_data_json', { fileName: APPEARANCE_FILE, value: appearance })
}

/** Reads the document, lets `change` replace the caller's own keys, and writes it back whole. */
export async function updateAppearance(change: (current: Appearance) => Partial<Appearance>): Promise<Appearance> {
  const current = await loadAppearance()
  const next = { ...current, ...change(current) }
  await saveAppearance(next)
  return next
}
