// The real program, driven through WebKitWebDriver: its window and page, and commands, answers,
// errors and stream messages through the real ipc scheme.
import { createServer, type Server } from 'node:http'
import { execFileSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, expect, test } from 'vitest'
import { startProgram, waitFor, type Program } from './harness'

let program: Program | null = null
let server: Server | null = null
afterEach(async () => {
  await program?.stop()
  program = null
  await new Promise((r) => (server ? server.close(r) : r(null)))
  server = null
})

const json = (body: string): unknown => JSON.parse(body)

test('the window shows the embedded page and commands answer through the bridge', async () => {
  program = await startProgram()
  const p = program

  const page = await p.driver.executeScript<Record<string, unknown>>(`return {
    title: document.title, lang: document.documentElement.lang, href: location.href,
    width: innerWidth, height: innerHeight, secure: isSecureContext,
    uuid: crypto.randomUUID(), mounted: document.querySelector('#app')?.childElementCount ?? 0,
  }`)
  expect(page).toMatchObject({
    title: 'Quillomer',
    lang: 'zh-CN',
    href: 'quillomer://localhost/index.html',
    width: 1280,
    height: 820,
    secure: true,
  })
  expect(page.uuid).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
  expect(page.mounted).toBeGreaterThan(0)

  // Answers: a value with status 200 and the count of pushed messages.
  expect(await p.ipc('app_version', {})).toEqual({ status: 200, seq: 0, body: '"0.1.3"' })
  expect(json((await p.ipc('window_is_maximized', {})).body)).toBe(false)

  // A document written and read back; the log written with its secret masked.
  // 9.994906808226347 is a double that a rounding reader changes in its last digit.
  const doc = { version: 1, title: '测试文档', items: [1, 2.5, 9.994906808226347, 0.1, null, { nested: true }] }
  expect(await p.ipc('write_data_json', { fileName: 'e2e-doc.json', value: doc })).toMatchObject({ status: 200, body: 'null' })
  expect(json((await p.ipc('read_data_json', { fileName: 'e2e-doc.json' })).body)).toEqual(doc)
  expect(JSON.parse(readFileSync(join(p.dataDir, 'e2e-doc.json'), 'utf8'))).toEqual(doc)
  // (The start may have logged lines of its own, such as a missing tray.)
  const logLines = () => readFileSync(join(p.dataDir, 'logs', 'app.log'), 'utf8').split('\n').filter(Boolean)
  expect((await p.ipc('append_log', { level: 'info', message: '密钥 sk-abcdef1234567890 已保存' })).status).toBe(200)
  const logged = logLines()
  expect(logged.at(-1)).toMatch(/^\d+ \[info\] 密钥 sk-\*\*\* 已保存$/)

  // Errors: the bare text, word for word.
  const errors: [string, unknown, number, string][] = [
    ['no_such_command', {}, 404, 'Command no_such_command not found'],
    ['App_version', {}, 404, 'Command App_version not found'],
    ['window_title', { title: 'x' }, 404, 'Command window_title not found'],
    [
      'append_log',
      { level: 'info' },
      400,
      'invalid args `message` for command `append_log`: command append_log missing required key message',
    ],
    ['append_log', '[1,2]', 400, 'invalid args for command `append_log`: the body is not a JSON object'],
  ]
  for (const [name, body, status, text] of errors) {
    const answer = await p.ipc(name, body)
    expect({ name, status: answer.status, error: json(answer.body) }).toEqual({ name, status, error: text })
  }
  const broken = await p.ipc('append_log', '{"level": ')
  expect(broken.status).toBe(400)
  expect(json(broken.body)).toMatch(/^invalid args for command `append_log`: the body is not JSON \(.+\)$/)
  expect(logLines()).toEqual(logged) // refused calls wrote nothing
})

test('dialog commands read their options; a test build can answer them without a dialog', async () => {
  program = await startProgram({ env: { QUILLOMER_TEST_DIALOG_ANSWER: '"/tmp/chosen.png"' } })
  const options = { title: '保存图片', defaultPath: '/tmp/a.png', filters: [{ name: 'PNG', extensions: ['png'] }] }
  expect(await program.ipc('dialog_save', { options })).toMatchObject({ status: 200, body: '"/tmp/chosen.png"' })
  expect(await program.ipc('dialog_open', {})).toMatchObject({ status: 200, body: '"/tmp/chosen.png"' })
  const bad = await program.ipc('dialog_open', { options: { multiple: 'yes' } })
  expect({ status: bad.status, error: json(bad.body) }).toEqual({
    status: 400,
    error: 'invalid args `options` for command `dialog_open`: field `multiple`: invalid type: string "yes", expected a boolean',
  })
})

