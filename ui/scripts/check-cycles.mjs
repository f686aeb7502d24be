#!/usr/bin/env node
// Modules depend one way. Two checks, one report:
//  - imports: no circle of imports in src/ (.ts and .vue, type-only imports included), as
//    dependency-cruiser finds them with .dependency-cruiser.cjs;
//  - includes: no circle among the native modules of ../src. A native module is a header and its
//    source of one name (lan/peer.hpp and lan/peer.cpp are lan/peer); a source's include of its own
//    header is no dependency.
// A circle that must stay is listed in allowed-cycles.json beside this script, under "imports" or
// "includes", as the modules it may run through and the reason it stays; a circle counts as listed
// when all its modules are in one entry. A listed circle that is gone fails the check too, so the
// list stays true.
//
//   node scripts/check-cycles.mjs      (from ui/) prints each circle not listed, with the include
//                                      lines that make a native one, and exits 1 when there is any.
import { spawnSync } from 'node:child_process'
import { readFileSync, readdirSync } from 'node:fs'
import { dirname, join, posix, relative, resolve, sep } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'

const SOURCE = /\.(c|cc|cpp|cxx|h|hh|hpp|hxx|ipp|inl)$/
const INCLUDE = /^\s*#\s*include\s*"([^"]+)"/

/** Every C/C++ file under `root`, as "/" separated paths relative to it. */
export function sourceFiles(root, dir = root) {
  const found = []
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name)
    if (entry.isDirectory()) found.push(...sourceFiles(root, path))
    else if (SOURCE.test(entry.name)) found.push(relative(root, path).split(sep).join('/'))
  }
  return found.sort()
}

/** The module a file belongs to: its path without the extension. */
export function moduleOf(file) {
  return file.replace(SOURCE, '')
}

/**
 * The include graph of the files (path -> text) between modules: module -> module -> the
 * include lines ("file:line") that make the dependency. An include is looked up beside the
 * including file, then from the root, as the build's include path does; system and generated
 * headers are no module here.
 */
export function includeGraph(texts) {
  const graph = new Map()
  for (const file of Object.keys(texts)) graph.set(moduleOf(file), graph.get(moduleOf(file)) ?? new Map())
  for (const [file, text] of Object.entries(texts)) {
    const from = moduleOf(file)
    text.split('\n').forEach((line, i) => {
      const name = INCLUDE.exec(line)?.[1]
      if (!name) return
      const beside = posix.normalize(posix.join(posix.dirname(file), name))
      const fromRoot = posix.normalize(name)
      const target = Object.hasOwn(texts, beside) ? beside : Object.hasOwn(texts, fromRoot) ? fromRoot : null
      if (target === null) return
      const to = moduleOf(target)
      if (to === from) return
      const edges = graph.get(from)
      edges.set(to, [...(edges.get(to) ?? []), `${file}:${i + 1}`])
    })
  }
  return graph
}

/** The strongly connected parts of the graph with more than one module, each sorted. */
export function circles(graph) {
  // Tarjan's algorithm, iterative: a deep include chain must not exhaust the stack.
  let counter = 0
  const index = new Map()
  const low = new Map()
  const stack = []
  const onStack = new Set()
  const found = []
  for (const start of graph.keys()) {
    if (index.has(start)) continue
    const work = [[start, [...graph.get(start).keys()], 0]]
    index.set(start, counter)
    low.set(start, counter++)
    stack.push(start)
    onStack.add(start)
    while (work.length > 0) {
      const frame = work.at(-1)
      const [node, next] = frame
      if (frame[2] < next.length) {
        const to = next[frame[2]++]
        if (!index.has(to)) {
          index.set(to, counter)
          low.set(to, counter++)
          stack.push(to)
          onStack.add(to)
          work.push([to, [...(graph.get(to)?.keys() ?? [])], 0])
        } else if (onStack.has(to)) {
          low.set(node, Math.min(low.get(node), index.get(to)))
        }
        continue
      }
      work.pop()
      if (work.length > 0) {
        const parent = work.at(-1)[0]
        low.set(parent, Math.min(low.get(parent), low.get(node)))
      }
      if (low.get(node) !== index.get(node)) continue
      const part = []
      let member
      do {
        member = stack.pop()
        onStack.delete(member)
        part.push(member)
      } while (member !== node)
      if (part.length > 1) found.push(part.sort())
    }
  }
  return found.sort((a, b) => a[0].localeCompare(b[0]))
}

