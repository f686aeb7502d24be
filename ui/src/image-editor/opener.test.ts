import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { toast } from 'vue-sonner'
import { FakeShell } from '../test-support/fakeShell'
import { useShelf } from '../shelf'
import { closeImageEditor, imageEditorState, isImageEditorBusy, openEditor, pendingNameOf, setEditorLoader } from './opener'
import ImageEditorHost from './ImageEditorHost.vue'

const Editor = defineComponent({ props: { source: Object }, emits: ['close'], setup: (_, { emit }) => () => h('button', { class: 'fake-editor', onClick: () => emit('close') }) })

let shell: FakeShell
let toasts: string[]
beforeEach(() => {
  shell = new FakeShell()
  shell.on('read_app_data_file', () => 'iVBORw0KGgo=')
  toasts = []
  vi.spyOn(toast, 'custom').mockImplementation(((_c: unknown, o: { componentProps: { message: string } }) => {
    toasts.push(o.componentProps.message)
    return 0
  }) as never)
})
afterEach(() => {
  closeImageEditor()
  setEditorLoader(null)
  vi.restoreAllMocks()
  shell.dispose()
})

describe('the editor opener', () => {
  it('needs a src or a path', async () => {
    setEditorLoader(async () => ({ default: Editor }))
    expect(await openEditor({ src: '', path: null })).toBe(false)
    expect(toasts).toEqual(['读不到这张图'])
    expect(imageEditorState.open).toBe(false)
  })

  it('ignores a second opening while one is pending', async () => {
    let finish: (() => void) | null = null
    setEditorLoader(() => new Promise((resolve) => (finish = () => resolve({ default: Editor }))))
    const first = openEditor({ src: '', path: '/d/outputs/a.png', fileName: ' 海报.png ' })
    expect(imageEditorState.pending).toBe(true)
    expect(imageEditorState.pendingName).toBe('海报.png')
    expect(isImageEditorBusy()).toBe(true)
    expect(await openEditor({ src: '', path: '/d/outputs/b.png' })).toBe(false)
    finish!()
    expect(await first).toBe(true)
    expect(imageEditorState.source).toMatchObject({ path: '/d/outputs/a.png', mime: 'image/png', fromOriginal: true })
    expect(shell.argsOf('read_app_data_file')).toEqual([{ path: '/d/outputs/a.png' }])
  })

  it('tries a failed chunk load again at the next opening', async () => {
    let attempts = 0
    setEditorLoader(async () => {
      attempts += 1
      if (attempts === 1) throw new Error('chunk')
      return { default: Editor }
    })
    expect(await openEditor({ src: '', path: '/d/a.png' })).toBe(false)
    expect(toasts).toEqual(['读不到这张图'])
    expect(await openEditor({ src: '', path: '/d/a.png' })).toBe(true)
    expect(attempts).toBe(2)
  })

  it('suspends the shelf while open and releases it on close', async () => {
    setEditorLoader(async () => ({ default: Editor }))
    const host = mount(ImageEditorHost)
    const session = imageEditorState.session
    expect(await openEditor({ src: '', path: '/d/a.png' })).toBe(true)
    await flushPromises()
    expect(imageEditorState.session).toBe(session + 1)
    expect(useShelf().suspended).toBe(true)
    ;(document.querySelector('.fake-editor') as HTMLButtonElement).click()
    await flushPromises()
    expect(imageEditorState.open).toBe(false)
    expect(useShelf().suspended).toBe(false)
    host.unmount()
  })

  it.each([
    [{ src: 'asset://localhost/%2Fd%2Fcat.JPG?v=2', path: null }, 'cat.JPG'],
    [{ src: 'https://x.cn/cover', path: null }, ''],
    [{ src: '', path: '/d/outputs/a.webp' }, 'a.webp'],
  ])('shows %o as %j while opening', (ref, name) => {
    expect(pendingNameOf(ref)).toBe(name)
  })
})
