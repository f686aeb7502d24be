// The asset scheme serves the data directory's files, byte ranges included, and refuses every
// file outside its scope, however the path reaches it.
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, expect, test } from 'vitest'
import { startProgram, type Program } from './harness'

let program: Program | null = null
afterEach(async () => {
  await program?.stop()
  program = null
})

const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
  'base64',
)
const assetUrl = (path: string) => 'asset://localhost/' + encodeURIComponent(path)

interface Fetched {
  status: number
  type: string | null
  range: string | null
  text: string
}

test('files of the data directory load; files outside it do not', async () => {
  program = await startProgram()
  const p = program
  const outputs = join(p.dataDir, 'outputs')
  const outside = join(p.root, 'outside')
  mkdirSync(outputs, { recursive: true })
  mkdirSync(outside)
  writeFileSync(join(outputs, 'pic.png'), PNG)
  writeFileSync(join(outputs, '数字 0-9.txt'), '0123456789')
  writeFileSync(join(outside, 'secret.txt'), 'secret')
  writeFileSync(join(outside, 'pic.png'), PNG)
  symlinkSync(join(outside, 'secret.txt'), join(outputs, 'link-out.txt'))
  symlinkSync(join(outside, 'pic.png'), join(outputs, 'link-out.png'))

  const fetchAll = (requests: { url: string; range?: string }[]) =>
    p.inPage<Fetched[]>(
      `const [requests, done] = arguments;
       Promise.all(requests.map(async ({ url, range }) => {
         try {
           const r = await fetch(url, range ? { headers: { Range: range } } : {});
           return { status: r.status, type: r.headers.get('Content-Type'), range: r.headers.get('Content-Range'), text: await r.text() };
         } catch (e) { return { status: -1, type: null, range: null, text: String(e) } }
       })).then(done)`,
      requests,
    )

  const text = join(outputs, '数字 0-9.txt')
  const [whole, part, tail, beyond] = await fetchAll([
    { url: assetUrl(text) },
    { url: assetUrl(text), range: 'bytes=2-5' },
    { url: assetUrl(text) + '?v=3', range: 'bytes=7-' },
    { url: assetUrl(text), range: 'bytes=10-' },
  ])
  expect(whole).toMatchObject({ status: 200, text: '0123456789' })
  expect(whole!.type).toContain('text/plain')
  expect(part).toMatchObject({ status: 206, range: 'bytes 2-5/10', text: '2345' })
  expect(tail).toMatchObject({ status: 206, range: 'bytes 7-9/10', text: '789' })
  expect(beyond).toMatchObject({ status: 416, range: 'bytes */10' })

  const refused = await fetchAll([
    { url: assetUrl(join(outside, 'secret.txt')) },
    { url: assetUrl(join(outputs, 'link-out.txt')) },
    { url: assetUrl(join(outputs, '..', '..', '..', 'outside', 'secret.txt')) },
    { url: assetUrl('/etc/passwd') },
    { url: assetUrl(join(outputs, 'missing.txt')) },
  ])
  expect(refused.map((r) => r.status)).toEqual([403, 403, 403, 403, 404])
  expect(refused.map((r) => r.text)).not.toContain('secret')

  // As pictures: the page can show one and draw it into a canvas it may export.
  const pictures = await p.inPage<string[]>(
    `const [urls, done] = arguments;
     Promise.all(urls.map((url) => new Promise((resolve) => {
       const img = new Image();
       img.crossOrigin = 'anonymous';
       img.onload = () => {
         const c = document.createElement('canvas'); c.width = img.naturalWidth; c.height = img.naturalHeight;
         c.getContext('2d').drawImage(img, 0, 0);
         try { resolve('loaded ' + img.naturalWidth + ' ' + c.toDataURL().slice(0, 22)) } catch (e) { resolve('tainted') }
       };
       img.onerror = () => resolve('refused');
       img.src = url;
     }))).then(done)`,
    [assetUrl(join(outputs, 'pic.png')), assetUrl(join(outside, 'pic.png')), assetUrl(join(outputs, 'link-out.png'))],
  )
  expect(pictures).toEqual(['loaded 1 data:image/png;base64,', 'refused', 'refused'])
})
