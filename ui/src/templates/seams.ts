// What the templates page takes from the template market once it plugs itself
// in: the "本机 / 市场" switch with the market view, the like block, the tag row
// and the submission dialogs. Until then the page shows only the local packs and
// leaves "发布", "查看审核" and "投稿状态" out.

import { computed, shallowRef, type Component } from 'vue'

export interface TemplatesMarket {
  /** The market mode's view (no props); emits `installed` (pack id). */
  MarketView: Component
  /** The like button of the detail header; prop `pack`; emits `synced`. */
  LikeButton?: Component
  /** The tag row of a list row or the detail; prop `pack`. */
  TagRow?: Component
  /** The submission dialog; props `open`, `pack`; emits `close`, `submitted`. */
  SubmitDialog?: Component
  /** The submissions dialog; prop `open`; emits `close`. */
  SubmissionsDialog?: Component
}

const market = shallowRef<TemplatesMarket | null>(null)

export function provideTemplatesMarket(impl: TemplatesMarket | null): void {
  market.value = impl
}

export const templatesMarket = computed(() => market.value)
