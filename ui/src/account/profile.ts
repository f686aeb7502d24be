import { computed, reactive } from 'vue'
import { errorText, invokeCommand, localFileUrl } from '../bridge'
import { accountClient, type AccountClient, type AccountProfile } from './client'
import { EMAIL_FORMAT_ERROR, emailHint, emailSuggestions, isEmailAddress } from './email'
import { notifyAccountChanged } from './events'
import { AVATAR_MAX_FILE_BYTES, makeAvatarJpeg } from './avatar'

export type SessionState = 'unknown' | 'valid' | 'invalid'
export interface Banner {
  kind: 'ok' | 'err'
  text: string
}

/** What the profile section needs from outside; tests give their own. */
export interface ProfileDeps {
  client: AccountClient
  /** Whether the feedback service accepts the session (a rejection counts as not ready). */
  feedbackReady: () => Promise<boolean | null>
  makeAvatar: (file: Blob) => Promise<string>
  avatarUrl: (path: string) => string
  toastSuccess: (text: string) => void
  toastError: (text: string) => void
  notify: () => void
}

export const DEFAULT_COOLDOWN_SEC = 60
export const NICKNAME_MAX = 20
export const CODE_LENGTH = 6
/** How long the suggestion list stays after the address field loses the focus. */
export const SUGGESTION_CLOSE_MS = 120

export const FOOTER_AVATAR = '头像只存在本机，点头像更换。邻座里同事能看见，不会上传。'
export const FOOTER_NEED_EMAIL = '验证邮箱后才能生成。'
export const FOOTER_LOCAL = '本地模式：验证码固定为 482913，服务端上线后改为真实邮件。'
export const FOOTER_REMOTE = '验证码 10 分钟内有效。'
export const SESSION_EXPIRED_LINE = '登录已过期，重新验证后才能发反馈和发布模板'

/**
 * The feedback readiness command. The session test counts its failure as "not ready", except when
 * the program has no feedback service built in yet: then nothing is known about the session.
 */
export async function feedbackReadyCommand(): Promise<boolean | null> {
  try {
    const answer = await invokeCommand<{ ok?: unknown }>('feedback_ready')
    return answer?.ok === true
  } catch (error) {
    if (/^Command \S+ not found$/.test(errorText(error))) return null
    return false
  }
}

export function defaultProfileDeps(toasts: { success: (t: string) => void; error: (t: string) => void }): ProfileDeps {
  return {
    client: accountClient,
    feedbackReady: feedbackReadyCommand,
    makeAvatar: (file) => makeAvatarJpeg(file),
    avatarUrl: (path) => localFileUrl(path),
    toastSuccess: toasts.success,
    toastError: toasts.error,
    notify: notifyAccountChanged,
  }
}

/** The characters of a text (code points), as a field's length limit counts them. */
function length(text: string): number {
  return [...text].length
}

