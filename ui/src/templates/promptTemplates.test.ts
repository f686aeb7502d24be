import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { CommandError, FakeShell, withDocuments } from '../test-support/fakeShell'
import {
  PROMPT_TEMPLATES_FILE,
  fillTemplate,
  loadPromptTemplates,
  savePromptTemplates,
  templateVariables,
  upsertPromptTemplate,
  type PromptTemplate,
} from './promptTemplates'

let shell: FakeShell
let docs: Map<string, unknown>
beforeEach(() => {
  shell = new FakeShell()
  docs = withDocuments(shell)
})
afterEach(() => shell.dispose())

function tpl(i: number, usedAt: number): PromptTemplate {
  return { id: `tpl-${i}`, name: `n${i}`, prompt: `p${i}`, createdAt: i, usedAt }
}

describe('prompt templates', () => {
  it('saving the same prompt twice keeps one template with the latest name and reports the update', () => {
    const first = upsertPromptTemplate([], { name: '', prompt: '  一只   橘猫\n在窗台上晒太阳吧  ' }, 10)
    expect(first.updated).toBe(false)
    expect(first.items[0]).toMatchObject({ name: '一只 橘猫 在窗台上', prompt: '一只   橘猫\n在窗台上晒太阳吧', createdAt: 10, usedAt: 10 })
    expect(first.items[0]!.id).toMatch(/^tpl-[0-9a-z]+-[0-9a-z]{5}$/)
    const second = upsertPromptTemplate(first.items, { name: '猫', prompt: '一只   橘猫\n在窗台上晒太阳吧' }, 20)
    expect(second.updated).toBe(true)
    expect(second.items).toEqual([{ ...first.items[0]!, name: '猫', usedAt: 20 }])
  })

  it('the 51st template drops the least recently used one', () => {
    const list = Array.from({ length: 50 }, (_, i) => tpl(i, 100 + i))
    list[3] = tpl(3, 1)
    const { items } = upsertPromptTemplate(list, { name: '新', prompt: '新的' }, 1000)
    expect(items).toHaveLength(50)
    expect(items.map((t) => t.id)).not.toContain('tpl-3')
    expect(items[0]!.prompt).toBe('新的')
  })

  it('loads a bare list, drops items without a prompt and names the unnamed', async () => {
    docs.set(PROMPT_TEMPLATES_FILE, [{ id: 'tpl-a', prompt: '  红色连衣裙 ', usedAt: 1 }, { id: 'tpl-b', name: 'x', prompt: ' ' }, 'bad'])
    expect(await loadPromptTemplates()).toEqual([{ id: 'tpl-a', name: '红色连衣裙', prompt: '红色连衣裙', createdAt: 0, usedAt: 1 }])
  })

  it('never writes over a document it could not read', async () => {
    shell.on('read_data_json', () => {
      throw new CommandError('读取失败')
    })
    expect(await loadPromptTemplates()).toEqual([])
    await expect(savePromptTemplates([tpl(1, 1)])).rejects.toBe('读取失败')
    expect(shell.argsOf('write_data_json')).toEqual([])
  })

  it.each([
    ['商品 twice, once with blanks, then 颜色', '{{商品}}的{{ 商品 }}，{{颜色}}', ['商品', '颜色'], { 商品: '鞋', 颜色: '红' }, '鞋的鞋，红'],
    ['a 33-character name is no variable', `{{${'a'.repeat(33)}}} {{${'b'.repeat(32)}}}`, ['b'.repeat(32)], {}, `{{${'a'.repeat(33)}}} {{${'b'.repeat(32)}}}`],
    ['ten names give eight; the ninth stays written', Array.from({ length: 10 }, (_, i) => `{{v${i}}}`).join(''), Array.from({ length: 8 }, (_, i) => `v${i}`), Object.fromEntries(Array.from({ length: 10 }, (_, i) => [`v${i}`, `${i}`])), '01234567{{v8}}{{v9}}'],
    ['a name without a value stays, an empty value counts', '{{a}}-{{b}}', ['a', 'b'], { a: '' }, '-{{b}}'],
  ])('variables: %s', (_name, text, names, values, filled) => {
    expect(templateVariables(text)).toEqual(names)
    expect(fillTemplate(text, values as Record<string, string>)).toBe(filled)
  })
})
