import { afterEach, describe, expect, it } from 'vitest'
import { setTransport } from '../bridge'
import { feedbackReadyCommand } from './profile'
import { hasBoundEmail, requireBoundEmail, requireVerifiedEmail } from './gate'
import { notifyAccountChanged, onAccountChanged } from './events'

function answer(name: string, replies: Record<string, { status: number; body: string }>) {
  const calls: string[] = []
  setTransport(async (command, body) => {
    calls.push(`${command} ${body}`)
    const reply = replies[command] ?? { status: 500, body: JSON.stringify(`Command ${command} not found`) }
    return { ...reply, seq: null }
  })
  return calls
}

afterEach(() => setTransport(null))

describe('the bound-e-mail gate', () => {
  it.each([
    [{ nickname: '', email: 'me@qq.com', mode: 'remote' }, null],
    [{ nickname: '', email: '   ', mode: 'remote' }, '请先到「账号」验证邮箱'],
    [{ nickname: '', email: '', mode: 'local' }, '请先到「账号」验证邮箱'],
  ])('%j', async (profile, refusal) => {
    const calls = answer('account_get', { account_get: { status: 200, body: JSON.stringify(profile) } })
    if (refusal) await expect(requireVerifiedEmail()).rejects.toBe(refusal)
    else await expect(requireBoundEmail()).resolves.toBeUndefined()
    expect(calls).toEqual(['account_get {}'])
  })

  it('passes the reading error through, and counts it as no address for chips', async () => {
    answer('account_get', { account_get: { status: 500, body: JSON.stringify('账号数据损坏') } })
    await expect(requireBoundEmail()).rejects.toBe('账号数据损坏')
    await expect(hasBoundEmail()).resolves.toBe(false)
  })
})

describe('the session test command', () => {
  it('is ready only for ok exactly true, unknown without a feedback service', async () => {
    answer('feedback_ready', { feedback_ready: { status: 200, body: '{"ok":true}' } })
    await expect(feedbackReadyCommand()).resolves.toBe(true)
    answer('feedback_ready', { feedback_ready: { status: 200, body: '{"ok":1}' } })
    await expect(feedbackReadyCommand()).resolves.toBe(false)
    answer('feedback_ready', { feedback_ready: { status: 500, body: '"读取账号失败: x"' } })
    await expect(feedbackReadyCommand()).resolves.toBe(false)
    answer('feedback_ready', {})
    await expect(feedbackReadyCommand()).resolves.toBe(null)
  })
})

describe('account-changed', () => {
  it('reaches listeners until they unsubscribe', () => {
    let heard = 0
    const off = onAccountChanged(() => heard++)
    notifyAccountChanged()
    off()
    notifyAccountChanged()
    expect(heard).toBe(1)
  })
})
