import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { TaskQueue } from '../relay-client'
import { saveGeneratedImage } from '../generation'
import { resetWatermarkForTests, setWatermarkEnabled } from '../watermark/watermark'
import { CommandFailure, FakeShell, PNG_B64, STYLES, makeCatalog, withDocuments } from '../grid/testkit'
import { createStudioStore, defaultStudioDeps, type StudioStore } from './store'
import type { StudioShot } from './draft'

const catalog = makeCatalog()

async function until(check: () => boolean, what = 'condition'): Promise<void> {
  for (let i = 0; i < 200; i++) {
    if (check()) return
    await new Promise((r) => setTimeout(r, 0))
  }
  throw new Error(`never reached: ${what}`)
}

function deferred<T>() {
  let resolve!: (value: T) => void
  const promise = new Promise<T>((r) => (resolve = r))
  return { promise, resolve }
}

function doneShot(id: string, path: string, extra: Partial<StudioShot> = {}): StudioShot {
  return {
    id,
    status: 'succeeded',
    mode: 'text',
    path,
    vendor: 'gpt',
    model: 'gpt-image-2',
    aspectRatio: '1:1',
    imageResolution: '2K',
    imageQuality: 'auto',
    rawPrompt: id,
    finalPrompt: id,
    styleId: '',
    refPaths: [],
    createdAt: 100,
    ...extra,
  }
}

