import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { AccountClient, AccountProfile } from './client'
import {
  FOOTER_AVATAR,
  FOOTER_LOCAL,
  FOOTER_NEED_EMAIL,
  FOOTER_REMOTE,
  createProfileSection,
  type ProfileDeps,
} from './profile'

const BOUND: AccountProfile = { nickname: '小明', email: 'me@qq.com', emailVerifiedAt: 5, mode: 'remote' }
const UNBOUND: AccountProfile = { nickname: '小明', email: '', mode: 'remote' }

function fakeClient(over: Partial<AccountClient> = {}): AccountClient {
  return {
    getProfile: vi.fn(async () => UNBOUND),
    saveNickname: vi.fn(async (nickname: string) => ({ ...UNBOUND, nickname })),
    sendEmailCode: vi.fn(async () => ({ cooldownSec: 60 })),
    verifyEmailCode: vi.fn(async (email: string) => ({ ...BOUND, email })),
    unbindEmail: vi.fn(async () => UNBOUND),
    avatarPath: vi.fn(async () => null),
    setAvatar: vi.fn(async () => '/data/avatar.jpg'),
    clearAvatar: vi.fn(async () => null),
    ...over,
  }
}

function setup(over: Partial<AccountClient> = {}, deps: Partial<ProfileDeps> = {}) {
  const client = fakeClient(over)
  const toasts: string[] = []
  const notify = vi.fn()
  const section = createProfileSection({
    client,
    feedbackReady: async () => true,
    makeAvatar: async () => '/9j/',
    avatarUrl: (path) => `asset://localhost/${encodeURIComponent(path)}`,
    toastSuccess: (t) => toasts.push(`ok:${t}`),
    toastError: (t) => toasts.push(`err:${t}`),
    notify,
    ...deps,
  })
  return { section, client, toasts, notify }
}

beforeEach(() => {
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
})

describe('the code request and its cooldown', () => {
  it('counts down from the answer and disables sending meanwhile', async () => {
    const { section, client } = setup({ sendEmailCode: vi.fn(async () => ({ cooldownSec: 3 })) })
    section.setAddress(' Me@QQ.com ')
    expect(section.canSend.value).toBe(true)
    await section.sendCode()
    expect(client.sendEmailCode).toHaveBeenCalledWith('Me@QQ.com')
    expect(section.state.codeSent).toBe(true)
    expect(section.state.banner).toEqual({ kind: 'ok', text: '验证码已发送' })
    expect(section.sendLabel.value).toBe('3s')
    expect(section.canSend.value).toBe(false)
    vi.advanceTimersByTime(2000)
    expect(section.sendLabel.value).toBe('1s')
    vi.advanceTimersByTime(1000)
    expect(section.state.cooldown).toBe(0)
    expect(section.sendLabel.value).toBe('发送验证码')
    expect(section.canSend.value).toBe(true)
  })

  it.each([[{ cooldownSec: 0 }], [{}], [null]])('an answer of %j starts 60 seconds', async (answer) => {
    const { section } = setup({ sendEmailCode: vi.fn(async () => answer as never) })
    section.setAddress('me@qq.com')
    await section.sendCode()
    expect(section.state.cooldown).toBe(60)
  })

  it('a new cooldown replaces the running one and leaving the page stops it', async () => {
    const { section } = setup()
    section.setAddress('me@qq.com')
    await section.sendCode()
    vi.advanceTimersByTime(59_000)
    expect(section.state.cooldown).toBe(1)
    vi.advanceTimersByTime(1000)
    await section.sendCode()
    expect(section.state.cooldown).toBe(60)
    vi.advanceTimersByTime(1000)
    expect(section.state.cooldown).toBe(59)
    section.dispose()
    vi.advanceTimersByTime(5000)
    expect(section.state.cooldown).toBe(59)
  })

  it('refuses a bad address in the banner without a request, and shows a refusal', async () => {
    const { section, client } = setup({ sendEmailCode: vi.fn(async () => Promise.reject('发送太频繁')) })
    section.setAddress('me@qq')
    expect(section.canSend.value).toBe(false)
    await section.sendCode()
    expect(section.state.banner).toEqual({ kind: 'err', text: '邮箱格式不对' })
    expect(client.sendEmailCode).not.toHaveBeenCalled()
    section.setAddress('me@qq.com')
    await section.sendCode()
    expect(section.state.banner).toEqual({ kind: 'err', text: '发送太频繁' })
    expect(section.state.codeSent).toBe(false)
    expect(section.state.sending).toBe(false)
    expect(section.state.address).toBe('me@qq.com') // nothing typed is lost
  })
})

