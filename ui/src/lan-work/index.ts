// The LAN work exchange in the front end: the works client, its components, and the install
// that plugs them into the grid, the canvas and the nearby page.
import { provideGridLanWork, type GridLanWork } from '../grid/page/seams'
import { provideCanvasLanWork, type CanvasLanWork } from '../canvas/page/seams'
import { setNearbyDock, setNearbyWorksRefresh } from '../lan/seams'
import {
  clonedGraph,
  clonedRow,
  cloneWork,
  confirmEdit,
  dropEditConfirm,
  ensurePeerGroup,
  forgetWorkImport,
  latestWorkImport,
  loadWorkCatalogs,
  loadWorkImports,
  needsEditConfirm,
  peerWorkItems,
  recordWorkImport,
  refreshingWorks,
  refreshWorkCatalogs,
  showWorks,
  workImportOf,
} from './client'
import { dockOpen } from './dockState'
import ShareLinkButton from './ShareLinkButton.vue'
import LanWorkList from './LanWorkList.vue'
import LanDock from './LanDock.vue'
import LanWorkCloneOverlay from './LanWorkCloneOverlay.vue'
import LanWorkEditOverlay from './LanWorkEditOverlay.vue'
import NearbyWorkDock from './NearbyWorkDock.vue'

export * from './client'
export { ShareLinkButton, LanWorkList, LanDock, LanWorkCloneOverlay, LanWorkEditOverlay, NearbyWorkDock }

/** One object serves the grid (rows) and the canvas (graphs). */
export const lanWorkExchange: GridLanWork & CanvasLanWork = {
  isEditLocked: needsEditConfirm,
  confirmEdit,
  forgetEdit: dropEditConfirm,
  workItems: (kind) => peerWorkItems(kind),
  workRefreshing: () => refreshingWorks.value,
  loadWorkCatalog: loadWorkCatalogs,
  refreshWork: refreshWorkCatalogs,
  showWorks,
  loadWorkImports,
  findWorkImport: latestWorkImport,
  workImportOf,
  recordWorkImport,
  removeWorkImport: forgetWorkImport,
  cloneWork,
  originGroup: ensurePeerGroup,
  rowFromClone: clonedRow,
  graphFromClone: clonedGraph,
  ShareLinkButton,
  LanWorkList,
  LanWorkEditOverlay,
  LanWorkCloneOverlay,
}

/** Plugs the exchange into the grid, the canvas and the nearby page. */
export function installLanWork(): void {
  provideGridLanWork(lanWorkExchange)
  provideCanvasLanWork(lanWorkExchange)
  setNearbyDock({ component: NearbyWorkDock, open: () => (dockOpen.value = true) })
  setNearbyWorksRefresh(refreshWorkCatalogs)
}
