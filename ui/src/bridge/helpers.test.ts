import { describe, expect, it, vi } from 'vitest'
import { errorText } from './errors'
import { makeId } from './ids'

describe('errorText', () => {
  it.each([
    ['an Error', new Error('写入失败: 磁盘已满'), '写入失败: 磁盘已满'],
    ['a TypeError', new TypeError('Load failed'), 'Load failed'],
    ['a command error text', '文件不存在', '文件不存在'],
    ['an object with a message', { message: '已取消' }, '已取消'],
    ['a number', 42, '42'],
    ['null', null, 'null'],
    ['undefined', undefined, 'undefined'],
  ])('%s', (_label, value, expected) => {
    expect(errorText(value)).toBe(expected)
  })
})

describe('makeId', () => {
  it.each([
    [0.123456789, 'run-loyw3v28-4fzzzx'],
    [0.5, 'run-loyw3v28-i'],
    [0, 'run-loyw3v28-'],
  ])('with random %d at 1 700 000 000 000 ms', (random, expected) => {
    vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000)
    vi.spyOn(Math, 'random').mockReturnValue(random)
    expect(makeId('run')).toBe(expected)
  })

  it('has the shape prefix-time-random with real time and chance', () => {
    expect(makeId('graph')).toMatch(/^graph-[0-9a-z]{8}-[0-9a-z]{0,6}$/)
  })
})