describe('the studio store', () => {
  let shell: FakeShell
  let docs: Map<string, unknown>
  let files: Map<string, string>
  let history: Record<string, unknown>[]
  let logs: string[]
  let errors: string[]
  let queue: TaskQueue
  let store: StudioStore
  let answer: (args: Record<string, unknown>) => unknown
  let emailOk: boolean
  let channelOk: boolean
  const checks: string[] = []

  beforeEach(() => {
    resetWatermarkForTests()
    setWatermarkEnabled(false)
    shell = new FakeShell()
    docs = withDocuments(shell)
    docs.set('styles.json', { version: 1, items: [] })
    files = new Map()
    history = []
    logs = []
    errors = []
    checks.length = 0
    emailOk = true
    channelOk = true
    answer = () => ({ status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG_B64 }] }) })
    shell.on('relay_fetch', (args) => answer(args))
    shell.on('save_local_file', (args) => {
      const path = `/data/${String(args.subdirectory)}/${String(args.suggestedName)}`
      files.set(path, String(args.contentsBase64))
      return path
    })
    shell.on('read_app_data_file', (args) => {
      const data = files.get(String(args.path))
      if (data === undefined) throw new CommandFailure('文件不存在')
      return data
    })
    shell.on('delete_app_data_file', (args) => {
      files.delete(String(args.path))
      return null
    })
    shell.on('copy_into_app_data', (args) => {
      const src = String(args.src)
      const data = files.get(src)
      if (data === undefined) throw new CommandFailure('源不是普通文件')
      const path = `/data/${String(args.subdirectory)}/1-1-${src.split('/').pop()}`
      files.set(path, data)
      return { path, size: 1, name: src.split('/').pop() }
    })
    shell.on('list_history', () => history)
    shell.on('append_history', (args) => {
      history.unshift(args.entry as Record<string, unknown>)
      return null
    })
    shell.on('remove_history', (args) => {
      const ids = new Set(args.ids as string[])
      history = history.filter((h) => !ids.has(String(h.id)))
      return null
    })
    shell.on('append_log', (args) => {
      logs.push(`[${String(args.level)}] ${String(args.message)}`)
      return null
    })
    queue = new TaskQueue()
    store = createStudioStore(
      defaultStudioDeps({
        queue,
        loadCatalog: async () => ({ ...catalog, styles: STYLES }),
        onCatalogChanged: () => () => {},
        requireEmail: async () => {
          checks.push('email')
          if (!emailOk) throw '请先到「账号」验证邮箱'
        },
        requireChannel: async () => {
          checks.push('channel')
          if (!channelOk) throw new Error('请先在「账号 › 通道」里填写 Base URL 和 Key')
        },
        saveImage: saveGeneratedImage,
        notifyError: (m) => errors.push(m),
      }),
    )
  })

  afterEach(async () => {
    await store.stop()
    shell.dispose()
  })

  async function started(): Promise<void> {
    await store.start()
    expect(store.state.loaded).toBe(true)
  }

  it('generates two pictures: saved under outputs, on the wall, in the history', async () => {
    await started()
    store.setField('prompt', '  一只猫  ')
    store.setField('styleId', 'noir-photo')
    store.setCount(2)
    await store.generate()
    expect(store.state.shots.map((s) => s.status)).toEqual(['running', 'running'])
    const [first, second] = store.state.shots
    expect(first!.createdAt).toBe(second!.createdAt + 1)
    expect(first).toMatchObject({ mode: 'text', rawPrompt: '一只猫', finalPrompt: '一只猫, black and white documentary photography', styleId: 'noir-photo', refPaths: [] })
    await until(() => store.state.shots.every((s) => s.status === 'succeeded'), 'both succeeded')

    const paths = store.state.shots.map((s) => s.path!)
    for (const path of paths) {
      expect(path).toMatch(/^\/data\/outputs\/gen-\d+-\d+\.png$/)
      expect(files.get(path)).toBe(PNG_B64)
    }
    expect(store.state.shots[0]!.preview).toBe(`data:image/png;base64,${PNG_B64}`)
    expect(history).toHaveLength(2)
    expect(history.map((h) => h.resultPath).sort()).toEqual([...paths].sort())
    expect(history[0]).toMatchObject({ kind: 'image', title: '一只猫', source: 'studio' })
    expect(new Set(history.map((h) => h.id))).toEqual(new Set(store.state.shots.map((s) => s.id)))
    const bodies = shell.argsOf('relay_fetch').map((a) => a.body as { prompt: string })
    expect(bodies.map((b) => b.prompt)).toEqual(['一只猫, black and white documentary photography', '一只猫, black and white documentary photography'])
    expect(logs.filter((l) => /^\[info\] enqueue studio \S+$/.test(l))).toHaveLength(2)
    expect(queue.list().map((t) => t.title)).toEqual(['一只猫', '一只猫'])
  })

  it.each([
    ['twenty in flight comes first', { running: 20, model: false, prompt: '' }, '先等前面的完成'],
    ['then a missing model', { running: 0, model: false, prompt: '' }, '我的模型里没有可用的生图模型'],
    ['then an empty prompt in text mode', { running: 0, model: true, prompt: '  ' }, '先写提示词，或加一张参考图'],
    ['nothing when all is set', { running: 19, model: true, prompt: 'x' }, ''],
  ])('hints: %s', async (_name, setup, hint) => {
    await started()
    const shots = Array.from({ length: setup.running }, (_, i) => doneShot(`shot-${i}`, '', { status: 'queued', path: undefined }))
    store.state.shots = shots
    if (!setup.model) store.state.draft = { ...store.state.draft, vendor: '', model: '' }
    store.setField('prompt', setup.prompt)
    expect(store.runHint.value).toBe(hint)
    expect(store.canGenerate.value).toBe(hint === '')
  })

  it('needs no prompt with a reference', async () => {
    await started()
    files.set('/data/refs/a.png', PNG_B64)
    store.changeRefs([{ name: 'a.png', dataUrl: '', path: '/data/refs/a.png', mimeType: 'image/png' }])
    expect(store.mode.value).toBe('reference')
    expect(store.runHint.value).toBe('')
  })

  it('checks the e-mail, then the channel, and shows the first failure until the prompt changes', async () => {
    await started()
    store.setField('prompt', '猫')
    emailOk = false
    await store.generate()
    expect(checks).toEqual(['email'])
    expect(store.state.generateError).toBe('请先到「账号」验证邮箱')
    expect(store.state.shots).toEqual([])
    emailOk = true
    channelOk = false
    await store.generate()
    expect(checks).toEqual(['email', 'email', 'channel'])
    expect(store.state.generateError).toBe('请先在「账号 › 通道」里填写 Base URL 和 Key')
    store.setField('prompt', '狗')
    await nextTick()
    expect(store.state.generateError).toBe('')
  })

  it('adds only as many as fit under twenty and says so', async () => {
    await started()
    const hold = deferred<unknown>()
    answer = () => hold.promise
    store.setField('prompt', '猫')
    store.setCount(8)
    await store.generate()
    store.setCount(8)
    await store.generate()
    store.setCount(5)
    await store.generate()
    expect(store.state.shots).toHaveLength(20)
    expect(errors).toEqual(['同时进行的任务快满了，这次只加了 4 张'])
    expect(store.runHint.value).toBe('先等前面的完成')
    // Ten run at once in the queue; the rest wait.
    expect(store.state.shots.filter((s) => s.status === 'running')).toHaveLength(10)
    hold.resolve({ status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG_B64 }] }) })
    await until(() => store.state.shots.every((s) => s.status === 'succeeded'), 'all done')
  })

  it('cancels a running shot; its late picture stays out of the wall and the history', async () => {
    await started()
    const hold = deferred<unknown>()
    answer = () => hold.promise
    store.setField('prompt', '猫')
    await store.generate()
    const id = store.state.shots[0]!.id
    await until(() => shell.argsOf('relay_fetch').length === 1, 'request sent')
    store.cancel(id)
    expect(store.state.shots[0]).toMatchObject({ status: 'cancelled' })
    expect(store.state.shots[0]!.error).toBeUndefined()
    expect(store.state.shots[0]!.finishedAt).toBeGreaterThan(0)
    hold.resolve({ status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG_B64 }] }) })
    await until(() => shell.argsOf('save_local_file').length === 1, 'late picture written')
    await new Promise((r) => setTimeout(r, 0))
    expect(store.state.shots[0]).toMatchObject({ status: 'cancelled' })
    expect(store.state.shots[0]!.path).toBeUndefined()
    expect(history).toEqual([])
  })

  it('shows the vendor text of a failed request', async () => {
    await started()
    answer = () => ({ status: 400, bodyText: JSON.stringify({ error: { message: '内容不合规' } }) })
    store.setField('prompt', '猫')
    await store.generate()
    await until(() => store.state.shots[0]!.status === 'failed', 'failed')
    expect(store.state.shots[0]!.error).toBe('内容不合规')
    expect(store.failed.value).toBe(1)
  })

  it('fails a shot whose model left the list with its own text', async () => {
    await started()
    store.setField('prompt', '猫')
    // The model left the list, and the draft did not hear of it yet.
    store.catalog.value = makeCatalog([])
    await store.generate()
    await until(() => store.state.shots[0]!.status !== 'running' && store.state.shots[0]!.status !== 'queued')
    expect(store.state.shots[0]).toMatchObject({ status: 'failed', error: '模型不在清单里' })
  })

  it('deletes pictures no one else uses, once, with their history entries', async () => {
    docs.set('studio.json', {
      vendor: 'gpt',
      model: 'gpt-image-2',
      shots: [
        doneShot('shot-a', '/data/outputs/a.png', { createdAt: 5 }),
        doneShot('shot-b', '/data/outputs/same.png', { createdAt: 4 }),
        doneShot('shot-c', '/data/outputs/same.png', { createdAt: 3 }),
        doneShot('shot-d', '/data/outputs/d.png', { createdAt: 2 }),
        doneShot('shot-e', '/data/outputs/e.png', { createdAt: 1 }),
        doneShot('shot-f', '/data/outputs/f.png', { createdAt: 0, mode: 'reference', refPaths: ['/data/outputs/e.png'] }),
      ],
    })
    for (const p of ['a', 'same', 'd', 'e', 'f']) files.set(`/data/outputs/${p}.png`, PNG_B64)
    history = ['a', 'b', 'c', 'd'].map((x) => ({ id: `shot-${x}`, kind: 'image', title: x, createdAt: 1, resultPath: `/data/outputs/${x}.png`, source: 'studio' }))
    await started()

    // "作为参考图" puts the picture itself into the draft.
    expect(store.useAsReference(store.findShot('shot-a')!)).toBe(true)
    expect(store.state.draft.refs.map((r) => r.path)).toEqual(['/data/outputs/a.png'])
    store.state.selected = ['shot-a', 'shot-b']
    await store.remove(['shot-a', 'shot-b'])
    expect(files.has('/data/outputs/a.png')).toBe(true)
    expect(files.has('/data/outputs/same.png')).toBe(true)
    expect(store.state.selected).toEqual([])

    await store.remove(['shot-c', 'shot-d', 'shot-e'])
    expect(shell.argsOf('delete_app_data_file').map((a) => a.path)).toEqual(['/data/outputs/same.png', '/data/outputs/d.png'])
    // e.png is still a reference of shot-f.
    expect(files.has('/data/outputs/e.png')).toBe(true)
    expect(shell.argsOf('remove_history').map((a) => a.ids)).toEqual([['shot-a', 'shot-b'], ['shot-c', 'shot-d', 'shot-e']])
    expect(history).toEqual([])
    expect(store.state.shots.map((s) => s.id)).toEqual(['shot-f'])
  })

  it('keeps a picture that the stored references still name', async () => {
    docs.set('studio.json', { vendor: 'gpt', model: 'gpt-image-2', shots: [doneShot('shot-a', '/data/outputs/a.png')] })
    docs.set('studio-refs.json', { version: 1, refs: [{ name: 'a.png', mimeType: 'image/png', path: '/data/outputs/a.png' }] })
    files.set('/data/outputs/a.png', PNG_B64)
    await started()
    // The draft drops the reference, but the document still holds it until the next save.
    store.removeRef(0)
    await store.remove(['shot-a'])
    expect(files.has('/data/outputs/a.png')).toBe(true)
  })

  it('deletes a running shot: its task is cancelled and it never comes back', async () => {
    await started()
    const hold = deferred<unknown>()
    answer = () => hold.promise
    store.setField('prompt', '猫')
    await store.generate()
    const id = store.state.shots[0]!.id
    await store.remove([id])
    expect(store.state.shots).toEqual([])
    expect(queue.list()[0]!.status).toBe('cancelled')
    hold.resolve({ status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG_B64 }] }) })
    await until(() => shell.argsOf('save_local_file').length === 1)
    await new Promise((r) => setTimeout(r, 0))
    expect(store.state.shots).toEqual([])
  })

  it('retries with the references that are left, without the style a second time', async () => {
    files.set('/data/refs/kept.png', PNG_B64)
    docs.set('studio.json', {
      vendor: 'gpt',
      model: 'gpt-image-2',
      shots: [
        doneShot('shot-x', '', {
          status: 'failed',
          path: undefined,
          error: '旧错误',
          mode: 'reference',
          styleId: 'noir-photo',
          rawPrompt: '猫',
          finalPrompt: '猫, black and white documentary photography',
          refPaths: ['/data/refs/gone.png', '/data/refs/kept.png'],
        }),
      ],
    })
    await started()
    await store.retry('shot-x')
    expect(errors).toEqual(['有 1 张参考图已不存在，已跳过'])
    expect(store.state.shots[0]).toMatchObject({ status: 'running', refPaths: ['/data/refs/kept.png'] })
    expect(store.state.shots[0]!.error).toBeUndefined()
    await until(() => store.state.shots[0]!.status === 'succeeded')
    const [call] = shell.argsOf('relay_fetch')
    expect(String(call!.path)).toBe('/images/edits')
    expect(JSON.stringify(call)).toContain('猫, black and white documentary photography')
    expect(JSON.stringify(call)).not.toContain('photography, black')
  })

  it('reruns every failed shot with "重跑失败"', async () => {
    docs.set('studio.json', {
      vendor: 'gpt',
      model: 'gpt-image-2',
      shots: [1, 2, 3].map((i) => doneShot(`shot-${i}`, '', { status: i === 2 ? 'cancelled' : 'failed', path: undefined, createdAt: i })),
    })
    await started()
    await store.retryFailed()
    expect(store.state.shots.map((s) => s.status)).toEqual(['running', 'cancelled', 'running'])
  })

  it('reuses a shot: prompt, settings, style when it exists, references that are left', async () => {
    files.set('/data/refs/r.png', PNG_B64)
    await started()
    await store.reuse(
      doneShot('shot-r', '/data/outputs/r.png', {
        mode: 'reference',
        rawPrompt: '原话',
        styleId: 'deleted-style',
        aspectRatio: '16:9',
        imageResolution: '4K',
        refPaths: ['/data/refs/r.png', '/data/refs/missing.png'],
      }),
    )
    expect(errors).toEqual(['该风格已删除，只回填了提示词', '有 1 张参考图已不存在，已跳过'])
    expect(store.state.draft).toMatchObject({ prompt: '原话', styleId: '', aspectRatio: '16:9', imageResolution: '4K', mode: 'reference' })
    expect(store.state.draft.refs).toEqual([{ name: 'r.png', dataUrl: '', path: '/data/refs/r.png', mimeType: 'image/png' }])

    errors.length = 0
    await store.reuse(doneShot('shot-s', '/data/outputs/s.png', { vendor: 'gone', model: 'gone-model', styleId: 'ink-wash' }))
    expect(errors).toEqual(['该模型已不在清单，已换成默认'])
    expect(store.state.draft).toMatchObject({ styleId: 'ink-wash', vendor: 'gpt', model: 'gpt-image-2', refs: [] })
  })

  it('refines a picture by a copy, and says when the copy fails', async () => {
    files.set('/data/outputs/p.png', PNG_B64)
    await started()
    expect(await store.refine(doneShot('shot-p', '/data/outputs/p.png', { rawPrompt: '改' }))).toBe(true)
    expect(store.state.draft.refs.map((r) => r.path)).toEqual(['/data/refs/1-1-p.png'])
    expect(store.state.draft.prompt).toBe('改')
    expect(await store.refine(doneShot('shot-q', '/data/outputs/q.png'))).toBe(false)
    expect(await store.refine(doneShot('shot-n', '', { path: undefined }))).toBe(false)
    expect(errors).toEqual(['源不是普通文件', '没有可精修的图'])
  })

  it('refuses references beyond the maximum', async () => {
    await started()
    store.pickModel('custom', 'two-refs')
    const file = (name: string) => new File([Uint8Array.from(atob(PNG_B64), (c) => c.charCodeAt(0))], name, { type: 'image/png' })
    await store.addRefFiles([file('a.png'), file('b.png'), file('c.png'), new File(['x'], 'n.txt', { type: 'text/plain' })])
    expect(errors).toEqual(['最多 2 张参考图'])
    expect(store.state.draft.refs.map((r) => r.name)).toEqual(['a.png', 'b.png'])
    expect(shell.argsOf('save_local_file').map((a) => a.subdirectory)).toEqual(['refs', 'refs'])
    await store.addRefPath('/data/outputs/x.png', 'x.png')
    expect(errors).toEqual(['最多 2 张参考图', '最多 2 张参考图'])
    expect(shell.argsOf('copy_into_app_data')).toEqual([])
  })

  it('one dropped picture from elsewhere adds one copied reference', async () => {
    files.set('/data/history/h.png', PNG_B64)
    await started()
    await store.addRefPath('/data/history/h.png', '历史图.png')
    expect(shell.argsOf('copy_into_app_data')).toEqual([{ src: '/data/history/h.png', subdirectory: 'refs' }])
    expect(store.state.draft.refs).toEqual([{ name: '历史图.png', dataUrl: '', mimeType: 'image/png', path: '/data/refs/1-1-h.png' }])
  })

  it('saves 400 ms after the last change, not before', async () => {
    await started()
    vi.useFakeTimers()
    try {
      store.setField('prompt', 'a')
      await nextTick()
      vi.advanceTimersByTime(300)
      store.setField('prompt', 'ab')
      await nextTick()
      vi.advanceTimersByTime(300)
      expect(docs.get('studio.json')).toBeUndefined()
      vi.advanceTimersByTime(100)
      await vi.runAllTimersAsync()
      expect(docs.get('studio.json')).toMatchObject({ prompt: 'ab' })
    } finally {
      vi.useRealTimers()
    }
  })

  it('shows a load failure and still works with a default draft', async () => {
    const failing = createStudioStore(
      defaultStudioDeps({
        queue,
        loadCatalog: async () => {
          throw new Error('模型清单为空或格式不正确')
        },
        onCatalogChanged: () => () => {},
        notifyError: (m) => errors.push(m),
      }),
    )
    await failing.start()
    expect(failing.state.loadError).toBe('模型清单为空或格式不正确')
    expect(failing.state.loaded).toBe(true)
    await failing.stop()
  })
})
