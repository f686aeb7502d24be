import { createApp, type Component } from 'vue'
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
import { AccountPage, registerAboutUpdateRow, registerAccountGroup, setFeedbackOpener } from './account'
import DataSettings from './account/DataSettings.vue'
import DownloadSettings from './frame/DownloadSettings.vue'
import RelayChannelSettings from './relay/RelayChannelSettings.vue'
import DirectChannelSettings from './relay/DirectChannelSettings.vue'
import WatermarkSettings from './relay/WatermarkSettings.vue'
import { CatalogPrefsSettings, TextAssistSettings } from './models'
import { HomePage } from './home'
import { GeneratePage } from './generate'
import { NoticesEntry, NoticesFrameHost, setNoticesUpdateSeam, startNoticesPolling, stopNoticesPolling } from './notices'
import { AboutUpdateRow, UpdateEntry, startUpdateDownload, startUpdateWatch, stopUpdateWatch, updateNoticeHint, updateState } from './update'
import { FeedbackFrameEntry, FeedbackHost, openFeedbackPanel, startFeedbackPolling, stopFeedbackPolling } from './feedback'
import { LibraryPage } from './library'
import { HistoryPage } from './history'
import { ImageEditorHost, installImageEditor } from './image-editor'
import { ShelfPanel, ShelfSettings, useShelf } from './shelf'
import { nodeDefinition, registerNodeType } from './canvas'
import { WebhookHost, WebhookSettings, webhookNodeDefinition } from './robots'
import { TemplatesPage, installTemplates } from './templates'
import { installTemplatesMarket } from './templates/market'
import { installLanWork } from './lan-work'
import { ChatPage, StreamView } from './chat/page'
import { WebhookInspector, listWebhooks, onWebhooksChanged } from './robots'
import { CanvasWorkbench, provideCanvasRobots, provideNodeInspector } from './canvas/page'
import { setGenerateWorkbench } from './generate/workbenches'
import { NearbyPage, LanIncomingHost, LanOutgoingHost, LanPinOverlay, startLan, stopLan } from './lan'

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
// The canvas tab, with the group robots' list and the robot node's inspector.
setGenerateWorkbench('canvas', CanvasWorkbench)
provideCanvasRobots({ list: async () => (await listWebhooks()).map((w) => ({ ...w })), onChanged: onWebhooksChanged })
provideNodeInspector('output.webhook', WebhookInspector)

const wiring = createWiring({
  pages: { account: AccountPage, home: HomePage, generate: GeneratePage, library: LibraryPage, history: HistoryPage, chat: ChatPage, templates: TemplatesPage, nearby: NearbyPage },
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
