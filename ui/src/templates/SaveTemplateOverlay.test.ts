import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { FakeShell, withDocuments } from '../test-support/fakeShell'
import type { StudioDraft } from '../studio/draft'
import SaveTemplateOverlay from './SaveTemplateOverlay.vue'
import { TEMPLATES_FILE } from './store'
import type { TemplatePack } from './types'

let shell: FakeShell
let docs: Map<string, unknown>
beforeEach(() => {
  shell = new FakeShell()
  docs = withDocuments(shell)
  shell.on('copy_into_app_data', (args) => ({ path: `/data/template-files/1-${String(args.src).split('/').pop()}`, name: 'x', size: 1 }))
})
afterEach(() => {
  shell.dispose()
  document.body.innerHTML = ''
})

const draft: StudioDraft = { mode: 'text', prompt: '一只猫', styleId: '', vendor: 'gpt', model: 'gpt-image-2', aspectRatio: '1:1', imageResolution: '1K', imageQuality: 'auto', refs: [], count: 1 }

describe('SaveTemplateOverlay', () => {
  it('opens with an empty name whatever name it gets, lists what blocks the save, and stores the studio pack', async () => {
    const w = mount(SaveTemplateOverlay, {
      props: {
        open: true,
        source: 'studio',
        draft,
        styles: [],
        covers: [{ kind: 'image', path: '/data/outputs/gen-1.png', mimeType: 'image/png' }],
        defaultName: '一只猫',
        originId: 'shot-1',
        originName: '一只猫',
      },
      attachTo: document.body,
    })
    await flushPromises()
    const root = document.body
    const name = root.querySelector<HTMLInputElement>('[data-testid="save-template"] input[aria-label="名称"]')!
    expect(name.value).toBe('')
    const errors = () => [...root.querySelectorAll('[data-testid="save-template-errors"] li')].map((li) => li.textContent)
    expect(errors()).toEqual(['先写名称', '先写说明'])
    const confirm = [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === '确认')!
    expect(confirm.disabled).toBe(true)

    name.value = '猫图'
    name.dispatchEvent(new Event('input'))
    const summary = root.querySelector<HTMLTextAreaElement>('[data-testid="save-template"] textarea[aria-label="说明"]')!
    summary.value = '换一句提示词'
    summary.dispatchEvent(new Event('input'))
    await flushPromises()
    expect(errors()).toEqual([])
    confirm.click()
    await flushPromises()
    const [pack] = (docs.get(TEMPLATES_FILE) as { items: TemplatePack[] }).items
    expect(pack).toMatchObject({ name: '猫图', summary: '换一句提示词', kind: 'studio', cover: '/data/template-files/1-gen-1.png', origin: { sourceId: 'shot-1' } })
    expect(pack!.inputs.map((i) => i.label)).toEqual(['提示词'])
    expect(w.emitted('saved')).toHaveLength(1)
    expect(w.emitted('close')).toHaveLength(1)
    w.unmount()
  })
})
