import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import HomePage from './HomePage.vue'

let wrapper: VueWrapper | null = null
beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
})

const typed = (w: VueWrapper) => w.find('.home-typed').text()

describe('HomePage', () => {
  it('types the greeting after 280 ms, one character each 78 ms, then shows the rest', async () => {
    wrapper = mount(HomePage)
    expect(typed(wrapper)).toBe('')
    await vi.advanceTimersByTimeAsync(279)
    expect(typed(wrapper)).toBe('')
    await vi.advanceTimersByTimeAsync(1)
    expect(typed(wrapper)).toBe('今')
    await vi.advanceTimersByTimeAsync(78 * 5)
    expect(typed(wrapper)).toBe('今天想做什么')
    expect(wrapper.find('.home-rest').classes()).not.toContain('is-revealed')
    await vi.advanceTimersByTimeAsync(120)
    expect(wrapper.find('.home-rest').classes()).toContain('is-revealed')
    expect(wrapper.text()).toContain('开始创作')
    expect(wrapper.text()).toContain('本地直连中转站，选一条路开始')
  })

  it('stops typing when left and starts from the first character when opened again', async () => {
    wrapper = mount(HomePage)
    await vi.advanceTimersByTimeAsync(280 + 78)
    expect(typed(wrapper)).toBe('今天')
    wrapper.unmount()
    wrapper = null
    expect(vi.getTimerCount()).toBe(0)
    wrapper = mount(HomePage)
    await vi.advanceTimersByTimeAsync(280)
    expect(typed(wrapper)).toBe('今')
  })

  it('blinks the caret on the half-second beat: shown half a second, hidden half a second', async () => {
    wrapper = mount(HomePage)
    const caret = () => wrapper!.find('.home-caret').classes().includes('is-off')
    const seen: boolean[] = [caret()]
    for (let i = 0; i < 4; i++) {
      await vi.advanceTimersByTimeAsync(500)
      seen.push(caret())
    }
    expect(seen).toEqual([false, true, false, true, false])
  })

  it('opens the generate page in the entry\'s mode, chat and the history', async () => {
    wrapper = mount(HomePage)
    const entries = wrapper.findAll('.home-entry')
    expect(entries.map((e) => e.find('.home-entry-title').text())).toEqual(['常规出图', '多维表', '画布流', '对话'])
    expect(entries[1]!.text()).toContain('十二格')
    expect(entries[1]!.text()).toContain('适合重复流程')
    for (const entry of entries) await entry.trigger('click')
    await wrapper.find('.home-history').trigger('click')
    expect(wrapper.emitted('open')).toEqual([['generate', 'studio'], ['generate', 'grid'], ['generate', 'canvas'], ['chat'], ['history']])
  })
})
