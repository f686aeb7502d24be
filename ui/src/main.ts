import { createApp, defineAsyncComponent, type Component } from 'vue'
// Installs the native dispatch entry before anything else runs, so events and
// stream messages pushed by the shell are never missed.
import './bridge'
import '@fontsource-variable/noto-sans-sc'
import 'vue-sonner/style.css'
import './frame/styles/base.css'
import './frame/styles/notices.css'
import App from './App.vue'
import * as kit from './widgets'
import { installDevtoolsKeyFilter } from './frame/keyboard'
import { createWiring } from './frame/wiring'
import { AgreementGate, agreementConsentOpen, startAgreement, waitForAgreement } from './agreement'
import { AppQuitHost, installCloseInterception, requestQuit } from './lifecycle'
import { startCatalogSync, stopCatalogSync } from './catalog'
import { registerAboutUpdateRow, registerAccountGroup, setFeedbackOpener } from './account/groups'
import DataSettings from './account/DataSettings.vue'
import DownloadSettings from './frame/DownloadSettings.vue'
import RelayChannelSettings from './relay/RelayChannelSettings.vue'
import DirectChannelSettings from './relay/DirectChannelSettings.vue'
import WatermarkSettings from './relay/WatermarkSettings.vue'
import { CatalogPrefsSettings, TextAssistSettings } from './models'
import { HomePage } from './home'
import { loadAppearance } from './appearance'
import { NoticesEntry, NoticesFrameHost, setNoticesUpdateSeam, startNoticesPolling, stopNoticesPolling } from './notices'
import { AboutUpdateRow, UpdateEntry, startUpdateDownload, startUpdateWatch, stopUpdateWatch, updateNoticeHint, updateState } from './update'
import { FeedbackFrameEntry, FeedbackHost, openFeedbackPanel, startFeedbackPolling, stopFeedbackPolling } from './feedback'
import { ImageEditorHost, installImageEditor } from './image-editor'
import { ShelfPanel, ShelfSettings, useShelf } from './shelf'
import { nodeDefinition, registerNodeType } from './canvas'
import { WebhookHost, WebhookSettings, webhookNodeDefinition } from './robots'
import { installTemplates } from './templates/install'
import { installTemplatesMarket } from './templates/market'
import { installLanWork } from './lan-work'
import { StreamView } from './chat/page/stream'
import { WebhookInspector, listWebhooks, onWebhooksChanged } from './robots'
import { provideCanvasRobots, provideNodeInspector } from './canvas/page/seams'
import { preloadGenerateWorkbench, setGenerateWorkbench } from './generate/workbenches'
import { startLan, stopLan } from './lan/store'
import LanIncomingHost from './lan/LanIncomingHost.vue'
import LanOutgoingHost from './lan/LanOutgoingHost.vue'
import LanPinOverlay from './lan/LanPinOverlay.vue'

declare global {
  interface Window {
    /** "software" when the shell paints without compositing (no GPU): no backdrop blur is drawn. */
    __quillomerRender?: string
  }
}
if (window.__quillomerRender === 'software') document.documentElement.dataset.render = 'software'

installDevtoolsKeyFilter()

