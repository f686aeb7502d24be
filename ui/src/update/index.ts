// The self-updater's front end: the client, the entry and the About row.
export {
  updateState,
  applyUpdateProgress,
  refreshUpdateState,
  startUpdateWatch,
  stopUpdateWatch,
  startUpdateDownload,
  retryUpdateDownload,
  installUpdateNow,
  restartToUpdate,
  clearUpdateError,
  checkForUpdate,
  downloadUpdateInBrowser,
} from './client'
export { bareVersion, updatePercent, updateEntryView, updateNoticeHint, isReadyVersion, updateCheckSummary } from './view'
export { default as UpdateEntry } from './UpdateEntry.vue'
export { default as AboutUpdateRow } from './AboutUpdateRow.vue'
