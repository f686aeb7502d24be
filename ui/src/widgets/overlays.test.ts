import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import WorkflowOverlay from './WorkflowOverlay.vue'
import ImageLightbox from './ImageLightbox.vue'
import ImageDetailOverlay from './ImageDetailOverlay.vue'
import { clampDialogOffset } from './overlayDrag'
import { provideImageEditor } from './imageEditor'
import { resetCompareSetting } from './compareSetting'
import { fakeCommands, type FakeCommands } from '../frame/testing'

const mounted: VueWrapper[] = []
function track<T extends VueWrapper>(w: T): T {
  mounted.push(w)
  return w
}
let fake: FakeCommands | null = null

afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount()
  provideImageEditor(null)
  resetCompareSetting()
  fake?.restore()
  fake = null
  document.documentElement.className = ''
  document.body.innerHTML = ''
})

function escape(): void {
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
}

function editorOpen(open: boolean) {
  provideImageEditor({ open: async () => true, isOpen: () => open, preload: () => {} })
}

describe('WorkflowOverlay', () => {
  it('closes by Escape, backdrop and 完成 unless told otherwise', async () => {
    const w = track(mount(WorkflowOverlay, { props: { open: true, title: '设置' }, attachTo: document.body }))
    escape()
    ;(document.querySelector('.overlay-backdrop') as HTMLElement).click()
    ;(document.querySelector('.overlay-done') as HTMLElement).click()
    expect(w.emitted('close')).toHaveLength(3)
    expect(document.querySelector('[role="dialog"]')?.getAttribute('aria-modal')).toBe('true')

    await w.setProps({ closeOnEscape: false, closeOnBackdrop: false, hideDone: true })
    escape()
    ;(document.querySelector('.overlay-backdrop') as HTMLElement).click()
    expect(w.emitted('close')).toHaveLength(3)
    expect(document.querySelector('.overlay-done')).toBeNull()
  })

  it('leaves Escape to an open image viewer or image editor', () => {
    const w = track(mount(WorkflowOverlay, { props: { open: true }, attachTo: document.body }))
    document.documentElement.classList.add('is-lightbox-open')
    escape()
    document.documentElement.classList.remove('is-lightbox-open')
    editorOpen(true)
    escape()
    expect(w.emitted('close')).toBeUndefined()
    editorOpen(false)
    escape()
    expect(w.emitted('close')).toHaveLength(1)
  })

  it('ignores Escape while closed', () => {
    const w = track(mount(WorkflowOverlay, { props: { open: false }, attachTo: document.body }))
    escape()
    expect(w.emitted('close')).toBeUndefined()
  })

  it.each([
    ['a text field', '<input class="want" />', true],
    ['the first field after buttons and a slider', '<button>取消</button><input type="range" /><input type="checkbox" /><textarea class="want"></textarea>', true],
    ['a select', '<select class="want"><option>a</option></select><input />', true],
    ['past disabled, read-only and hidden fields', '<input disabled /><input readonly /><div hidden><input /></div><input type="search" class="want" />', true],
    ['the sheet itself when there is no field', '<button>好</button>', false],
  ])('gives %s focus when it opens', async (_case, body, field) => {
    const w = track(mount(WorkflowOverlay, { props: { open: false, title: '重命名' }, slots: { default: body }, attachTo: document.body }))
    await w.setProps({ open: true })
    await nextTick()
    const want = document.querySelector(field ? '.overlay-body .want' : '.overlay-sheet')
    expect(document.activeElement).toBe(want)
  })

  it('keeps a dragged dialog 8 px inside the window', () => {
    const base = { left: 100, top: 50, width: 400, height: 300 }
    const viewport = { width: 1000, height: 800 }
    expect(clampDialogOffset({ x: -500, y: -500 }, base, viewport)).toEqual({ x: -92, y: -42 })
    expect(clampDialogOffset({ x: 900, y: 900 }, base, viewport)).toEqual({ x: 492, y: 442 })
    expect(clampDialogOffset({ x: 20, y: -10 }, base, viewport)).toEqual({ x: 20, y: -10 })
    // Wider than the window: it stays centred across.
    expect(clampDialogOffset({ x: 300, y: 0 }, { left: -10, top: 0, width: 1020, height: 100 }, viewport).x).toBe(0)
  })
})