describe('the verify button', () => {
  it.each([
    ['12345', false],
    ['123456', true],
    [' 12345', false],
    ['12345 ', false],
    [' 123456 ', true],
    ['1234567', false],
    ['', false],
  ])('code %j -> enabled %s', (code, enabled) => {
    const { section } = setup()
    section.state.code = code
    expect(section.canVerify.value).toBe(enabled)
  })

  it('is off while a verification runs', async () => {
    let finish: (p: AccountProfile) => void = () => {}
    const { section } = setup({ verifyEmailCode: vi.fn(() => new Promise<AccountProfile>((r) => (finish = r))) })
    section.setAddress('me@qq.com')
    section.state.code = '123456'
    const running = section.verify()
    expect(section.canVerify.value).toBe(false)
    finish(BOUND)
    await running
    expect(section.state.verifying).toBe(false)
  })
})

describe('verification and re-verification', () => {
  it('binds, clears the typed texts, tells the other pages', async () => {
    const { section, client, notify } = setup()
    await section.load()
    section.setAddress('me@qq.com')
    section.state.code = ' 246810 '
    await section.sendCode()
    await section.verify()
    expect(client.verifyEmailCode).toHaveBeenCalledWith('me@qq.com', '246810')
    expect(section.state.profile.email).toBe('me@qq.com')
    expect(section.state.address).toBe('')
    expect(section.state.code).toBe('')
    expect(section.state.codeSent).toBe(false)
    expect(section.state.session).toBe('valid')
    expect(section.state.banner).toEqual({ kind: 'ok', text: '邮箱已绑定' })
    expect(notify).toHaveBeenCalledTimes(1)
  })

  it('an expired session offers re-verification of the bound address', async () => {
    let ready = false
    const { section, client } = setup({ getProfile: vi.fn(async () => BOUND) }, { feedbackReady: async () => ready })
    await section.load()
    expect(section.state.session).toBe('invalid')
    section.startReverify()
    expect(section.codeAddress.value).toBe('me@qq.com')
    await section.sendCode()
    expect(client.sendEmailCode).toHaveBeenCalledWith('me@qq.com')
    section.state.code = '246810'
    ready = true
    await section.verify()
    expect(section.state.banner).toEqual({ kind: 'ok', text: '已重新验证' })
    expect(section.state.reverify).toBe(false)
    expect(section.state.session).toBe('valid')
  })

  it('knows nothing of the session in local mode or without a feedback service', async () => {
    const local = setup({ getProfile: vi.fn(async () => ({ ...BOUND, mode: 'local' as const })) })
    await local.section.load()
    expect(local.section.state.session).toBe('unknown')
    const none = setup({ getProfile: vi.fn(async () => BOUND) }, { feedbackReady: async () => null })
    await none.section.load()
    expect(none.section.state.session).toBe('unknown')
    const failing = setup({ getProfile: vi.fn(async () => BOUND) }, { feedbackReady: () => Promise.reject('x') })
    await failing.section.load()
    expect(failing.section.state.session).toBe('invalid')
  })

  it('a failed verification keeps what was typed', async () => {
    const { section, notify } = setup({ verifyEmailCode: vi.fn(() => Promise.reject('验证码错误')) })
    section.setAddress('me@qq.com')
    section.state.code = '000000'
    await section.verify()
    expect(section.state.banner).toEqual({ kind: 'err', text: '验证码错误' })
    expect(section.state.address).toBe('me@qq.com')
    expect(section.state.code).toBe('000000')
    expect(notify).not.toHaveBeenCalled()
  })
})

