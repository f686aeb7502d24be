import { accountClient } from './client'

export const NEED_EMAIL_TEXT = '请先到「账号」验证邮箱'
/** The chip that pages show in place of a generate action while no address is bound. */
export const NEED_EMAIL_CHIP = '请先验证邮箱 · 去账号'

/**
 * Resolves when an e-mail address is bound; rejects with "请先到「账号」验证邮箱" otherwise. Every
 * generating feature calls it before it starts. It tests only that an address is stored, not the
 * session; an error of reading the account passes through unchanged.
 */
export async function requireBoundEmail(): Promise<void> {
  const profile = await accountClient.getProfile()
  if (!(profile?.email ?? '').trim()) throw NEED_EMAIL_TEXT
}

/** The same gate under the name the generating features use. */
export const requireVerifiedEmail = requireBoundEmail

/** Whether an address is bound; a failed read counts as none (for pages that only show a chip). */
export async function hasBoundEmail(): Promise<boolean> {
  try {
    await requireBoundEmail()
    return true
  } catch {
    return false
  }
}
