// The material library in the real program: a root the user picks becomes part of what the page
// may load, and stays so until the program ends; nothing outside the roots loads.
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, expect, test } from 'vitest'
import { startProgram, type Program } from './harness'

let program: Program | null = null
afterEach(async () => {
  await program?.stop()
  program = null
})

const PNG_BASE64 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=='
const assetUrl = (path: string) => 'asset://localhost/' + encodeURIComponent(path)

test('a library root serves its files through the asset scheme, and an old root keeps serving', async () => {
  program = await startProgram()
  const p = program
  const first = join(p.root, 'first')
  const second = join(p.root, 'second')
  const outside = join(p.root, 'outside')
  for (const dir of [first, second, outside]) mkdirSync(dir)
  writeFileSync(join(second, 'b.png'), Buffer.from(PNG_BASE64, 'base64'))
  writeFileSync(join(outside, 'c.png'), Buffer.from(PNG_BASE64, 'base64'))

  const call = async (name: string, body: unknown) => {
    const r = await p.ipc(name, body)
    expect(r.status, r.body).toBe(200)
    return JSON.parse(r.body)
  }
  const load = (urls: string[]) =>
    p.inPage<string[]>(
      `const [urls, done] = arguments;
       Promise.all(urls.map((url) => new Promise((resolve) => {
         const img = new Image();
         img.onload = () => resolve('loaded');
         img.onerror = () => resolve('refused');
         img.src = url;
       }))).then(done)`,
      urls,
    )

  // Before any root, the library's files are not the page's.
  expect(await load([assetUrl(join(second, 'b.png'))])).toEqual(['refused'])

  const status = await call('library_set_root', { path: first })
  expect(status).toMatchObject({ root: first, configured: true, missing: false, custom: true })
  const entry = await call('library_import', { relative: '', fileName: 'a.png', bytesBase64: PNG_BASE64, srcPath: null })
  expect(entry).toMatchObject({ name: 'a.png', relative: 'a.png', kind: 'image', path: join(first, 'a.png') })
  expect(await load([assetUrl(entry.path)])).toEqual(['loaded'])

  await call('library_set_root', { path: second })
  expect(await load([assetUrl(join(second, 'b.png')), assetUrl(entry.path), assetUrl(join(outside, 'c.png'))])).toEqual([
    'loaded',
    'loaded',
    'refused',
  ])
})
