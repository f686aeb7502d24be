import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { afterEach, describe, expect, test } from 'vitest'
// @ts-expect-error: a plain Node script without type declarations
import { checkSheet, checkStyles, selectorProblem } from './check-styles.mjs'

interface Problem {
  file: string
  line: number
  selector: string
  message: string
}
const check = checkStyles as (uiDir: string) => Problem[]

describe('a selector stays in its page', () => {
  const roots = ['page', 'page-dialog', 'is-page-dragging']
  test.each([
    ['.page', true],
    ['.page .x', true],
    ['.page.is-open > .x', true],
    ['.page-dialog .x + .y', true],
    [':where(.page, .page-dialog) .x', true],
    [':is(.page) > .x:hover', true],
    [':root.dark .page .x', true],
    ['html.is-window-hidden .page .x', true],
    ['body.is-page-dragging', true],
    ['.x', false],
    ['.x .page', false],
    ['.page-other .x', false],
    ['.x:not(.page)', false],
    [':where(.page, .other) .x', false],
    [':where() .x', false],
    [':root.dark .x', false],
    ['html .x', false],
    ['body', false],
    ['button', false],
    ['[data-page] .x', false],
  ])('%s → inside: %s', (selector, inside) => {
    expect(selectorProblem(selector, roots) === null).toBe(inside)
  })
})

describe('one sheet', () => {
  test('names the line and selector of every rule that leaves its roots, inside @media too', () => {
    const css = [
      '/* roots: .page */',
      '.page .a { color: red; }',
      '.b,',
      '.page .c { color: red; }',
      '@media (max-width: 600px) {',
      '  .d { color: red; }',
      '}',
      '@keyframes page-spin { from { opacity: 0; } to { opacity: 1; } }',
    ].join('\n')
    const { roots, problems } = checkSheet({ file: 'src/p/page.css', css, firstLine: 10 })
    expect(roots).toEqual(['page'])
    expect(problems.map((p: Problem) => [p.line, p.selector])).toEqual([
      [12, '.b'],
      [15, '.d'],
    ])
  })

  test('a sheet without roots, and !important, are faults', () => {
    expect(checkSheet({ file: 'x.css', css: '.page .a { color: red; }' }).problems[0].message).toMatch(/declares no root/)
    const forced = checkSheet({ file: 'x.css', css: '/* roots: .page */\n.page .a {\n  color: red !important;\n}' }).problems
    expect(forced).toMatchObject([{ line: 3, selector: '.page .a' }])
    expect(forced[0].message).toMatch(/!important on color/)
  })
})

describe('the sheets of a tree', () => {
  let ui = ''
  afterEach(() => rmSync(ui, { recursive: true, force: true }))

  function tree(files: Record<string, string>): void {
    ui = mkdtempSync(join(tmpdir(), 'check-styles-'))
    for (const [name, text] of Object.entries(files)) {
      mkdirSync(dirname(join(ui, name)), { recursive: true })
      writeFileSync(join(ui, name), text)
    }
  }

  test('checks plain sheets and plain <style> blocks, skips scoped ones and the shared widgets', () => {
    tree({
      'src/chat/chat.css': '/* roots: .chat */\n.chat .a {}\n',
      'src/grid/grid.css': '/* roots: .grid */\n.grid .a {}\n.btn {}\n',
      'src/studio/Studio.vue': '<template><div class="studio" /></template>\n\n<style>\n/* roots: .studio */\n.studio .a {}\n.leak {}\n</style>\n',
      'src/lan/Lan.vue': '<template><div /></template>\n<style scoped>\n.anything {}\n</style>\n<style module>\n.other {}\n</style>\n',
      'src/lan/dialogs.css': '.lan-button {}\n',
      'src/lan/Dialog.vue': '<template><div /></template>\n<style scoped src="./dialogs.css"></style>\n',
      'src/work/dialogs.css': '.work-button {}\n',
      'src/work/A.vue': '<template><div /></template>\n<style scoped src="./dialogs.css"></style>\n',
      'src/work/B.vue': '<template><div /></template>\n<style src="./dialogs.css"></style>\n',
      'src/frame/styles/base.css': '.row-button {}\nbutton {}\n',
      'src/widgets/overlay.css': '.overlay-sheet {}\n',
    })
    const found = check(ui).map((p) => `${p.file}:${p.line} ${p.selector}`)
    expect(found.sort()).toEqual(['src/grid/grid.css:3 .btn', 'src/studio/Studio.vue:6 .leak', 'src/work/dialogs.css:1 '])
  })

  test('two sheets may not claim the same root', () => {
    tree({
      'src/a/a.css': '/* roots: .page .a-dialog */\n.page .x {}\n',
      'src/b/b.css': '/* roots: .page */\n.page .y {}\n',
    })
    expect(check(ui)).toEqual([{ file: 'src/b/b.css', line: 1, selector: '.page', message: 'root already belongs to src/a/a.css' }])
  })
})
