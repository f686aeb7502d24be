import {
  computed,
  getCurrentInstance,
  inject,
  onActivated,
  onBeforeUnmount,
  onDeactivated,
  provide,
  ref,
  toValue,
  watch,
  type InjectionKey,
  type MaybeRefOrGetter,
  type Ref,
} from 'vue'

// Whether a part of the window is on screen. The frame keeps some pages alive while another page is
// shown, and the generate page keeps each of its tabs while another tab is chosen: what they hold
// stays mounted, out of sight. Keys they listen to on the window, their pop-ups and their viewers
// must act only while the user sees them, so each such part says when it is shown (`provideShown`)
// and everything inside it asks (`useShown`): shown while every enclosing part is.

const SHOWN: InjectionKey<Readonly<Ref<boolean>>> = Symbol('shown')

/** The calling component's own state within a page the frame keeps alive: false while it is put away. */
function activation(): Ref<boolean> {
  const active = ref(true)
  onActivated(() => (active.value = true))
  onDeactivated(() => (active.value = false))
  return active
}

/** Whether the calling component's place is on screen (always true outside a component). */
export function useShown(): Readonly<Ref<boolean>> {
  if (!getCurrentInstance()) return ref(true)
  const outer = inject(SHOWN, null)
  const active = activation()
  return computed(() => active.value && (outer?.value ?? true))
}

/**
 * Declares a part of the window that stays mounted while out of sight: a page the frame keeps alive
 * (without `own`), or a tab (shown while `own` holds). Its descendants' `useShown` follow it.
 */
export function provideShown(own: MaybeRefOrGetter<boolean> = true): Readonly<Ref<boolean>> {
  const outer = useShown()
  const shown = computed(() => outer.value && toValue(own))
  provide(SHOWN, shown)
  return shown
}

/**
 * Listens to `type` on the window only while the calling component's place is on screen (and, when
 * given, while `when` holds): a key that belongs to a page acts only on the page the user sees.
 */
export function useShownListener<K extends keyof WindowEventMap>(
  type: K,
  handler: (event: WindowEventMap[K]) => void,
  options: { capture?: boolean; when?: () => boolean } = {},
): Readonly<Ref<boolean>> {
  const shown = useShown()
  const capture = options.capture ?? false
  const on = computed(() => shown.value && (options.when?.() ?? true))
  let bound = false
  function bind(next: boolean): void {
    if (next === bound) return
    bound = next
    if (next) window.addEventListener(type, handler, capture)
    else window.removeEventListener(type, handler, capture)
  }
  watch(on, bind, { immediate: true, flush: 'sync' })
  if (getCurrentInstance()) onBeforeUnmount(() => bind(false))
  return on
}
