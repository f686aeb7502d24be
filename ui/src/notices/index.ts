// Notices of the product service: the store, the bell, the panel and the body renderer.
export {
  noticesStore,
  createNoticesStore,
  startNoticesPolling,
  stopNoticesPolling,
  refreshNotices,
  markNoticeRead,
  unreadNoticeCount,
  setNoticesUpdateSeam,
  updateNoticeHint,
  NOTICES_FILE,
} from './store'
export type { NoticesStore, NoticesUpdateSeam } from './store'
export { noticeExcerpt, noticeKindLabel, formatNoticeTime } from './format'
export type { Notice, NoticesState } from './normalize'
export { default as NoticeBell } from './NoticeBell.vue'
export { default as NoticesHost } from './NoticesHost.vue'
export { default as NoticeMarkdown } from './NoticeMarkdown.vue'
export { default as NoticesEntry } from './NoticesEntry.vue'
export { default as NoticesFrameHost } from './NoticesFrameHost.vue'
