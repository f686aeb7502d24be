import { computed, inject, provide, shallowReactive, type Component, type ComputedRef, type InjectionKey } from 'vue'

// The account page hosts the settings of other areas. Each area registers its group here when it
// is part of the program; the page shows the registered ones in this order and leaves the others out.

export type AccountGroupId =
  | 'relayChannel' // "中转站"
  | 'deepseek' // "DeepSeek 官方"
  | 'modelPrefs' // "我的模型"
  | 'textAssist' // "文字辅助"
  | 'data' // "数据"
  | 'downloads' // download settings
  | 'shelf' // "文件中转站"
  | 'robots' // group robots
  | 'watermark' // "水印设置"

export const ACCOUNT_GROUP_ORDER: readonly AccountGroupId[] = [
  'relayChannel',
  'deepseek',
  'modelPrefs',
  'textAssist',
  'data',
  'downloads',
  'shelf',
  'robots',
  'watermark',
]

const groups = shallowReactive(new Map<AccountGroupId, Component>())
const aboutSlot = shallowReactive({ component: null as Component | null })

/** Places a settings group on the account page; the answer takes it away again. */
export function registerAccountGroup(id: AccountGroupId, component: Component): () => void {
  groups.set(id, component)
  return () => {
    if (groups.get(id) === component) groups.delete(id)
  }
}

/** The registered groups in page order. */
export function accountGroups(): { id: AccountGroupId; component: Component }[] {
  return ACCOUNT_GROUP_ORDER.flatMap((id) => {
    const component = groups.get(id)
    return component ? [{ id, component }] : []
  })
}

/**
 * The "关于" group's version and update row (the updater's part). Without one, the row shows
 * no version and, in local mode, "本地模式不检查更新".
 */
export function registerAboutUpdateRow(component: Component | null): void {
  aboutSlot.component = component
}

export function aboutUpdateRow(): Component | null {
  return aboutSlot.component
}

const feedback = shallowReactive({ open: null as (() => void) | null })

/** How the profile group's link "意见与反馈" opens the feedback window on its list. */
export function setFeedbackOpener(open: (() => void) | null): void {
  feedback.open = open
}

export function feedbackOpener(): (() => void) | null {
  return feedback.open
}

const MODE_KEY: InjectionKey<ComputedRef<'local' | 'remote'>> = Symbol('account-mode')

/** Gives the hosted groups the profile's mode ("local" until a remote profile arrived). */
export function provideAccountMode(mode: () => 'local' | 'remote'): void {
  provide(MODE_KEY, computed(mode))
}

/** The account page's mode, for a hosted group; "local" outside the page. */
export function useAccountMode(): ComputedRef<'local' | 'remote'> {
  return inject(MODE_KEY, computed(() => 'local' as const))
}
