// The user's models and the model and key widgets.
export { default as VendorLogo } from './VendorLogo.vue'
export { default as ImageModelPicker } from './ImageModelPicker.vue'
export { default as ApiKeyField } from './ApiKeyField.vue'
export { default as ChannelKeyActions } from './ChannelKeyActions.vue'
export { default as TextAssistSettings } from './TextAssistSettings.vue'
export { default as CatalogPrefsSettings } from './CatalogPrefsSettings.vue'
export type { PickerGroup, PickerModel } from './picker'
export { maskKey } from './keyField'
export {
  fetchRelayModels,
  guessModelEntry,
  parseRelayModels,
  buildCandidates,
  groupCandidates,
  appendModels,
  removeModel,
} from './relayImport'
export type { RelayModel, ImportCandidate, CandidateGroup } from './relayImport'
export { buildCustomModel, parseContextSize, formatContextSize } from './custom'
export type { CustomModelInput, CustomUsage } from './custom'
export { testRelayConnection, testDirectConnection, testCustomModel } from './connection'
export { vendorRules, vendorOf } from './vendors'
