export { default as HistoryPage } from './HistoryPage.vue'
export {
  appendHistory,
  newHistoryId,
  listHistory,
  removeHistory,
  isStudioHistoryEntry,
  isRowShotId,
  historyKindLabel,
  historySourceLabel,
} from './client'
export type { HistoryEntry, HistoryKind } from './client'