describe('nickname, avatar, unbinding and the footer', () => {
  it('saves a changed nickname only', async () => {
    const { section, client, toasts } = setup()
    await section.load()
    section.state.nickname = '  小明 '
    await section.saveNickname()
    expect(client.saveNickname).not.toHaveBeenCalled()
    section.state.nickname = ' 小红 '
    await section.saveNickname()
    expect(client.saveNickname).toHaveBeenCalledWith('小红')
    expect(section.state.nickname).toBe('小红')
    expect(toasts).toEqual(['ok:已保存昵称'])
  })

  it('refuses a picture over 8 MB before reading it and versions the shown picture', async () => {
    const makeAvatar = vi.fn(async () => '/9j/')
    const { section, toasts, notify } = setup({}, { makeAvatar })
    await section.chooseAvatar(new File([new Uint8Array(9 * 1024 * 1024)], 'big.png'))
    expect(makeAvatar).not.toHaveBeenCalled()
    expect(toasts).toEqual(['err:图片不要超过 8 MB'])
    await section.chooseAvatar(new File([new Uint8Array(10)], 'small.png'))
    expect(section.avatarSrc.value).toBe('asset://localhost/%2Fdata%2Favatar.jpg?t=1')
    await section.removeAvatar()
    expect(section.avatarSrc.value).toBe('')
    expect(section.state.avatarVersion).toBe(2)
    expect(notify).toHaveBeenCalledTimes(2)
    expect(toasts.slice(1)).toEqual(['ok:已更新头像', 'ok:已移除头像'])
  })

  it('the footer speaks of local mode until a remote profile arrives and drops the e-mail line once bound', async () => {
    const { section } = setup({ getProfile: vi.fn(async () => BOUND) })
    expect(section.footer.value).toBe(`${FOOTER_AVATAR} ${FOOTER_NEED_EMAIL} ${FOOTER_LOCAL}`)
    await section.load()
    expect(section.footer.value).toBe(`${FOOTER_AVATAR} ${FOOTER_REMOTE}`)
    await section.unbind()
    expect(section.footer.value).toBe(`${FOOTER_AVATAR} ${FOOTER_NEED_EMAIL} ${FOOTER_REMOTE}`)
    expect(section.state.session).toBe('unknown')
  })

  it('a failed load shows its text in the banner', async () => {
    const { section } = setup({ getProfile: vi.fn(() => Promise.reject('账号数据损坏')) })
    await section.load()
    expect(section.state.banner).toEqual({ kind: 'err', text: '账号数据损坏' })
    expect(section.state.profile.mode).toBe('local')
  })
})

describe('the suggestion list', () => {
  it('moves cyclically, takes the active entry and closes after losing the focus', () => {
    const { section } = setup()
    section.focusAddress()
    section.setAddress('me@1')
    expect(section.suggestions.value).toEqual(['me@163.com', 'me@126.com', 'me@139.com'])
    expect(section.suggestionsVisible.value).toBe(true)
    section.addressKey('ArrowUp')
    expect(section.state.activeSuggestion).toBe(2)
    section.addressKey('ArrowDown')
    section.addressKey('ArrowDown')
    expect(section.state.activeSuggestion).toBe(1)
    section.addressKey('Enter')
    expect(section.state.address).toBe('me@126.com')
    expect(section.suggestionsVisible.value).toBe(false)

    section.setAddress('you')
    expect(section.state.activeSuggestion).toBe(0)
    section.addressKey('Escape')
    expect(section.suggestionsVisible.value).toBe(false)
    section.focusAddress()
    section.blurAddress()
    vi.advanceTimersByTime(119)
    expect(section.suggestionsVisible.value).toBe(true)
    vi.advanceTimersByTime(1)
    expect(section.suggestionsVisible.value).toBe(false)
  })
})
