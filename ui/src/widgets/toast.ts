import { markRaw } from 'vue'
import { toast } from 'vue-sonner'
import LiquidGlassNotice from './LiquidGlassNotice.vue'

export const SUCCESS_TOAST_MS = 2400
export const ERROR_TOAST_MS = 3200

export type NoticeTone = 'success' | 'error'

function show(tone: NoticeTone, message: string, duration: number): void {
  toast.custom(markRaw(LiquidGlassNotice), { duration, unstyled: true, componentProps: { tone, message } })
}

export function showSuccess(message: string): void {
  show('success', message, SUCCESS_TOAST_MS)
}

export function showError(message: string): void {
  show('error', message, ERROR_TOAST_MS)
}
