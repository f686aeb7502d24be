// "account-changed": the profile may have changed (avatar, verification, unbinding). Pages that
// depend on the account read it again when they hear it.

const ACCOUNT_CHANGED = 'account-changed'
const target = new EventTarget()

export function notifyAccountChanged(): void {
  target.dispatchEvent(new Event(ACCOUNT_CHANGED))
}

/** Adds a listener; the answer removes it. */
export function onAccountChanged(listener: () => void): () => void {
  const handler = () => listener()
  target.addEventListener(ACCOUNT_CHANGED, handler)
  return () => target.removeEventListener(ACCOUNT_CHANGED, handler)
}
