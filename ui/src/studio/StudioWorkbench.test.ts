import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { TaskQueue } from '../relay-client'
import type { ModelCatalog, ModelEntry } from '../catalog'
import { MEDIA_DRAG_TYPE, MEDIA_KIND_TYPE_PREFIX, showError, showSuccess } from '../widgets'
import { setWatermarkEnabled } from '../watermark'
import { CommandFailure, FakeShell, PNG_B64, STYLES, makeCatalog, withDocuments } from '../grid/testkit'
import StudioWorkbench from './StudioWorkbench.vue'
import { STUDIO_STORE_KEY } from './context'
import { createStudioStore, defaultStudioDeps, type StudioStore } from './store'
import type { StudioShot } from './draft'

vi.mock('../widgets/toast', () => ({
  showSuccess: vi.fn(),
  showError: vi.fn(),
  SUCCESS_TOAST_MS: 2400,
  ERROR_TOAST_MS: 3200,
}))

const ODD_ASPECTS: ModelEntry = { id: 'odd', vendor: 'odd', mode: 'image', providerKind: 'openai-image', aspects: ['4:3', '21:9', '2:3'], refs: 'optional', maxRefs: 3 }
const FEW_ASPECTS: ModelEntry = { id: 'few', vendor: 'odd', mode: 'image', providerKind: 'openai-image', aspects: ['1:1', '16:9', '4:3', '3:2'], refs: 'optional', maxRefs: 3 }

function doneShot(id: string, extra: Partial<StudioShot> = {}): StudioShot {
  return {
    id,
    status: 'succeeded',
    mode: 'text',
    path: `/data/outputs/${id}.png`,
    vendor: 'gpt',
    model: 'gpt-image-2',
    aspectRatio: '1:1',
    imageResolution: '2K',
    imageQuality: 'auto',
    rawPrompt: `提示 ${id}`,
    finalPrompt: `提示 ${id}`,
    styleId: '',
    refPaths: [],
    createdAt: 1000,
    ...extra,
  }
}

/** A drop event carrying a drag of this program (or files from the system). */
function dropEvent(type: string, payload: Record<string, unknown> | null, files: File[] = []): Event {
  const event = new Event(type, { bubbles: true, cancelable: true })
  const types = payload ? [MEDIA_DRAG_TYPE, MEDIA_KIND_TYPE_PREFIX + String(payload.kind)] : files.length ? ['Files'] : []
  Object.defineProperty(event, 'dataTransfer', {
    value: { types, files, dropEffect: 'none', getData: (t: string) => (payload && t === MEDIA_DRAG_TYPE ? JSON.stringify(payload) : '') },
  })
  return event
}