/** The shortest way round a circle from its first module back to it: each step with its include lines. */
export function roundTrip(graph, part) {
  const members = new Set(part)
  const start = part[0]
  const before = new Map()
  const queue = [start]
  let last = null
  while (queue.length > 0 && last === null) {
    const node = queue.shift()
    for (const to of graph.get(node).keys()) {
      if (!members.has(to)) continue
      if (to === start) {
        last = node
        break
      }
      if (!before.has(to)) {
        before.set(to, node)
        queue.push(to)
      }
    }
  }
  const path = [start]
  for (let at = last; at !== start; at = before.get(at)) path.splice(1, 0, at)
  path.push(start)
  return path.slice(0, -1).map((from, i) => ({ from, to: path[i + 1], lines: graph.get(from).get(path[i + 1]) }))
}

/**
 * What the check reports for the circles found (each a list of modules), given the listed ones
 * ({ modules, reason }): the circles not listed (a circle is listed when all its modules are in
 * one entry) and the entries no circle falls in any more.
 */
export function judge(found, allowed) {
  const within = (part, entry) => part.every((m) => entry.modules.includes(m))
  return {
    unlisted: found.filter((part) => !allowed.some((entry) => within(part, entry))),
    stale: allowed.filter((entry) => !found.some((part) => within(part, entry))),
  }
}

/** The import circles of dependency-cruiser's JSON report, each once, as sorted module lists. */
export function importCircles(report) {
  const seen = new Map()
  for (const v of report.summary?.violations ?? []) {
    if (v.rule?.name !== 'no-circular' || !Array.isArray(v.cycle)) continue
    const part = [...new Set([v.from, ...v.cycle.map((c) => c.name)])].sort()
    seen.set(part.join('\n'), part)
  }
  return [...seen.values()].sort((a, b) => a[0].localeCompare(b[0]))
}

/** Runs dependency-cruiser over `paths` (from ui/) with the project's configuration; its report. */
export function cruise(uiDir, paths) {
  const bin = join(uiDir, 'node_modules', '.bin', 'depcruise')
  const run = spawnSync(bin, [...paths, '--config', '.dependency-cruiser.cjs', '--output-type', 'json'], {
    cwd: uiDir,
    encoding: 'utf8',
    maxBuffer: 256 * 1024 * 1024,
  })
  try {
    return JSON.parse(run.stdout)
  } catch {
    throw new Error(`dependency-cruiser gave no report (exit ${run.status}): ${run.stderr || run.error?.message || ''}`.trim())
  }
}

function readAllowed(file, kind) {
  const list = JSON.parse(readFileSync(file, 'utf8'))[kind] ?? []
  for (const entry of list) {
    if (!Array.isArray(entry.modules) || entry.modules.length < 2 || typeof entry.reason !== 'string' || !entry.reason.trim()) {
      throw new Error(`allowed-cycles.json: each entry of "${kind}" needs its modules (two or more) and a reason: ${JSON.stringify(entry)}`)
    }
  }
  return list
}

function main() {
  const here = dirname(fileURLToPath(import.meta.url))
  const uiDir = resolve(here, '..')
  const allowedFile = join(here, 'allowed-cycles.json')
  let faults = 0

  const imports = judge(importCircles(cruise(uiDir, ['src'])), readAllowed(allowedFile, 'imports'))
  for (const part of imports.unlisted) console.error(`import circle among ${part.join(', ')}`)
  for (const entry of imports.stale) console.error(`allowed-cycles.json lists an import circle that is gone: ${entry.modules.join(', ')}`)
  faults += imports.unlisted.length + imports.stale.length

  const root = resolve(uiDir, '..', 'src')
  const texts = {}
  for (const file of sourceFiles(root)) texts[file] = readFileSync(join(root, file), 'utf8')
  const graph = includeGraph(texts)
  const includes = judge(circles(graph), readAllowed(allowedFile, 'includes'))
  for (const part of includes.unlisted) {
    console.error(`include circle among ${part.join(', ')}:`)
    for (const step of roundTrip(graph, part)) console.error(`  ${step.from} -> ${step.to}  (${step.lines.join(', ')})`)
  }
  for (const entry of includes.stale) console.error(`allowed-cycles.json lists an include circle that is gone: ${entry.modules.join(', ')}`)
  faults += includes.unlisted.length + includes.stale.length

  if (faults > 0) process.exit(1)
  console.log(`check-cycles: no circle outside allowed-cycles.json (ui/src imports; ${graph.size} native modules)`)
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) main()
