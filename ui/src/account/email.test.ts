import { describe, expect, it } from 'vitest'
import { SUGGESTION_DOMAINS, emailHint, emailSuggestions, isEmailAddress } from './email'

describe('isEmailAddress', () => {
  it.each([
    ['me@example.cn', true],
    ['  Me.Name+tag@Mail.Example.CN  ', true],
    ['a@b.c.', true], // characters on both sides of some "."
    ['a@b.', false], // the only "." has nothing after it
    ['a@.cn', false],
    ['me..you@example.cn', false],
    ['me@example..cn', false],
    ['me@example', false],
    ['@example.cn', false],
    ['me@', false],
    ['me@a@b.cn', false],
    ['m e@example.cn', false],
    ['me@exam\u3000ple.cn', false],
    ['', false],
  ])('%j -> %s', (text, expected) => {
    expect(isEmailAddress(text)).toBe(expected)
  })
})

describe('emailHint', () => {
  it.each([
    ['', ''],
    ['   ', ''],
    ['zhangsan', ''], // still typing the name part
    ['zhang san', '邮箱格式不对'],
    ['zhangsan@', '邮箱格式不对'],
    ['zhangsan@qq', '邮箱格式不对'],
    ['zhangsan@qq.com', ''],
    ['a@b@qq.com', '邮箱格式不对'],
    ['a..b@qq.com', '邮箱格式不对'],
  ])('%j -> %j', (text, expected) => {
    expect(emailHint(text)).toBe(expected)
  })
})

describe('emailSuggestions', () => {
  it('offers every domain, in order, for a plain name part', () => {
    expect(emailSuggestions(' ZhangSan ')).toEqual(SUGGESTION_DOMAINS.map((d) => `zhangsan@${d}`))
    expect(SUGGESTION_DOMAINS).toHaveLength(10)
  })

  it.each([
    ['zhangsan@1', ['zhangsan@163.com', 'zhangsan@126.com', 'zhangsan@139.com']],
    ['zhangsan@qq', ['zhangsan@qq.com']],
    ['zhangsan@qq.com', []], // the whole text is the only match
    ['zhangsan@163.co', ['zhangsan@163.com']],
    ['zhangsan@example', []],
    ['a', SUGGESTION_DOMAINS.map((d) => `a@${d}`)],
    ['', []],
    ['zhang san', []],
    ['a@b@q', []],
    ['.zhang', []],
    ['zhang.', []],
    ['zhang_san-1+x', SUGGESTION_DOMAINS.map((d) => `zhang_san-1+x@${d}`)],
    ['张三', []],
    ['-x@qq', []],
  ])('%j', (text, expected) => {
    expect(emailSuggestions(text)).toEqual(expected)
  })
})
