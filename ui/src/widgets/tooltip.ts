import type { Directive } from 'vue'

// v-tooltip="'text'": a small label that opens 200 ms after the pointer rests on the element.

export const TOOLTIP_DELAY_MS = 200

interface TooltipState {
  text: string
  timer: ReturnType<typeof setTimeout> | null
  enter: () => void
  leave: () => void
}

const states = new WeakMap<HTMLElement, TooltipState>()
let bubble: HTMLElement | null = null
let owner: HTMLElement | null = null

function ensureBubble(): HTMLElement {
  if (!bubble || !bubble.isConnected) {
    bubble = document.createElement('div')
    bubble.className = 'app-tooltip'
    bubble.setAttribute('role', 'tooltip')
    document.body.appendChild(bubble)
  }
  return bubble
}

function show(el: HTMLElement, text: string): void {
  if (!text || !el.isConnected) return
  const b = ensureBubble()
  b.textContent = text
  b.classList.add('is-open')
  owner = el
  const r = el.getBoundingClientRect()
  const bw = b.offsetWidth
  const bh = b.offsetHeight
  let top = r.bottom + 6
  if (top + bh > window.innerHeight - 4) top = Math.max(4, r.top - bh - 6)
  const left = Math.min(Math.max(4, r.left + r.width / 2 - bw / 2), Math.max(4, window.innerWidth - bw - 4))
  b.style.top = `${Math.round(top)}px`
  b.style.left = `${Math.round(left)}px`
}

function hide(el: HTMLElement): void {
  if (owner !== el) return
  owner = null
  bubble?.classList.remove('is-open')
}

export const vTooltip: Directive<HTMLElement, string | null | undefined> = {
  mounted(el, binding) {
    const state: TooltipState = {
      text: binding.value ?? '',
      timer: null,
      enter: () => {
        if (state.timer) clearTimeout(state.timer)
        state.timer = setTimeout(() => {
          state.timer = null
          show(el, state.text)
        }, TOOLTIP_DELAY_MS)
      },
      leave: () => {
        if (state.timer) clearTimeout(state.timer)
        state.timer = null
        hide(el)
      },
    }
    states.set(el, state)
    el.addEventListener('pointerenter', state.enter)
    el.addEventListener('pointerleave', state.leave)
    el.addEventListener('pointerdown', state.leave)
    el.addEventListener('focusout', state.leave)
  },
  updated(el, binding) {
    const state = states.get(el)
    if (!state) return
    state.text = binding.value ?? ''
    if (owner === el) {
      if (state.text) show(el, state.text)
      else hide(el)
    }
  },
  beforeUnmount(el) {
    const state = states.get(el)
    if (!state) return
    state.leave()
    el.removeEventListener('pointerenter', state.enter)
    el.removeEventListener('pointerleave', state.leave)
    el.removeEventListener('pointerdown', state.leave)
    el.removeEventListener('focusout', state.leave)
    states.delete(el)
  },
}