describe('ImageLightbox', () => {
  it('counts open viewers on the root element', async () => {
    const a = track(mount(ImageLightbox, { props: { open: true, src: 'data:image/png;base64,AAAA' }, attachTo: document.body }))
    const b = track(mount(ImageLightbox, { props: { open: true, src: 'data:image/png;base64,BBBB' }, attachTo: document.body }))
    expect(document.documentElement.classList.contains('is-lightbox-open')).toBe(true)
    await a.setProps({ open: false })
    expect(document.documentElement.classList.contains('is-lightbox-open')).toBe(true)
    b.unmount()
    mounted.splice(mounted.indexOf(b), 1)
    expect(document.documentElement.classList.contains('is-lightbox-open')).toBe(false)
  })

  it('disables zoom at the limits and snaps wheel steps', async () => {
    const w = track(mount(ImageLightbox, { props: { open: true, src: 'data:image/png;base64,AAAA' }, attachTo: document.body }))
    const zoomIn = () => document.querySelector('[aria-label="放大"]') as HTMLButtonElement
    const zoomOut = () => document.querySelector('[aria-label="缩小"]') as HTMLButtonElement
    const stage = document.querySelector('.lightbox-stage') as HTMLElement
    for (let i = 0; i < 20; i++) stage.dispatchEvent(new WheelEvent('wheel', { deltaY: -100, cancelable: true }))
    await nextTick()
    expect((w.vm as unknown as { scale: number }).scale).toBe(4)
    expect(zoomIn().disabled).toBe(true)
    expect(zoomOut().disabled).toBe(false)
    for (let i = 0; i < 20; i++) zoomOut().click()
    await nextTick()
    expect((w.vm as unknown as { scale: number }).scale).toBe(0.5)
    expect(zoomOut().disabled).toBe(true)
  })

  it('resets rotation and zoom when the picture changes', async () => {
    const w = track(mount(ImageLightbox, { props: { open: true, src: 'data:image/png;base64,AAAA' }, attachTo: document.body }))
    ;(document.querySelector('[aria-label="向右旋转"]') as HTMLElement).click()
    ;(document.querySelector('[aria-label="放大"]') as HTMLElement).click()
    await nextTick()
    const vm = w.vm as unknown as { scale: number; rotation: number }
    expect([vm.scale, vm.rotation]).toEqual([1.25, 90])
    await w.setProps({ src: 'data:image/png;base64,CCCC' })
    expect([vm.scale, vm.rotation]).toEqual([1, 0])
  })

  it('stays open on Escape while the image editor is open over it', () => {
    const w = track(mount(ImageLightbox, { props: { open: true, src: 'data:image/png;base64,AAAA' }, attachTo: document.body }))
    editorOpen(true)
    escape()
    expect(w.emitted('close')).toBeUndefined()
    editorOpen(false)
    escape()
    expect(w.emitted('close')).toHaveLength(1)
  })

  it('offers its picture for dragging only when not zoomed and a path is known', async () => {
    const w = track(
      mount(ImageLightbox, { props: { open: true, src: 'data:image/png;base64,AAAA', path: '/d/out/a.png' }, attachTo: document.body }),
    )
    const img = () => document.querySelector('.lightbox-image') as HTMLImageElement
    expect(img().getAttribute('draggable')).toBe('true')
    const data = new Map<string, string>()
    const start = new Event('dragstart', { cancelable: true }) as DragEvent
    Object.defineProperty(start, 'dataTransfer', { value: { setData: (t: string, v: string) => data.set(t, v), effectAllowed: '' } })
    img().dispatchEvent(start)
    expect(JSON.parse(data.get('application/x-quillomer-media')!)).toEqual({
      source: 'history',
      kind: 'image',
      name: 'a.png',
      path: '/d/out/a.png',
    })
    ;(document.querySelector('[aria-label="放大"]') as HTMLElement).click()
    await nextTick()
    expect(img().getAttribute('draggable')).toBe('false')
    const blocked = new Event('dragstart', { cancelable: true })
    img().dispatchEvent(blocked)
    expect(blocked.defaultPrevented).toBe(true)
    expect(w.exists()).toBe(true)
  })

  it('saves through the dialog and says so', async () => {
    fake = fakeCommands({
      system_download_dir: () => '/home/me/Downloads',
      dialog_save: () => '/home/me/Downloads/a.png',
      write_user_file: () => null,
    })
    track(mount(ImageLightbox, { props: { open: true, src: 'data:image/png;base64,AAAA', fileName: 'a.png' }, attachTo: document.body }))
    ;(document.querySelector('[aria-label="另存为"]') as HTMLElement).click()
    await vi.waitFor(() => expect(fake!.callsOf('write_user_file')).toEqual([{ path: '/home/me/Downloads/a.png', contentsBase64: 'AAAA' }]))
  })
})

