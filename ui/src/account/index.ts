// The account: client, event, gate, address rules and avatar (the page loads on its first visit).
export { accountClient } from './client'
export type { AccountProfile, AccountClient, CodeCooldown } from './client'
export { notifyAccountChanged, onAccountChanged } from './events'
export { requireBoundEmail, requireVerifiedEmail, hasBoundEmail, NEED_EMAIL_TEXT, NEED_EMAIL_CHIP } from './gate'
export { isEmailAddress, emailHint, emailSuggestions, SUGGESTION_DOMAINS } from './email'
export { makeAvatarJpeg, AVATAR_SIDE } from './avatar'
export {
  registerAccountGroup,
  registerAboutUpdateRow,
  setFeedbackOpener,
  useAccountMode,
  ACCOUNT_GROUP_ORDER,
} from './groups'
export type { AccountGroupId } from './groups'
export { default as AccountAvatar } from './AccountAvatar.vue'