test('a real file dialog the user closes answers its call with null', async () => {
  program = await startProgram()
  const p = program
  const answer = p.ipc('dialog_open', { options: { title: '选一个文件' } })
  // The dialog is GTK's own window on the test's display; Escape closes it as the user would.
  const dialog = await waitFor('the open dialog', 20_000, async () => {
    try {
      return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '选一个文件'], { encoding: 'utf8' }).trim().split('\n')[0] || null
    } catch {
      return null // xdotool answers 1 while nothing matches
    }
  })
  execFileSync('xdotool', ['windowfocus', '--sync', dialog])
  execFileSync('xdotool', ['key', 'Escape'])
  expect(await answer).toMatchObject({ status: 200, body: 'null' })
  // The program goes on: the next call is answered.
  expect(await p.ipc('app_version', {})).toMatchObject({ status: 200 })
})

test('stream messages reach the page in order and never after the answer of their command', async () => {
  program = await startProgram()
  const result = await program.inPage<{ status: number; seq: number; seen: { seq: number; n: number | null }[] }>(
    `const done = arguments[arguments.length - 1];
     const seen = [];
     const original = window.__quillomerDispatch;
     window.__quillomerDispatch = (m) => { seen.push({ seq: m.seq, n: m.type === 'channel' && m.id === 41 ? m.payload.n : null }); original(m) };
     fetch('ipc://localhost/test_stream_burst', { method: 'POST', body: JSON.stringify({ count: 300, onEvent: { __channel: 41 } }) })
       .then(async (r) => {
         const seq = Number(r.headers.get('X-Quillomer-Seq'));
         const status = r.status;
         await r.text();
         // The answer names the last message sent before it; wait until the page has had it.
         const until = Date.now() + 10000;
         while (!seen.some((m) => m.seq >= seq) && Date.now() < until) await new Promise((t) => setTimeout(t, 10));
         done({ status, seq, seen });
       });`,
  )
  expect(result.status).toBe(200)
  const burst = result.seen.filter((m) => m.n !== null)
  expect(burst.map((m) => m.n)).toEqual(Array.from({ length: 300 }, (_, i) => i + 1))
  // Every message the shell pushed arrived once, numbered without gaps, and the answer's number
  // covers the whole burst.
  const seqs = result.seen.map((m) => m.seq)
  expect(seqs).toEqual(Array.from({ length: seqs.length }, (_, i) => seqs[0]! + i))
  expect(result.seq).toBeGreaterThanOrEqual(burst.at(-1)!.seq)

  // Sync commands on one document answer in the order sent: the read sent after a large write
  // sees that write. Calls on other keys (a window command, another document) need not wait.
  const order = await program.inPage<{ order: string[]; rows: number }>(
    `const done = arguments[arguments.length - 1];
     const order = [];
     let rows = -1;
     const big = { rows: Array.from({ length: 4000 }, (_, i) => ({ id: 'row-' + i, text: '一只橘猫'.repeat(40), x: i / 7 })) };
     const post = (label, name, body) =>
       fetch('ipc://localhost/' + name, { method: 'POST', body: JSON.stringify(body) }).then(async (r) => {
         const text = await r.text();
         if (label === 'read') rows = JSON.parse(text).rows.length;
         order.push(label + ':' + r.status);
       });
     Promise.all([
       post('write big', 'write_data_json', { fileName: 'e2e-big.json', value: big }),
       post('window', 'window_is_maximized', {}),
       post('write small', 'write_data_json', { fileName: 'e2e-small.json', value: { n: 1 } }),
       post('read', 'read_data_json', { fileName: 'e2e-big.json' }),
     ]).then(() => done({ order, rows }));`,
  )
  expect([...order.order].sort()).toEqual(['read:200', 'window:200', 'write big:200', 'write small:200'])
  expect(order.order.indexOf('write big:200')).toBeLessThan(order.order.indexOf('read:200'))
  expect(order.rows).toBe(4000)
})

test('the page reaches no network address and never navigates away', async () => {
  let hits = 0
  server = createServer((_req, res) => {
    hits += 1
    res.end('hello')
  })
  await new Promise<void>((r) => server!.listen(0, '127.0.0.1', r))
  const address = server.address()
  const url = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}/`

  program = await startProgram()
  await program.driver.executeScript(`
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.effectiveDirective));`)
  const outcome = await program.inPage<string>(
    `const [url, done] = arguments;
     fetch(url).then(() => done('fetched'), () => done('blocked'))`,
    url,
  )
  expect(outcome).toBe('blocked')
  const image = await program.inPage<string>(
    `const [url, done] = arguments; const img = new Image();
     img.onload = () => done('loaded'); img.onerror = () => done('blocked'); img.src = url + 'a.png'`,
    url,
  )
  expect(image).toBe('blocked')
  // Blocked by the page's content-security policy, not by chance.
  expect(await program.driver.executeScript('return window.__violations')).toEqual(['connect-src', 'img-src'])

  await program.driver.executeScript('location.href = arguments[0]', url + 'navigate')
  // The refused navigation leaves the page as it was: a round trip through the page's own bridge
  // comes back from the same document.
  expect((await program.ipc('app_version', {})).status).toBe(200)
  expect(await program.driver.executeScript('return location.href')).toBe('quillomer://localhost/index.html')
  expect(hits).toBe(0)
  // The page is still the program's and still answers.
  await waitFor('an answer after the refused navigation', 5000, async () =>
    (await program!.ipc('app_version', {})).status === 200 ? true : null,
  )
})
