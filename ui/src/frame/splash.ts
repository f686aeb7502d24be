// The boot screen of index.html (#app-boot) stays until the frame has its theme, and at least
// 720 ms after the page started, so that a fast start does not flash.

export const BOOT_SPLASH_ID = 'app-boot'
export const SPLASH_MIN_MS = 720
export const SPLASH_REMOVE_AFTER_MS = 400

export function hideBootSplash(): void {
  const el = document.getElementById(BOOT_SPLASH_ID)
  if (!el || el.classList.contains('is-done') || el.dataset.hiding === '1') return
  el.dataset.hiding = '1'
  const wait = Math.max(0, SPLASH_MIN_MS - performance.now())
  setTimeout(() => {
    el.style.background = document.documentElement.classList.contains('dark') ? '#000' : '#f2f2f7'
    el.classList.add('is-done')
    let removed = false
    const remove = () => {
      if (removed) return
      removed = true
      el.remove()
    }
    el.addEventListener('transitionend', remove, { once: true })
    setTimeout(remove, SPLASH_REMOVE_AFTER_MS)
  }, wait)
}