/** The profile section's state and actions: everything the account page's first group does. */
export function createProfileSection(deps: ProfileDeps) {
  const state = reactive({
    profile: { nickname: '', email: '', mode: 'local' } as AccountProfile,
    nickname: '',
    address: '',
    code: '',
    codeSent: false,
    cooldown: 0,
    sending: false,
    verifying: false,
    reverify: false,
    session: 'unknown' as SessionState,
    avatarPath: '',
    avatarVersion: 0,
    suggestOpen: false,
    activeSuggestion: 0,
    focused: false,
    banner: null as Banner | null,
  })

  let cooldownTimer: ReturnType<typeof setInterval> | null = null
  let blurTimer: ReturnType<typeof setTimeout> | null = null

  const bound = computed(() => state.profile.email.trim() !== '')
  const codeAddress = computed(() => (state.reverify ? state.profile.email : state.address.trim()))
  const suggestions = computed(() => emailSuggestions(state.address))
  const suggestionsVisible = computed(() => state.suggestOpen && state.focused && suggestions.value.length > 0)
  const hint = computed(() => emailHint(state.address))
  const canSend = computed(() => !state.sending && state.cooldown === 0 && isEmailAddress(codeAddress.value))
  const canVerify = computed(() => !state.verifying && length(state.code.trim()) === CODE_LENGTH)
  const sendLabel = computed(() => (state.cooldown > 0 ? `${state.cooldown}s` : '发送验证码'))
  const avatarSrc = computed(() => {
    if (!state.avatarPath) return ''
    const url = deps.avatarUrl(state.avatarPath)
    if (!url) return ''
    return `${url}${url.includes('?') ? '&' : '?'}t=${state.avatarVersion}`
  })
  const footer = computed(() =>
    [FOOTER_AVATAR, bound.value ? '' : FOOTER_NEED_EMAIL, state.profile.mode === 'local' ? FOOTER_LOCAL : FOOTER_REMOTE]
      .filter((s) => s)
      .join(' '),
  )

  function setBanner(kind: Banner['kind'], text: string) {
    state.banner = { kind, text }
  }

  function takeProfile(profile: AccountProfile) {
    state.profile = profile
  }

  function stopCooldown() {
    if (cooldownTimer !== null) clearInterval(cooldownTimer)
    cooldownTimer = null
  }

  function startCooldown(seconds: number) {
    stopCooldown()
    state.cooldown = seconds
    if (seconds <= 0) return
    cooldownTimer = setInterval(() => {
      state.cooldown = Math.max(0, state.cooldown - 1)
      if (state.cooldown === 0) stopCooldown()
    }, 1000)
  }

  async function sessionTest() {
    if (state.profile.mode !== 'remote' || !bound.value) {
      state.session = 'unknown'
      state.reverify = false
      return
    }
    let ready: boolean | null
    try {
      ready = await deps.feedbackReady()
    } catch {
      ready = false
    }
    if (ready === null) {
      state.session = 'unknown'
    } else if (ready) {
      state.session = 'valid'
      state.reverify = false
    } else {
      state.session = 'invalid'
    }
  }

  async function load() {
    try {
      const profile = await deps.client.getProfile()
      takeProfile(profile)
      state.nickname = profile.nickname
      state.avatarPath = (await deps.client.avatarPath()) ?? ''
      await sessionTest()
    } catch (error) {
      setBanner('err', errorText(error))
    }
  }

  async function saveNickname() {
    const typed = state.nickname.trim()
    if (typed === state.profile.nickname) return
    try {
      const profile = await deps.client.saveNickname(typed)
      takeProfile(profile)
      state.nickname = profile.nickname
      deps.toastSuccess('已保存昵称')
    } catch (error) {
      deps.toastError(errorText(error))
    }
  }

  async function chooseAvatar(file: File) {
    if (file.size > AVATAR_MAX_FILE_BYTES) {
      deps.toastError('图片不要超过 8 MB')
      return
    }
    try {
      const contents = await deps.makeAvatar(file)
      state.avatarPath = await deps.client.setAvatar(contents)
      state.avatarVersion += 1
      deps.notify()
      deps.toastSuccess('已更新头像')
    } catch (error) {
      deps.toastError(errorText(error))
    }
  }

  async function removeAvatar() {
    try {
      await deps.client.clearAvatar()
      state.avatarPath = ''
      state.avatarVersion += 1
      deps.notify()
      deps.toastSuccess('已移除头像')
    } catch (error) {
      deps.toastError(errorText(error))
    }
  }

  async function sendCode() {
    const address = codeAddress.value
    if (!isEmailAddress(address)) {
      setBanner('err', EMAIL_FORMAT_ERROR)
      return
    }
    state.sending = true
    try {
      const answer = await deps.client.sendEmailCode(address)
      state.codeSent = true
      const seconds = Number(answer?.cooldownSec)
      startCooldown(Number.isFinite(seconds) && seconds > 0 ? Math.ceil(seconds) : DEFAULT_COOLDOWN_SEC)
      setBanner('ok', '验证码已发送')
    } catch (error) {
      setBanner('err', errorText(error))
    } finally {
      state.sending = false
    }
  }

  async function verify() {
    if (!canVerify.value) return
    const wasReverify = state.reverify
    state.verifying = true
    try {
      const profile = await deps.client.verifyEmailCode(codeAddress.value, state.code.trim())
      takeProfile(profile)
      state.address = ''
      state.code = ''
      state.codeSent = false
      state.reverify = false
      await sessionTest()
      deps.notify()
      setBanner('ok', wasReverify ? '已重新验证' : '邮箱已绑定')
    } catch (error) {
      setBanner('err', errorText(error))
    } finally {
      state.verifying = false
    }
  }

  async function unbind() {
    try {
      const profile = await deps.client.unbindEmail()
      takeProfile(profile)
      state.reverify = false
      state.codeSent = false
      state.code = ''
      state.session = 'unknown'
      deps.notify()
      deps.toastSuccess('已解绑邮箱')
    } catch (error) {
      deps.toastError(errorText(error))
    }
  }

  function startReverify() {
    state.reverify = true
    state.address = state.profile.email
    state.code = ''
    state.codeSent = false
  }

  // --- the address field and its suggestion list ---

  function setAddress(text: string) {
    state.address = text
    state.activeSuggestion = 0 // every change of the list starts at its first entry
    state.suggestOpen = true
  }

  function focusAddress() {
    if (blurTimer !== null) clearTimeout(blurTimer)
    blurTimer = null
    state.focused = true
    state.suggestOpen = true
  }

  function blurAddress() {
    if (blurTimer !== null) clearTimeout(blurTimer)
    blurTimer = setTimeout(() => {
      blurTimer = null
      state.focused = false
      state.suggestOpen = false
    }, SUGGESTION_CLOSE_MS)
  }

  function takeSuggestion(index: number) {
    const chosen = suggestions.value[index]
    if (chosen === undefined) return
    state.address = chosen
    state.activeSuggestion = 0
    state.suggestOpen = false
  }

  /** Keys of the address field; answers whether the key was handled. */
  function addressKey(key: string): boolean {
    const list = suggestions.value
    if (key === 'Escape') {
      state.suggestOpen = false
      return true
    }
    if (!suggestionsVisible.value) {
      if (key === 'Enter') {
        // The same request as the send button, which is off while sending and during the cooldown.
        if (!state.sending && state.cooldown === 0) void sendCode()
        return true
      }
      return false
    }
    if (key === 'ArrowDown') {
      state.activeSuggestion = (state.activeSuggestion + 1) % list.length
      return true
    }
    if (key === 'ArrowUp') {
      state.activeSuggestion = (state.activeSuggestion - 1 + list.length) % list.length
      return true
    }
    if (key === 'Enter') {
      takeSuggestion(state.activeSuggestion)
      return true
    }
    return false
  }

  function dispose() {
    stopCooldown()
    if (blurTimer !== null) clearTimeout(blurTimer)
    blurTimer = null
  }

  return {
    state,
    bound,
    codeAddress,
    suggestions,
    suggestionsVisible,
    hint,
    canSend,
    canVerify,
    sendLabel,
    avatarSrc,
    footer,
    load,
    sessionTest,
    saveNickname,
    chooseAvatar,
    removeAvatar,
    sendCode,
    verify,
    unbind,
    startReverify,
    setAddress,
    focusAddress,
    blurAddress,
    takeSuggestion,
    addressKey,
    dispose,
    NICKNAME_MAX,
  }
}

export type ProfileSection = ReturnType<typeof createProfileSection>
