// What the work exchange adds to the nearby page: its dock (which then holds the recent list) and
// the refresh of the peers' work catalogs after the peers themselves.
import { markRaw, shallowRef, type Component } from 'vue'

export interface NearbyDock {
  component: Component
  /** Opens the dock (the "最近" of a peer's menu shows the recent list in it). */
  open(): void
}

export const nearbyDock = shallowRef<NearbyDock | null>(null)
let refreshWorks: (() => Promise<unknown> | unknown) | null = null

export function setNearbyDock(dock: NearbyDock | null): void {
  nearbyDock.value = dock ? { ...dock, component: markRaw(dock.component) } : null
}

export function setNearbyWorksRefresh(refresh: (() => Promise<unknown> | unknown) | null): void {
  refreshWorks = refresh
}

export function nearbyWorksRefresh(): (() => Promise<unknown> | unknown) | null {
  return refreshWorks
}
