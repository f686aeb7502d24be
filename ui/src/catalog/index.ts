export * from './types'
export { BUILT_IN_CATALOG_JSON, BUILT_IN_STYLES } from './builtin'
export {
  CATALOG_INVALID_TEXT,
  MAX_USER_MODELS,
  KNOWN_LOGOS,
  filterLogo,
  isValidModelName,
  normalizeModelEntry,
  normalizeModelPrefs,
  normalizeStyles,
  parseCatalog,
} from './normalize'
export {
  chatModels,
  findModel,
  listVendors,
  modelAllowedOnChannel,
  modelName,
  modelTitle,
  modelsOf,
  resolveLogo,
} from './models'
export {
  CATALOG_CHANGED_EVENT,
  builtInCatalog,
  loadCatalog,
  loadCatalogSource,
  loadModelPrefs,
  notifyCatalogChanged,
  onCatalogChanged,
  resetCatalogSource,
  saveModelPrefs,
  startCatalogSync,
  stopCatalogSync,
  syncCatalog,
} from './store'
