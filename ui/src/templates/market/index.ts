// The template market: its client, the install of downloaded packs, the market
// mode of the templates page and the submission dialogs.

import { provideTemplatesMarket } from '../seams'
import LikeBlock from './LikeBlock.vue'
import MarketView from './MarketView.vue'
import PackTagRow from './PackTagRow.vue'
import SubmissionsOverlay from './SubmissionsOverlay.vue'
import SubmitOverlay from './SubmitOverlay.vue'

export * from './client'
export * from './exportPack'
export * from './submit'
export { createMarketLoader } from './loader'

/** Plugs the market into the templates page. */
export function installTemplatesMarket(): void {
  provideTemplatesMarket({
    MarketView,
    LikeButton: LikeBlock,
    TagRow: PackTagRow,
    SubmitDialog: SubmitOverlay,
    SubmissionsDialog: SubmissionsOverlay,
  })
}
