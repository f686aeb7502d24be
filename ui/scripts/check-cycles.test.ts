import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterEach, describe, expect, test } from 'vitest'
// @ts-expect-error: a plain Node script without type declarations
import * as checkCycles from './check-cycles.mjs'

type Graph = Map<string, Map<string, string[]>>
interface Entry {
  modules: string[]
  reason: string
}
const { includeGraph, circles, roundTrip, judge, importCircles, cruise } = checkCycles as {
  includeGraph: (texts: Record<string, string>) => Graph
  circles: (graph: Graph) => string[][]
  roundTrip: (graph: Graph, part: string[]) => { from: string; to: string; lines: string[] }[]
  judge: (found: string[][], allowed: Entry[]) => { unlisted: string[][]; stale: Entry[] }
  importCircles: (report: unknown) => string[][]
  cruise: (uiDir: string, paths: string[]) => unknown
}

const include = (...names: string[]) => names.map((n) => `#include "${n}"`).join('\n')

describe('native include circles', () => {
  test.each<[string, Record<string, string>, string[][]]>([
    ['a source including its own header', { 'a/x.hpp': '', 'a/x.cpp': include('a/x.hpp') }, []],
    [
      'two modules whose sources include each other’s header',
      { 'a/x.hpp': '', 'a/x.cpp': include('a/x.hpp', 'a/y.hpp'), 'a/y.hpp': '', 'a/y.cpp': include('a/x.hpp') },
      [['a/x', 'a/y']],
    ],
    [
      'one way through headers and sources',
      { 'a/x.hpp': include('a/y.hpp'), 'a/y.hpp': include('b/z.hpp'), 'b/z.hpp': '', 'b/z.cpp': include('b/z.hpp') },
      [],
    ],
    [
      'three modules round, one of them only a source',
      { 'a/x.hpp': include('a/y.hpp'), 'a/y.hpp': '', 'a/y.cpp': include('a/z.hpp'), 'a/z.hpp': '', 'a/z.cpp': include('a/x.hpp') },
      [['a/x', 'a/y', 'a/z']],
    ],
    ['an include found beside the including file', { 'a/x.hpp': include('y.hpp'), 'a/y.hpp': include('a/x.hpp') }, [['a/x', 'a/y']]],
    [
      'system, generated and unknown headers',
      { 'a/x.hpp': '#include <vector>\n' + include('build_config.hpp', 'x.hpp.in'), 'a/x.cpp': include('a/x.hpp') },
      [],
    ],
    ['an include inside a line comment is none', { 'a/x.hpp': '// #include "a/y.hpp"', 'a/y.hpp': include('a/x.hpp') }, []],
    [
      'two separate circles',
      { 'a.hpp': include('b.hpp'), 'b.hpp': '', 'b.cpp': include('a.hpp'), 'c.hpp': include('d.hpp'), 'd.hpp': include('c.hpp') },
      [
        ['a', 'b'],
        ['c', 'd'],
      ],
    ],
  ])('%s', (_, texts, expected) => {
    expect(circles(includeGraph(texts))).toEqual(expected)
  })

  test('a long chain is walked without deep recursion', () => {
    const texts: Record<string, string> = {}
    const n = 20_000
    for (let i = 0; i < n; i++) texts[`m${i}.hpp`] = include(`m${(i + 1) % n}.hpp`)
    const found = circles(includeGraph(texts))
    expect(found).toHaveLength(1)
    expect(found[0]).toHaveLength(n)
  })

  test('the report names the include lines of the shortest way round', () => {
    const graph = includeGraph({
      'a.hpp': include('b.hpp', 'c.hpp'),
      'b.hpp': '',
      'b.cpp': '#pragma once\n' + include('b.hpp', 'a.hpp'),
      'c.hpp': include('a.hpp'),
    })
    expect(circles(graph)).toEqual([['a', 'b', 'c']])
    expect(roundTrip(graph, ['a', 'b', 'c'])).toEqual([
      { from: 'a', to: 'b', lines: ['a.hpp:1'] },
      { from: 'b', to: 'a', lines: ['b.cpp:3'] },
    ])
  })
})

describe('listed circles', () => {
  const entry = (...modules: string[]): Entry => ({ modules, reason: 'a reason' })
  test.each<[string, string[][], Entry[], string[][], Entry[]]>([
    ['nothing found, nothing listed', [], [], [], []],
    ['a circle not listed', [['a', 'b']], [], [['a', 'b']], []],
    ['a listed circle', [['a', 'b']], [entry('b', 'a')], [], []],
    ['a circle within a wider entry', [['a', 'b']], [entry('a', 'b', 'c')], [], []],
    ['a listed circle that grew a module', [['a', 'b', 'c']], [entry('a', 'b')], [['a', 'b', 'c']], [entry('a', 'b')]],
    ['a listed circle that is gone', [], [entry('a', 'b')], [], [entry('a', 'b')]],
  ])('%s', (_, found, allowed, unlisted, stale) => {
    expect(judge(found, allowed)).toEqual({ unlisted, stale })
  })
})

describe('import circles through the project’s configuration', () => {
  const uiDir = join(dirname(fileURLToPath(import.meta.url)), '..')
  let dir = ''
  afterEach(() => {
    if (dir) rmSync(dir, { recursive: true, force: true })
    dir = ''
  })

  test('a type-only import into a component and a plain circle are found; a lazy one-way load is not', () => {
    dir = mkdtempSync(join(tmpdir(), 'cycles-'))
    const files: Record<string, string> = {
      // A component and the module of its type import each other, both for types only.
      'types.ts': "import type { Props } from './Panel.vue'\nexport type Model = { props?: Props }\n",
      'Panel.vue':
        '<script setup lang="ts">\nimport type { Model } from "./types"\nexport type Props = { model: Model }\ndefineProps<Props>()\n</script>\n<template><div /></template>\n',
      'a.ts': "import { b } from './b'\nexport const a = () => b\n",
      'b.ts': "import { a } from './a'\nexport const b = () => a\n",
      // The opener loads the editor lazily and the editor takes its type from a module below both.
      'opener.ts': "import type { Source } from './source'\nexport const load = () => import('./Editor.vue')\nexport let open: Source | null = null\n",
      'Editor.vue': '<script setup lang="ts">\nimport type { Source } from "./source"\ndefineProps<{ source: Source }>()\n</script>\n<template><div /></template>\n',
      'source.ts': 'export interface Source { path: string }\n',
    }
    for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), text)
    const found = importCircles(cruise(uiDir, [dir]))
      .map((part) => part.map((m) => m.split('/').pop()))
      .sort()
    expect(found).toEqual([
      ['Panel.vue', 'types.ts'],
      ['a.ts', 'b.ts'],
    ])
  })
})
