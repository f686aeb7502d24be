// Feedback threads: the store, the button and the panel.
export {
  feedbackStore,
  createFeedbackStore,
  startFeedbackPolling,
  stopFeedbackPolling,
  refreshFeedback,
  openFeedbackPanel,
  closeFeedbackPanel,
  markFeedbackReadLocal,
  feedbackBadge,
  feedbackGate,
  FEEDBACK_FILE,
} from './store'
export type { FeedbackStore, FeedbackView, FeedbackGate } from './store'
export { default as FeedbackEntry } from './FeedbackEntry.vue'
export { default as FeedbackFrameEntry } from './FeedbackFrameEntry.vue'
export { default as FeedbackHost } from './FeedbackHost.vue'
