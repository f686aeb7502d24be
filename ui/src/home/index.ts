export { default as HomePage } from './HomePage.vue'
export { HOME_ENTRIES, HOME_HEADING } from './entries'
export type { HomeEntry, HomeEntryId } from './entries'