describe('StudioWorkbench', () => {
  let shell: FakeShell
  let docs: Map<string, unknown>
  let files: Map<string, string>
  let store: StudioStore
  let wrapper: VueWrapper | null = null
  let catalog: ModelCatalog
  let emailOk: boolean

  beforeEach(() => {
    setWatermarkEnabled(false)
    vi.mocked(showError).mockClear()
    vi.mocked(showSuccess).mockClear()
    shell = new FakeShell()
    docs = withDocuments(shell)
    files = new Map()
    emailOk = true
    catalog = { ...makeCatalog(), styles: STYLES }
    shell.on('list_history', () => [])
    shell.on('append_history', () => null)
    shell.on('remove_history', () => null)
    shell.on('relay_fetch', () => ({ status: 200, bodyText: JSON.stringify({ data: [{ b64_json: PNG_B64 }] }) }))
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
      if (!files.has(src)) throw new CommandFailure('源不是普通文件')
      const path = `/data/refs/copy-${src.split('/').pop()}`
      files.set(path, files.get(src)!)
      return { path, size: 1, name: src.split('/').pop() }
    })
  })

  afterEach(async () => {
    wrapper?.unmount()
    wrapper = null
    await flushPromises()
    shell.dispose()
    document.body.innerHTML = ''
  })

  async function mountStudio(): Promise<VueWrapper> {
    store = createStudioStore(
      defaultStudioDeps({
        queue: new TaskQueue(),
        loadCatalog: async () => catalog,
        onCatalogChanged: () => () => {},
        requireEmail: async () => {
          if (!emailOk) throw '请先到「账号」验证邮箱'
        },
        requireChannel: async () => {},
      }),
    )
    wrapper = mount(StudioWorkbench, { attachTo: document.body, global: { provide: { [STUDIO_STORE_KEY as symbol]: store } } })
    await flushPromises()
    return wrapper
  }

  const generateButton = (w: VueWrapper) => w.find('.studio-generate')
  const errors = () => vi.mocked(showError).mock.calls.map((c) => c[0])

  it('gates the generate button with its hint and generates with Ctrl+Enter', async () => {
    const w = await mountStudio()
    expect(w.find('.studio-run-hint').text()).toBe('先写提示词，或加一张参考图')
    expect(generateButton(w).attributes('disabled')).toBeDefined()
    await w.find('.studio-count input').setValue('3')
    await w.find('.studio-count input').trigger('change')
    expect(generateButton(w).text()).toBe('生成 3 张')
    await w.find('textarea[aria-label="提示词"]').setValue('一只猫')
    expect(w.find('.studio-run-hint').exists()).toBe(false)
    expect(generateButton(w).attributes('disabled')).toBeUndefined()

    await w.find('textarea[aria-label="提示词"]').trigger('keydown', { key: 'Enter', ctrlKey: true })
    await flushPromises()
    await vi.waitFor(() => expect(w.findAll('.studio-card[data-status="succeeded"]')).toHaveLength(3))
    expect(w.find('.studio-wall-head h2').text()).toBe('最近生成 · 3')
  })

  it('keeps a failed check in red until the prompt changes', async () => {
    emailOk = false
    const w = await mountStudio()
    await w.find('textarea[aria-label="提示词"]').setValue('猫')
    await generateButton(w).trigger('click')
    await flushPromises()
    expect(w.find('.studio-run-error').text()).toBe('请先到「账号」验证邮箱')
    expect(w.findAll('.studio-card')).toHaveLength(0)
    await w.find('textarea[aria-label="提示词"]').setValue('猫猫')
    expect(w.find('.studio-run-error').exists()).toBe(false)
  })

  it('says to wait with twenty shots in flight', async () => {
    const w = await mountStudio()
    store.state.shots = Array.from({ length: 20 }, (_, i) => doneShot(`shot-${i}`, { status: 'queued', path: undefined }))
    await w.find('textarea[aria-label="提示词"]').setValue('猫')
    expect(w.find('.studio-run-hint').text()).toBe('先等前面的完成')
    expect(generateButton(w).attributes('disabled')).toBeDefined()
  })

  it.each([
    ['odd', ['4:3', '21:9', '2:3'], false],
    ['few', ['1:1', '16:9'], true],
  ])('shows the ratios of model %s as pills', async (model, pills, more) => {
    catalog = { ...makeCatalog([ODD_ASPECTS, FEW_ASPECTS]), styles: [] }
    const w = await mountStudio()
    store.pickModel('odd', model)
    if (model === 'few') store.setField('aspectRatio', '1:1')
    await flushPromises()
    const section = w.find('.studio-aspects')
    expect(section.findAll('.studio-aspect').map((b) => b.text())).toEqual(pills)
    const moreButton = section.findAll('button').find((b) => b.text() === '更多')
    expect(!!moreButton).toBe(more)
    if (moreButton) {
      await moreButton.trigger('click')
      expect(section.findAll('.studio-popover-panel .studio-aspect').map((b) => b.text())).toEqual(['4:3', '3:2'])
    }
  })

  it('hides "+ 添加" at three references and refuses a fourth dropped picture', async () => {
    files.set('/data/history/h.png', PNG_B64)
    const w = await mountStudio()
    const section = w.find('.studio-refs')
    for (let i = 0; i < 3; i++) {
      section.element.dispatchEvent(dropEvent('drop', { source: 'history', kind: 'image', name: `h${i}.png`, path: '/data/history/h.png' }))
      await flushPromises()
    }
    expect(shell.argsOf('copy_into_app_data')).toHaveLength(3)
    expect(w.findAll('.studio-ref')).toHaveLength(3)
    expect(w.find('.studio-ref-add').exists()).toBe(false)
    expect(w.find('.studio-refs .studio-label').text()).toBe('参考图 · 可选 · 最多 3 张 · 已选 3')
    section.element.dispatchEvent(dropEvent('drop', { source: 'history', kind: 'image', name: 'h4.png', path: '/data/history/h.png' }))
    await flushPromises()
    expect(errors()).toEqual(['最多 3 张参考图'])
    expect(shell.argsOf('copy_into_app_data')).toHaveLength(3)
    // A text drag is not taken by the reference section.
    section.element.dispatchEvent(dropEvent('drop', { source: 'chat', kind: 'text', name: '文本', text: 'x' }))
    await flushPromises()
    expect(w.findAll('.studio-ref')).toHaveLength(3)
  })

  it('one dropped history picture adds exactly one copy; removing it goes back to text mode', async () => {
    files.set('/data/history/h.png', PNG_B64)
    const w = await mountStudio()
    const section = w.find('.studio-refs')
    section.element.dispatchEvent(dropEvent('dragover', { source: 'history', kind: 'image', name: 'h.png', path: '/data/history/h.png' }))
    expect(section.classes()).toContain('is-drop-ok')
    section.element.dispatchEvent(dropEvent('drop', { source: 'history', kind: 'image', name: 'h.png', path: '/data/history/h.png' }))
    await flushPromises()
    expect(shell.argsOf('copy_into_app_data')).toEqual([{ src: '/data/history/h.png', subdirectory: 'refs' }])
    expect(w.find('textarea[aria-label="提示词"]').attributes('placeholder')).toContain('参考图人物')
    expect(w.find('.studio-refs-hint').exists()).toBe(true)
    await w.find('button[aria-label="去掉"]').trigger('click')
    expect(w.findAll('.studio-ref')).toHaveLength(0)
    expect(store.mode.value).toBe('text')
  })

  it('takes image files dropped from the system', async () => {
    const w = await mountStudio()
    const png = new File([Uint8Array.from(atob(PNG_B64), (c) => c.charCodeAt(0))], 'sys.png', { type: 'image/png' })
    w.find('.studio-refs').element.dispatchEvent(dropEvent('drop', null, [png, new File(['x'], 'a.txt', { type: 'text/plain' })]))
    await vi.waitFor(() => expect(w.findAll('.studio-ref')).toHaveLength(1))
    expect(shell.argsOf('save_local_file')[0]).toMatchObject({ subdirectory: 'refs', contentsBase64: PNG_B64 })
  })

  it('takes pictures dragged from a file manager by their URIs, never their text', async () => {
    files.set('/home/me/图 1.png', PNG_B64)
    files.set('/home/me/a.txt', 'eA==')
    shell.on('dropped_uri_list', () => 'file:///home/me/%E5%9B%BE%201.png\r\nfile:///home/me/a.txt\r\nfile:///home/me/folder\r\n')
    shell.on('local_files_info', (args) =>
      (args.paths as string[]).map((path) => (files.has(path) ? { path, name: path.split('/').pop(), size: 1 } : null)),
    )
    const w = await mountStudio()
    const uriDrop = (type: string) => {
      const event = new Event(type, { bubbles: true, cancelable: true })
      const dataTransfer = { types: ['text/uri-list', 'text/plain'], files: [], dropEffect: 'none', getData: (t: string) => (t === 'text/plain' ? 'file:///home/me/a.txt' : '') }
      Object.defineProperty(event, 'dataTransfer', { value: dataTransfer })
      return event
    }
    const section = w.find('.studio-refs')
    const over = uriDrop('dragover')
    section.element.dispatchEvent(over)
    expect(over.defaultPrevented).toBe(true)
    section.element.dispatchEvent(uriDrop('drop'))
    await vi.waitFor(() => expect(w.findAll('.studio-ref')).toHaveLength(1))
    expect(shell.argsOf('copy_into_app_data')).toEqual([{ src: '/home/me/图 1.png', subdirectory: 'refs' }])
    expect(store.state.draft.refs[0]).toMatchObject({ name: '图 1.png', path: '/data/refs/copy-图 1.png' })

    // Only a folder: nothing to copy, and the user is told.
    shell.on('dropped_uri_list', () => 'file:///home/me/folder')
    section.element.dispatchEvent(uriDrop('drop'))
    await vi.waitFor(() => expect(showError).toHaveBeenCalledWith('没有可拷的文件'))
    expect(w.findAll('.studio-ref')).toHaveLength(1)
  })

  it('chooses and clears a style, showing the final prompt', async () => {
    const w = await mountStudio()
    await w.find('textarea[aria-label="提示词"]').setValue('湖边')
    const chip = () => w.findAll('.studio-style-pick').find((b) => b.text() === '中国水墨')!
    await chip().trigger('click')
    expect(w.find('.studio-final').text()).toBe('最终提示词：ink, 湖边, Chinese ink wash painting')
    await chip().trigger('click')
    expect(w.find('.studio-final').exists()).toBe(false)
  })

  it('saves a prompt for later and uses it again', async () => {
    const w = await mountStudio()
    await w.find('textarea[aria-label="提示词"]').setValue('  雨夜 的 街道  ')
    const add = w.findAll('button').find((b) => b.text() === '+ 存为常用')!
    await add.trigger('click')
    const name = w.find('input[placeholder="常用提示词名称"]')
    expect((name.element as HTMLInputElement).value).toBe('雨夜 的 街道')
    await w.findAll('.studio-popover-panel button').find((b) => b.text() === '保存')!.trigger('click')
    await flushPromises()
    expect(vi.mocked(showSuccess)).toHaveBeenCalledWith('已存为常用')
    expect((docs.get('prompt-templates.json') as { items: { prompt: string }[] }).items[0]!.prompt).toBe('雨夜 的 街道')
    await w.find('textarea[aria-label="提示词"]').setValue('别的')
    await w.find('.studio-saved-use').trigger('click')
    expect((w.find('textarea[aria-label="提示词"]').element as HTMLTextAreaElement).value).toBe('雨夜 的 街道')
  })

  it.each([
    ['+ 自定义', 'input[placeholder="必填，最多 12 字"]'],
    ['+ 存为常用', 'input[placeholder="常用提示词名称"]'],
  ])('%s: its first field takes the keyboard; a press outside or Escape closes it and keeps what was typed', async (chip, field) => {
    const w = await mountStudio()
    await w.find('textarea[aria-label="提示词"]').setValue('雨夜')
    const open = async () => {
      await w.findAll('button').find((b) => b.text() === chip)!.trigger('click')
      await flushPromises()
    }
    await open()
    expect(document.activeElement).toBe(w.find(field).element)
    await w.find(field).setValue('半个名字')
    document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }))
    await flushPromises()
    expect(w.find(field).exists()).toBe(false)
    await open()
    expect((w.find(field).element as HTMLInputElement).value).toBe('半个名字')
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await flushPromises()
    expect(w.find(field).exists()).toBe(false)
    await open()
    expect((w.find(field).element as HTMLInputElement).value).toBe('半个名字')
  })

  it('shows the empty wall, then a missing picture, and its reuse and refine', async () => {
    let w = await mountStudio()
    expect(w.find('.studio-wall').text()).toContain('还没有出图')
    expect(w.find('.studio-wall').text()).toContain('点上面的生成，任务会排在这里')
    w.unmount()

    docs.set('studio.json', { vendor: 'gpt', model: 'gpt-image-2', shots: [doneShot('shot-gone', { rawPrompt: '旧图' })] })
    w = await mountStudio()
    const card = w.find('.studio-card')
    await card.find('.studio-card-image').trigger('error')
    expect(card.text()).toContain('图片文件不在了')
    await card.findAll('button').find((b) => b.text() === '复用')!.trigger('click')
    await flushPromises()
    expect((w.find('textarea[aria-label="提示词"]').element as HTMLTextAreaElement).value).toBe('旧图')
    await card.findAll('button').find((b) => b.text() === '精修')!.trigger('click')
    await flushPromises()
    expect(errors()).toEqual(['源不是普通文件'])
  })

  it('describes a failed shot and retries it', async () => {
    docs.set('studio.json', {
      vendor: 'gpt',
      model: 'gpt-image-2',
      shots: [doneShot('shot-f', { status: 'failed', path: undefined, error: '中转站请求失败 (500): {"error":{"message":"上游超时"}}' })],
    })
    const w = await mountStudio()
    const card = w.find('.studio-card')
    expect(card.find('.studio-card-badge').text()).toBe('失败')
    expect(card.find('.studio-card-error').text()).toBe('上游超时')
    expect(card.find('.studio-card-meta').text()).toContain('文生图 · 原始提示词 · 1:1')
    expect(w.find('.studio-wall-tools').text()).toContain('重跑失败 (1)')
    expect(card.findAll('.studio-card-actions button').map((b) => b.text())).toEqual(['复用', '重试', '删除'])
    await card.find('.studio-card-media').trigger('click')
    expect(document.body.textContent).toContain('失败原因')
    await card.findAll('.studio-card-actions button')[1]!.trigger('click')
    await vi.waitFor(() => expect(w.find('.studio-card').attributes('data-status')).toBe('succeeded'))
  })

  it('says "保存失败" when no selected picture could be saved', async () => {
    docs.set('appearance.json', { downloadMode: 'folder', downloadFolder: '/home/u/下载' })
    docs.set('studio.json', { vendor: 'gpt', model: 'gpt-image-2', shots: [doneShot('shot-a'), doneShot('shot-b')] })
    shell.on('unique_user_file', (args) => `${String(args.dir)}/${String(args.fileName)}`)
    shell.on('write_user_file', () => {
      throw new CommandFailure('写入失败: 只读')
    })
    const w = await mountStudio()
    await w.findAll('.studio-wall-tools button').find((b) => b.text() === '全选')!.trigger('click')
    expect(w.findAll('.studio-wall-tools button').find((b) => b.text() === '取消全选')).toBeTruthy()
    files.set('/data/outputs/shot-a.png', PNG_B64)
    files.set('/data/outputs/shot-b.png', PNG_B64)
    await w.findAll('.studio-wall-tools button').find((b) => b.text() === '下载选中')!.trigger('click')
    await vi.waitFor(() => expect(errors()).toEqual(['保存失败']))
    expect(shell.argsOf('unique_user_file').map((a) => a.fileName)).toEqual(['shot-a.png', 'shot-b.png'])
  })

  it('deletes the selected shots after the confirmation', async () => {
    docs.set('studio.json', { vendor: 'gpt', model: 'gpt-image-2', shots: [doneShot('shot-a'), doneShot('shot-b'), doneShot('shot-c')] })
    const w = await mountStudio()
    const checks = w.findAll('.studio-card-check input')
    await checks[0]!.setValue(true)
    await checks[2]!.setValue(true)
    await w.findAll('.studio-wall-tools button').find((b) => b.text() === '删除选中')!.trigger('click')
    expect(document.body.textContent).toContain('将删除 2 张任务卡，以及对应的本地图片和历史记录，不可恢复。')
    const confirm = Array.from(document.body.querySelectorAll('button')).find((b) => b.textContent?.trim() === '删除' && b.classList.contains('is-danger-fill'))!
    confirm.click()
    await flushPromises()
    expect(store.state.shots.map((s) => s.id)).toEqual(['shot-b'])
    expect(shell.argsOf('delete_app_data_file').map((a) => a.path)).toEqual(['/data/outputs/shot-a.png', '/data/outputs/shot-c.png'])
  })
})
