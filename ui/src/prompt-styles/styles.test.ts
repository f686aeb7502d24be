import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { BUILT_IN_STYLES } from '../catalog/builtin'
import type { PromptStyle } from '../catalog/types'
import { CommandError, FakeShell, withDocuments } from '../test-support/fakeShell'
import {
  addUserStyle,
  composePrompt,
  loadUserStyles,
  mergeStyles,
  removeUserStyle,
  saveUserStyles,
  updateUserStyle,
} from './styles'

const noir = BUILT_IN_STYLES[0] as PromptStyle

describe('composePrompt', () => {
  it.each([
    ['the prompt trimmed, without a style', '  a cat  ', undefined, 'a cat'],
    ['prompt then suffix', '  a cat  ', noir, `a cat, ${noir.suffix}`],
    ['prefix and suffix around an empty prompt', '   ', { prefix: ' wide shot ', suffix: ' warm ' }, 'wide shot, warm'],
    ['all three', 'dog', { prefix: 'photo of', suffix: 'bokeh' }, 'photo of, dog, bokeh'],
  ])('%s', (_name, prompt, style, expected) => {
    expect(composePrompt(prompt, style)).toBe(expected)
  })
})

describe('user style list', () => {
  it('adds at the head with a fresh id, a name cut to 12 characters and only usable optional fields', () => {
    const list = addUserStyle([], {
      name: '一二三四五六七八九十甲乙丙丁戊己庚辛壬癸',
      suffix: ' s ',
      prefix: ' ',
      hint: ' h ',
      exampleUrl: 'data:image/png;base64,AAAA',
    })
    expect(list).toEqual([{ id: expect.stringMatching(/^user-[0-9a-z]+-[0-9a-z]{1,5}$/), name: '一二三四五六七八九十甲乙', suffix: 's', hint: 'h' }])
    expect(addUserStyle(list, { name: 'x', suffix: '  ' })).toBe(list)
    expect(addUserStyle(list, { name: ' ', suffix: 'x' })).toBe(list)
  })

  it('drops the oldest when a 31st is added', () => {
    let list: PromptStyle[] = []
    for (let i = 0; i < 31; i++) list = addUserStyle(list, { name: `s${i}`, suffix: 'x' })
    expect(list).toHaveLength(30)
    expect(list[0]!.name).toBe('s30')
    expect(list.at(-1)!.name).toBe('s1')
  })

  it('updates in place, or adds at the head for an unknown id, and removes', () => {
    const list: PromptStyle[] = [
      { id: 'a', name: 'A', suffix: 'a' },
      { id: 'b', name: 'B', suffix: 'b', prefix: 'p' },
    ]
    expect(updateUserStyle(list, { id: 'b', name: 'B2', suffix: 'b2', exampleUrl: 'https://x/e.png' })).toEqual([
      list[0],
      { id: 'b', name: 'B2', suffix: 'b2', exampleUrl: 'https://x/e.png' },
    ])
    expect(updateUserStyle(list, { id: 'c', name: 'C', suffix: 'c' }).map((s) => s.id)).toEqual(['c', 'a', 'b'])
    expect(updateUserStyle(list, { id: 'a', name: 'A', suffix: '' })).toBe(list)
    expect(removeUserStyle(list, 'a')).toEqual([list[1]])
  })

  it('merges: a user style replaces the catalog one of its id in place, the others follow', () => {
    const mine: PromptStyle = { id: 'ink-wash', name: '我的水墨', suffix: 'ink' }
    const extra: PromptStyle = { id: 'user-1', name: 'U', suffix: 'u' }
    const merged = mergeStyles(BUILT_IN_STYLES as PromptStyle[], [extra, mine])
    expect(merged).toHaveLength(13)
    expect(merged[9]).toEqual(mine)
    expect(merged[12]).toEqual(extra)
  })
})

describe('styles.json', () => {
  let shell: FakeShell
  let docs: Map<string, unknown>
  beforeEach(() => {
    shell = new FakeShell()
    docs = withDocuments(shell)
    shell.on('backup_data_file', () => 'styles.broken-x.json')
  })
  afterEach(() => shell.dispose())

  it('writes version 1 with at most 30 items and reads them back', async () => {
    const list = Array.from({ length: 35 }, (_, i) => ({ id: `s${i}`, name: `S${i}`, suffix: 'x' }))
    await saveUserStyles(list)
    expect(docs.get('styles.json')).toEqual({ version: 1, items: list.slice(0, 30) })
    expect(await loadUserStyles()).toEqual(list.slice(0, 30))
  })

  it('reads a bare list, and nothing from a missing document', async () => {
    expect(await loadUserStyles()).toEqual([])
    docs.set('styles.json', [{ id: 'a', name: 'A', suffix: 'a' }, { id: 'b' }])
    expect(await loadUserStyles()).toEqual([{ id: 'a', name: 'A', suffix: 'a' }])
    expect(shell.argsOf('backup_data_file')).toEqual([])
  })

  it('puts an unreadable document aside and starts with no styles', async () => {
    shell.on('read_data_json', () => {
      throw new CommandError('JSON 无法解析: trailing characters at line 1 column 3')
    })
    expect(await loadUserStyles()).toEqual([])
    docs.set('styles.json', { items: 'no' })
    shell.on('read_data_json', () => docs.get('styles.json'))
    expect(await loadUserStyles()).toEqual([])
    expect(shell.argsOf('backup_data_file')).toEqual([{ fileName: 'styles.json' }, { fileName: 'styles.json' }])
  })

  it('throws the failed write as its text', async () => {
    shell.on('write_data_json', () => {
      throw new CommandError('替换数据文件失败: x')
    })
    await expect(saveUserStyles([])).rejects.toThrow('替换数据文件失败: x')
  })
})