// Areas of the program plug their pages, hosts, start-up work, the agreement gate and the quit
// flow into the frame here; whatever is not given is left out or shown as "not there yet".
registerAccountGroup('downloads', DownloadSettings)
registerAccountGroup('modelPrefs', CatalogPrefsSettings)
registerAccountGroup('textAssist', TextAssistSettings)
registerAccountGroup('relayChannel', RelayChannelSettings)
registerAccountGroup('deepseek', DirectChannelSettings)
registerAccountGroup('data', DataSettings)
registerAccountGroup('watermark', WatermarkSettings)
setFeedbackOpener(() => openFeedbackPanel())
registerAboutUpdateRow(AboutUpdateRow)
setNoticesUpdateSeam({ startDownload: startUpdateDownload, hint: () => updateNoticeHint(updateState.phase) })
registerAccountGroup('shelf', ShelfSettings)
registerAccountGroup('robots', WebhookSettings)
// The robot-output node's entry gets its summary and run from the group robots.
const webhookEntry = nodeDefinition('output.webhook')
if (webhookEntry) registerNodeType(webhookNodeDefinition(webhookEntry))
installImageEditor()
installTemplates()
installTemplatesMarket()
installLanWork()
// Each sidebar page but the home page loads its code on its first visit, so that a window left
// on the home page holds none of it. The canvas tab's code is fetched beside the generate page's
// rather than after it: a start on the canvas must not wait for two loads one after the other.
const loadCanvasWorkbench = () => import('./canvas/page/CanvasWorkbench.vue')
const GeneratePage = defineAsyncComponent(() => {
  void loadCanvasWorkbench().catch(() => {})
  loadAppearance()
    .then((a) => preloadGenerateWorkbench(a.generateMode))
    .catch(() => {})
  return import('./generate/GeneratePage.vue')
})
const pages = {
  home: HomePage,
  generate: GeneratePage,
  account: defineAsyncComponent(() => import('./account/AccountPage.vue')),
  library: defineAsyncComponent(() => import('./library/LibraryPage.vue')),
  history: defineAsyncComponent(() => import('./history/HistoryPage.vue')),
  chat: defineAsyncComponent(() => import('./chat/page/ChatPage.vue')),
  templates: defineAsyncComponent(() => import('./templates/TemplatesPage.vue')),
  nearby: defineAsyncComponent(() => import('./lan/NearbyPage.vue')),
}

// The canvas tab, with the group robots' list and the robot node's inspector.
setGenerateWorkbench('canvas', defineAsyncComponent(loadCanvasWorkbench))
provideCanvasRobots({ list: async () => (await listWebhooks()).map((w) => ({ ...w })), onChanged: onWebhooksChanged })
provideNodeInspector('output.webhook', WebhookInspector)

const wiring = createWiring({
  pages,
  setShelfEnabled: (on) => useShelf().setEnabled(on),
  agreement: {
    gate: async () => {
      // The decision shows the dialog when it must; its own failures leave the gate closed.
      startAgreement().catch(() => {})
      await waitForAgreement()
    },
    dialogOpen: agreementConsentOpen,
    host: AgreementGate,
  },
  quit: {
    installCloseInterception: () => void installCloseInterception().catch(() => {}),
    requestQuit: (reason) => void requestQuit(reason),
    host: AppQuitHost,
  },
  services: {
    catalog: { start: startCatalogSync, stop: stopCatalogSync },
    updater: { start: startUpdateWatch, stop: stopUpdateWatch },
    notices: { start: startNoticesPolling, stop: stopNoticesPolling },
    feedback: { start: startFeedbackPolling, stop: stopFeedbackPolling },
    lan: { start: startLan, stop: stopLan },
  },
  hosts: [NoticesFrameHost, FeedbackHost, ShelfPanel, WebhookHost, ImageEditorHost, LanIncomingHost, LanOutgoingHost, LanPinOverlay],
  sidebarEntries: [UpdateEntry, FeedbackFrameEntry, NoticesEntry],
})

const app = createApp(App, { wiring })

function isComponent(value: unknown): value is Component {
  if (typeof value === 'function') return true
  if (typeof value !== 'object' || value === null) return false
  const v = value as Record<string, unknown>
  return typeof v.setup === 'function' || typeof v.render === 'function' || typeof v.template === 'string'
}

for (const [name, value] of Object.entries(kit)) {
  if (/^[A-Z]/.test(name) && isComponent(value)) app.component(name, value)
}
app.directive('tooltip', kit.vTooltip)
app.mount('#app')

// Only a test build started by WebDriver runs automated: there the end-to-end tests reach the
// picture-saving flow that the image viewers' buttons use.
if (navigator.webdriver) {
  ;(window as Window & { __quillomerE2E?: unknown }).__quillomerE2E = Object.freeze({ saveImage: kit.saveImage, renderMarkdown: kit.renderMarkdown, StreamView })
}
