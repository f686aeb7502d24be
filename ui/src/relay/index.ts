export {
  defaultChannelConfig,
  normalizeBaseUrl,
  getChannelView,
  getDirectChannel,
  revealChannelKey,
  revealDirectKey,
  saveChannelSettings,
  saveDirectKey,
  planChannelSave,
  planDirectKeySave,
} from './channels'
export type {
  ChannelConfig,
  ChannelView,
  KeyStatus,
  ChannelSettingsInput,
  DirectKeyInput,
  ChannelSavePlan,
  DirectKeySavePlan,
} from './channels'
