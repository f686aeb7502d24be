import { afterEach, describe, expect, it } from 'vitest'
import { logToFile, maskLogMessage } from './log'
import { fakeCommands, type FakeCommands } from '../frame/testing'

describe('maskLogMessage', () => {
  it.each([
    ['key sk-abcdefgh1234 used', 'key sk-*** used'],
    ['short sk-abc stays', 'short sk-abc stays'],
    ['two sk-AAAAAAAA_-9 and sk-BBBBBBBBBBBBBBBB.', 'two sk-*** and sk-***.'],
    ['Authorization: Bearer abc.def-ghi', 'Authorization: Bearer ***'],
    ['authorization: bearer\ttoken123 next', 'authorization: Bearer *** next'],
    ['BEARER    xyz', 'Bearer ***'],
    ['no secret here', 'no secret here'],
    ['bearer', 'bearer'],
  ])('%j → %j', (input, expected) => {
    expect(maskLogMessage(input)).toBe(expected)
  })
})

describe('logToFile', () => {
  let fake: FakeCommands
  afterEach(() => fake.restore())

  it('sends the masked message and swallows every failure', async () => {
    fake = fakeCommands({ append_log: () => null })
    await logToFile('error', '请求失败 Bearer sk-secretsecret')
    expect(fake.callsOf('append_log')).toEqual([{ level: 'error', message: '请求失败 Bearer ***' }])

    fake.handlers.append_log = () => {
      throw '写入失败'
    }
    await expect(logToFile('warn', 'x')).resolves.toBeUndefined()
  })
})
