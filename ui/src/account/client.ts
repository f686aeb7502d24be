import { invokeCommand } from '../bridge'

/** The back end's view of the account. `mode` is "local" when the program runs without the service. */
export interface AccountProfile {
  nickname: string
  email: string
  /** Unix ms of the verification; absent when the address is not verified. */
  emailVerifiedAt?: number
  mode: 'local' | 'remote'
}

export interface CodeCooldown {
  cooldownSec: number
}

/** One function per account command; each rejects with the command's error text. */
export const accountClient = {
  getProfile: () => invokeCommand<AccountProfile>('account_get'),
  saveNickname: (nickname: string) => invokeCommand<AccountProfile>('account_save_nickname', { nickname }),
  sendEmailCode: (email: string) => invokeCommand<CodeCooldown>('account_send_email_code', { email }),
  verifyEmailCode: (email: string, code: string) =>
    invokeCommand<AccountProfile>('account_verify_email_code', { email, code }),
  unbindEmail: () => invokeCommand<AccountProfile>('account_unbind_email'),
  avatarPath: () => invokeCommand<string | null>('account_avatar_path'),
  setAvatar: (contentsBase64: string) => invokeCommand<string>('account_set_avatar', { contentsBase64 }),
  clearAvatar: () => invokeCommand<null>('account_clear_avatar'),
}

export type AccountClient = typeof accountClient
