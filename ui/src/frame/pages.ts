import type { Component } from 'vue'
import { Clock, FolderOpen, ImagePlus, LayoutTemplate, MessagesSquare, UserRound, Users } from '@lucide/vue'
import type { GenerateMode, SidebarState } from '../appearance'

export type PageId = 'home' | 'generate' | 'chat' | 'templates' | 'history' | 'library' | 'nearby' | 'account'

/** What the generate page opens with; null for its stored mode. */
export type StartMode = GenerateMode | null

export interface PageEntry {
  id: PageId
  label: string
  icon: Component
}

/** The sidebar's pages in their order; "account" follows after a separator. */
export const SIDEBAR_PAGES: readonly PageEntry[] = [
  { id: 'generate', label: '生图', icon: ImagePlus },
  { id: 'chat', label: '对话', icon: MessagesSquare },
  { id: 'templates', label: '模板', icon: LayoutTemplate },
  { id: 'history', label: '历史', icon: Clock },
  { id: 'library', label: '素材', icon: FolderOpen },
  { id: 'nearby', label: '邻座', icon: Users },
]
export const ACCOUNT_PAGE: PageEntry = { id: 'account', label: '账号', icon: UserRound }

export const PAGE_LABELS: Record<PageId, string> = {
  home: '首页',
  generate: '生图',
  chat: '对话',
  templates: '模板',
  history: '历史',
  library: '素材',
  nearby: '邻座',
  account: '账号',
}

/** Pages that keep their state while hidden; the others are created afresh on every visit. */
export const KEEP_ALIVE_PAGES: readonly PageId[] = ['generate', 'chat', 'templates']

const PAGE_IDS = new Set<string>(Object.keys(PAGE_LABELS))

export function isPageId(value: unknown): value is PageId {
  return typeof value === 'string' && PAGE_IDS.has(value)
}

/** "收起": expanded → icons → hidden. */
export function foldSidebar(state: SidebarState): SidebarState {
  return state === 'expanded' ? 'icons' : 'hidden'
}

/** "展开": hidden → icons → expanded. */
export function unfoldSidebar(state: SidebarState): SidebarState {
  return state === 'hidden' ? 'icons' : 'expanded'
}
