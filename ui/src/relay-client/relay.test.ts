import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { CommandError, FakeShell } from '../test-support/fakeShell'
import {
  RelayHttpError,
  errorMessageOf,
  friendlyRelayError,
  isRetryableRelayError,
  relayErrorMessage,
  relayStatusOf,
} from './errors'
import { relayFetch, relayJson } from './relay'

let shell: FakeShell
let answer: () => unknown

beforeEach(() => {
  shell = new FakeShell()
  answer = () => ({ status: 200, bodyText: '{}' })
  shell.on('relay_fetch', () => answer())
})
afterEach(() => shell.dispose())

async function failure(p: Promise<unknown>): Promise<RelayHttpError | Error> {
  try {
    await p
  } catch (error) {
    return error as Error
  }
  throw new Error('expected a failure')
}

describe('relayFetch arguments', () => {
  it('defaults to POST, sends nulls for what is absent, and only the form when both are given', async () => {
    await relayFetch({ path: '/chat/completions', body: { a: 1 } })
    await relayFetch({
      method: 'GET',
      path: '/models',
      body: { ignored: true },
      form: { fields: { n: '1' }, files: [] },
      channel: 'deepseek',
    })
    expect(shell.argsOf('relay_fetch')).toEqual([
      { method: 'POST', path: '/chat/completions', body: { a: 1 }, form: null, channel: null },
      { method: 'GET', path: '/models', body: null, form: { fields: { n: '1' }, files: [] }, channel: 'deepseek' },
    ])
  })

  it.each([
    ['the command text', 'Base URL 必须以 http:// 或 https:// 开头', undefined, 'Base URL 必须以 http:// 或 https:// 开头'],
    ['the relay wording for an empty text', '', undefined, '中转站连接失败'],
    ['the direct wording for an empty text', '', 'deepseek', 'DeepSeek 官方连接失败'],
  ])('a failed command becomes a RelayHttpError with status 0 and %s', async (_name, text, channel, message) => {
    answer = () => {
      throw new CommandError(text)
    }
    const error = await failure(relayFetch({ path: '/x', channel }))
    expect(error).toBeInstanceOf(RelayHttpError)
    expect(error).toMatchObject({ name: 'RelayHttpError', status: 0, message })
  })
})

describe('relayJson', () => {
  it('answers the parsed body of a 2xx answer', async () => {
    answer = () => ({ status: 201, bodyText: '{"data":[{"url":"https://x/a.png"}]}' })
    await expect(relayJson({ path: '/images/generations' })).resolves.toEqual({ data: [{ url: 'https://x/a.png' }] })
  })

  it.each([
    ['error.message of a JSON body', 400, '{"error":{"message":"  invalid api key  ","type":"auth"}}', undefined, 'invalid api key'],
    ['a plain-text body', 502, 'Bad gateway', undefined, '中转站请求失败 (502): Bad gateway'],
    ['an empty body', 502, '', undefined, '中转站请求失败 (502): 空响应'],
    ['the direct channel wording', 500, 'boom', 'deepseek', 'DeepSeek 官方请求失败 (500): boom'],
    ['the first 800 characters', 500, 'x'.repeat(900), undefined, `中转站请求失败 (500): ${'x'.repeat(800)}`],
  ])('a status outside 2xx throws with %s', async (_name, status, bodyText, channel, message) => {
    answer = () => ({ status, bodyText })
    const error = await failure(relayJson({ path: '/x', channel }))
    expect(error).toBeInstanceOf(RelayHttpError)
    expect(error).toMatchObject({ status, message })
  })

  it.each([
    ['an empty relay answer', '', undefined, '中转站返回空响应'],
    ['an empty direct answer', '  ', 'deepseek', 'DeepSeek 官方返回空响应'],
    ['a body that is not JSON', '<html>', 'deepseek', '中转站返回了无法解析的内容'],
  ])('a 2xx answer fails for %s', async (_name, bodyText, channel, message) => {
    answer = () => ({ status: 200, bodyText })
    const error = await failure(relayJson({ path: '/x', channel }))
    expect(error).not.toBeInstanceOf(RelayHttpError)
    expect(error.message).toBe(message)
  })
})

describe('error wording', () => {
  it.each([
    ['', ''],
    ['   ', ''],
    ['plain text', ''],
    ['{"message":" m "}', 'm'],
    ['{"error":"e"}', 'e'],
    ['{"error":{"message":"nested"}}', 'nested'],
    ['{"data":{"error":{"message":"deep"}}}', 'deep'],
    ['{"error":{"code":1}}', ''],
    ['["first"]', ''],
    ['{broken', ''],
    ['中转站请求失败 (400): {"error":{"message":"bad size"}}', 'bad size'],
    ['DeepSeek 官方请求失败 (401):\n{"message":"no key"}', 'no key'],
    ['中转站请求失败 (500): not json', ''],
  ])('relayErrorMessage(%j) = %j', (text, expected) => {
    expect(relayErrorMessage(text)).toBe(expected)
  })

  it.each([
    ['', '生成失败'],
    ['  ', '生成失败'],
    ['中转站请求失败 (400): {"message":"prompt too long"}', 'prompt too long'],
    ['  连不上中转站  ', '连不上中转站'],
  ])('friendlyRelayError(%j) = %j', (text, expected) => {
    expect(friendlyRelayError(text)).toBe(expected)
  })

  it.each([
    ['  x ', 'x'],
    [' ', ''],
    [42, ''],
    [null, ''],
    [{ message: ' ', error: 'fallback' }, 'fallback'],
    [{ message: 'm', error: 'e' }, 'm'],
    [{ error: { data: { message: 'd' } } }, 'd'],
  ])('errorMessageOf(%j) = %j', (value, expected) => {
    expect(errorMessageOf(value)).toBe(expected)
  })

  it('reads statuses and retryability', () => {
    expect(relayStatusOf(new RelayHttpError('x', 0))).toBe(0)
    expect(relayStatusOf({ status: 503 })).toBe(503)
    expect(relayStatusOf({ status: '503' })).toBeUndefined()
    expect(relayStatusOf(new Error('(503)'))).toBeUndefined()
    const retryable = [0, 429, 500, 503, 504].map((s) => isRetryableRelayError(new RelayHttpError('x', s)))
    const final = [400, 401, 404].map((s) => isRetryableRelayError(new RelayHttpError('x', s)))
    expect(retryable).toEqual([true, true, true, true, true])
    expect(final).toEqual([false, false, false])
    expect(isRetryableRelayError(new Error('plain'))).toBe(false)
  })
})
