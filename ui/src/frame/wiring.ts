import { markRaw, type Component, type Ref } from 'vue'
import type { PageId } from './pages'

// What the frame renders and starts on behalf of other areas of the program. Each area plugs its
// part in here when it exists; until then the frame shows a plain page that says the area is not
// there yet and starts nothing for it.

/** A piece of start-up work that runs after the agreement and stops when the frame goes away. */
export interface StartupService {
  start(): unknown
  stop(): unknown
}

/** The start-up work, started in this order once the agreement gate opens. */
export interface StartupServices {
  /** The model catalog: synchronised now and every 6 hours. */
  catalog?: StartupService
  /** The updater's progress listener. */
  updater?: StartupService
  /** Notices: now and every hour. */
  notices?: StartupService
  /** The feedback inbox: now, every hour and on every account change. */
  feedback?: StartupService
  /** The LAN service. */
  lan?: StartupService
}

export const STARTUP_ORDER = ['catalog', 'updater', 'notices', 'feedback', 'lan'] as const

export interface AgreementWiring {
  /**
   * Runs the agreement decision and resolves once the user has accepted (at once when an earlier
   * acceptance holds). The start-up work waits for it.
   */
  gate: () => Promise<void>
  /** True while the consent dialog is open: the rest of the frame is inert meanwhile. */
  dialogOpen: Readonly<Ref<boolean>>
  /** The dialog itself. */
  host?: Component
}

export interface QuitWiring {
  /** Turns close requests of the window into hiding to the tray. */
  installCloseInterception(): void
  /** The tray asked to quit ("app://quit-requested"). */
  requestQuit(reason: 'tray'): void
  /** The quit confirmation dialog. */
  host?: Component
}

export interface FrameWiring {
  /** The component of each page; a page not given shows a plain "not there yet" page. */
  pages: Partial<Record<PageId, Component>>
  /** Global hosts of overlays: shelf, image editor, feedback, robots, notices, LAN dialogs. */
  hosts: Component[]
  /**
   * Entries at the sidebar's foot (and in the title bar when the sidebar is hidden): update, feedback,
   * notices. Each gets `compact` (the sidebar shows icons only) and `titlebar` (placed in the title bar).
   */
  sidebarEntries: Component[]
  /** Without it the start-up work runs at once: nothing asks for consent first. */
  agreement: AgreementWiring | null
  quit: QuitWiring | null
  /** Switches the shelf on or off by the stored setting. */
  setShelfEnabled: ((on: boolean) => void) | null
  services: StartupServices
}

export function createWiring(parts: Partial<FrameWiring> = {}): FrameWiring {
  // Components and services are not state: keep Vue from making them reactive.
  return markRaw({
    pages: parts.pages ?? {},
    hosts: parts.hosts ?? [],
    sidebarEntries: parts.sidebarEntries ?? [],
    agreement: parts.agreement ?? null,
    quit: parts.quit ?? null,
    setShelfEnabled: parts.setShelfEnabled ?? null,
    services: parts.services ?? {},
  })
}