describe('ImageDetailOverlay', () => {
  const shown = { src: 'asset://localhost/%2Fd%2Fout%2F1.png', path: '/d/out/1.png' }
  const input = { src: 'data:image/png;base64,AAAA', path: '/d/refs/a.png' }

  it('compares a result with its inputs and stores the choice only when it changes', async () => {
    fake = fakeCommands()
    fake.docs.set('appearance.json', { gridImageCompare: false, theme: 'dark' })
    const w = track(
      mount(ImageDetailOverlay, {
        props: { open: true, ...shown, compareImages: [shown], inputImages: [input, { path: '/d/refs/b.png' }] },
        attachTo: document.body,
      }),
    )
    await flushPromises()
    const toggle = () => [...document.querySelectorAll('button')].find((b) => b.textContent?.includes('比对'))!
    expect(toggle().title).toBe('对照输入图')
    expect(document.querySelector('.is-sheet-photo-compare')).toBeNull()
    toggle().click()
    await flushPromises()
    expect(document.querySelector('.is-sheet-photo-compare')).not.toBeNull()
    expect(document.querySelector('.detail-figure-label')?.textContent).toBe('输入')
    expect([...document.querySelectorAll('.detail-thumb')].map((b) => b.getAttribute('aria-label'))).toEqual([
      '切换输入图 1',
      '切换输入图 2',
    ])
    expect(fake.docs.get('appearance.json')).toMatchObject({ gridImageCompare: true, theme: 'dark' })
    expect(fake.callsOf('write_data_json')).toHaveLength(1)
    expect(w.exists()).toBe(true)
  })

  it('disables the toggle when there is nothing to compare, and hides it when nothing was given', async () => {
    fake = fakeCommands()
    const w = track(mount(ImageDetailOverlay, { props: { open: true, ...shown, compareImages: [shown], inputImages: [] }, attachTo: document.body }))
    await flushPromises()
    const toggle = [...document.querySelectorAll('button')].find((b) => b.textContent?.includes('比对'))!
    expect(toggle.disabled).toBe(true)
    expect(toggle.title).toBe('还没有可比对的输入图')
    await w.setProps({ compareImages: null, inputImages: null })
    expect([...document.querySelectorAll('button')].some((b) => b.textContent?.includes('比对'))).toBe(false)
  })

  it('shows the caption and rows', async () => {
    fake = fakeCommands()
    track(
      mount(ImageDetailOverlay, {
        props: { open: true, ...shown, caption: '一只猫', rows: [{ label: '模型', value: 'gpt-image' }] },
        attachTo: document.body,
      }),
    )
    await flushPromises()
    expect(document.querySelector('[role="dialog"]')?.getAttribute('aria-label')).toBe('图片详情')
    expect(document.querySelector('.detail-caption')?.textContent).toContain('一只猫')
    expect(document.querySelector('.detail-rows')?.textContent).toBe('模型gpt-image')
  })
})
