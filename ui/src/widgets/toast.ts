import { markRaw } from 'vue'
import { toast } from 'vue-sonner'
import LiquidGlassNotice from './LiquidGlassNotice.vue'

export const SUCCESS_TOAST_MS = 2400
export const ERROR_TOAST_MS = 3200

export type NoticeTone = 'success' | 'error'

// Only while WebDriver drives the page (tests): every message shown, in order. On a busy machine a
// toast's whole life can pass between two looks of a test at the page.
const driven = typeof navigator !== 'undefined' && navigator.webdriver === true
const shown: string[] = []

/** The messages shown so far while driven by WebDriver (empty otherwise). */
export function shownToasts(): readonly string[] {
  return shown
}

function show(tone: NoticeTone, message: string, duration: number): void {
  if (driven) shown.push(message)
  toast.custom(markRaw(LiquidGlassNotice), { duration, unstyled: true, componentProps: { tone, message } })
}

export function showSuccess(message: string): void {
  show('success', message, SUCCESS_TOAST_MS)
}

export function showError(message: string): void {
  show('error', message, ERROR_TOAST_MS)
}
