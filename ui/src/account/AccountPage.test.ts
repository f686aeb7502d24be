import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { CommandError, FakeShell } from '../test-support/fakeShell'
import AccountPage from './AccountPage.vue'
import AccountAvatar from './AccountAvatar.vue'
import { registerAccountGroup } from './groups'

let shell: FakeShell | null = null
afterEach(() => {
  shell?.dispose()
  shell = null
})

function fakeAccount(profile: Record<string, unknown>, ready: boolean | 'missing') {
  shell = new FakeShell()
  let current = { ...profile }
  shell.on('account_get', () => current)
  shell.on('account_avatar_path', () => null)
  shell.on('app_version', () => '0.1.3')
  if (ready !== 'missing') shell.on('feedback_ready', () => ({ ok: ready }))
  shell.on('account_send_email_code', () => ({ cooldownSec: 60 }))
  shell.on('account_verify_email_code', (args) => {
    if (args.code !== '482913') throw new CommandError('本地模式：验证码不对（固定为 482913）')
    current = { ...current, email: String(args.email).trim().toLowerCase(), emailVerifiedAt: 1 }
    return current
  })
  shell.on('account_unbind_email', () => {
    current = { nickname: current.nickname, email: '', mode: current.mode }
    return current
  })
  return shell
}

describe('AccountPage', () => {
  it('shows the expiry line and re-verification for a bound address whose session ended', async () => {
    fakeAccount({ nickname: '小明', email: 'me@qq.com', emailVerifiedAt: 5, mode: 'remote' }, false)
    const page = mount(AccountPage)
    await flushPromises()
    expect(page.get('[data-testid="account-email"]').text()).toBe('me@qq.com')
    expect(page.text()).toContain('登录已过期，重新验证后才能发反馈和发布模板')
    expect(page.findAll('button').map((b) => b.text())).toContain('重新验证')
    expect(page.text()).toContain('验证码 10 分钟内有效。')
    expect(page.text()).not.toContain('验证邮箱后才能生成。')
    page.unmount()
  })

  it('binds in local mode with the fixed code and hosts registered groups in order', async () => {
    const off = registerAccountGroup('watermark', defineComponent({ render: () => h('section', { class: 'g-watermark' }) }))
    const offFirst = registerAccountGroup('relayChannel', defineComponent({ render: () => h('section', { class: 'g-relay' }) }))
    fakeAccount({ nickname: '', email: '', mode: 'local' }, 'missing')
    const page = mount(AccountPage)
    await flushPromises()
    expect(page.text()).toContain('本地模式：验证码固定为 482913')
    expect(page.text()).toContain('本地模式不检查更新')
    const order = page.findAll('section').map((s) => s.classes().join(' '))
    expect(order.indexOf('g-relay')).toBeLessThan(order.indexOf('g-watermark'))

    await page.get('input[type="email"]').setValue('Me@QQ.com')
    const send = page.findAll('button').find((b) => b.text() === '发送验证码')!
    await send.trigger('click')
    await flushPromises()
    expect(page.get('[data-testid="account-banner"]').text()).toBe('验证码已发送')
    const verify = () => page.findAll('button').find((b) => b.text() === '验证并绑定')!
    await page.get('input[placeholder="6 位数字"]').setValue('12345')
    expect(verify().attributes('disabled')).toBeDefined()
    await page.get('input[placeholder="6 位数字"]').setValue('482913')
    await verify().trigger('click')
    await flushPromises()
    expect(page.get('[data-testid="account-email"]').text()).toBe('me@qq.com')
    expect(page.get('[data-testid="account-banner"]').text()).toBe('邮箱已绑定')
    expect(shell!.names()).not.toContain('feedback_ready') // local mode: the session is not asked about
    page.unmount()
    off()
    offFirst()
  })
})

describe('AccountAvatar', () => {
  it.each([
    [{ alias: ' 小明 ' }, '小', false],
    [{ alias: '   ' }, '未', false],
    [{ alias: '', emptyLetter: 'Q' }, 'Q', false],
    [{ alias: '小明', src: 'asset://localhost/a.jpg' }, '', true],
  ])('%j', (props, letter, photo) => {
    const avatar = mount(AccountAvatar, { props })
    expect(avatar.text()).toBe(letter)
    expect(avatar.classes('is-photo')).toBe(photo)
    expect(avatar.find('img').exists()).toBe(photo)
    expect(avatar.attributes('aria-hidden')).toBe('true')
  })
})
