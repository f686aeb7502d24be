import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { toast } from 'vue-sonner'
import { CommandError, FakeShell, withDocuments } from '../test-support/fakeShell'
import WatermarkSettings from './WatermarkSettings.vue'

const flag = vi.hoisted(() => ({ calls: [] as boolean[] }))
vi.mock('../watermark', () => ({ setWatermarkEnabled: (on: boolean) => flag.calls.push(on) }))

let shell: FakeShell
let docs: Map<string, unknown>
let wrapper: VueWrapper | null = null
beforeEach(() => {
  flag.calls = []
  shell = new FakeShell()
  docs = withDocuments(shell)
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  shell.dispose()
})

function toasts(spy: { mock: { calls: unknown[][] } }): [string, string][] {
  return spy.mock.calls.map((call) => {
    const props = (call[1] as { componentProps: { tone: string; message: string } }).componentProps
    return [props.tone, props.message]
  })
}

async function mountGroup(): Promise<{ w: VueWrapper; box: () => HTMLInputElement }> {
  wrapper = mount(WatermarkSettings)
  await flushPromises()
  const w = wrapper
  return { w, box: () => w.get('input[role="switch"]').element as HTMLInputElement }
}

describe('the group "水印设置"', () => {
  it.each([
    ['no document', undefined, true],
    ['a stored false', { aiWatermark: false }, false],
    ['any other stored value', { aiWatermark: 'no' }, true],
  ])('with %s the switch and the image savers start %s', async (_name, stored, on) => {
    if (stored) docs.set('appearance.json', stored)
    const { w, box } = await mountGroup()
    expect(w.get('.settings-group-title').text()).toBe('水印设置')
    expect(w.text()).toContain('AI生成水印')
    expect(w.text()).toContain('开着时，生成的每张图右下角会带斜四角星和 Quillomer。关掉则不加。')
    expect(box().checked).toBe(on)
    expect(flag.calls).toEqual([on])
  })

  it('flipping sets the savers\' switch and writes the setting, keeping the other keys', async () => {
    docs.set('appearance.json', { theme: 'dark', aiWatermark: true })
    const { w, box } = await mountGroup()
    await w.get('input[role="switch"]').setValue(false)
    await flushPromises()
    expect(box().checked).toBe(false)
    expect(flag.calls).toEqual([true, false])
    expect(docs.get('appearance.json')).toMatchObject({ theme: 'dark', aiWatermark: false })
    await w.get('input[role="switch"]').setValue(true)
    await flushPromises()
    expect(docs.get('appearance.json')).toMatchObject({ theme: 'dark', aiWatermark: true })
  })

  it('a failed write shows its message as an error toast; the savers follow the switch all the same', async () => {
    const spy = vi.spyOn(toast, 'custom')
    const { w, box } = await mountGroup()
    shell.on('write_data_json', () => {
      throw new CommandError('写入失败: 没有权限')
    })
    await w.get('input[role="switch"]').setValue(false)
    await flushPromises()
    expect(toasts(spy)).toEqual([['error', '写入失败: 没有权限']])
    expect(box().checked).toBe(false)
    expect(flag.calls).toEqual([true, false])
  })
})
