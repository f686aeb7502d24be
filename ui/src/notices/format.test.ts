import { describe, expect, it } from 'vitest'
import { formatNoticeTime, noticeExcerpt, noticeKindLabel } from './format'

describe('notice texts', () => {
  it('excerpts a Markdown body', () => {
    const forty = '一二三四五六七八九十'.repeat(4)
    const cases: [string, string][] = [
      [forty, forty],
      [`${forty}多`, `${forty}…`],
      ['```ts\nconst a = 1\n```', ''],
      ['## 新版本\n\n修复了 `导出` 的问题，见 [说明](https://x.cn/a)。', '新版本 修复了 导出 的问题，见 说明。'],
      ['> **注意** _重要_ ~~旧~~\n\n\n  下一行  ', '注意 重要 旧 下一行'],
    ]
    for (const [body, excerpt] of cases) expect(noticeExcerpt(body), body).toBe(excerpt)
  })

  it('labels kind and time', () => {
    expect(noticeKindLabel('update')).toBe('更新')
    expect(noticeKindLabel('notice')).toBe('通知')
    expect(formatNoticeTime(new Date(2026, 2, 7, 9, 5).getTime())).toBe('3月7日 09:05')
    expect(formatNoticeTime(new Date(2026, 11, 17, 23, 59).getTime())).toBe('12月17日 23:59')
  })
})
