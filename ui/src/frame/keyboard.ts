// The web view's developer-tool shortcuts do nothing in the program.

function isDevtoolsShortcut(e: KeyboardEvent): boolean {
  if (e.key === 'F12') return true
  const key = e.key.toLowerCase()
  const ctrlOrMeta = e.ctrlKey || e.metaKey
  if (ctrlOrMeta && e.shiftKey && (key === 'i' || key === 'j' || key === 'c')) return true
  if (e.metaKey && e.altKey && (key === 'i' || key === 'j' || key === 'c')) return true
  return false
}

export function installDevtoolsKeyFilter(target: Window = window): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (!isDevtoolsShortcut(e)) return
    e.preventDefault()
    e.stopImmediatePropagation()
  }
  target.addEventListener('keydown', onKey, true)
  return () => target.removeEventListener('keydown', onKey, true)
}
