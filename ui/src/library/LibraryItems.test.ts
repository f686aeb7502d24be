import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import type { LibraryEntry } from './client'
import LibraryItems from './LibraryItems.vue'

// A listing laid out as in the window: rows 40 px high (42 with the gap) in a scroller 400 px
// high, so one screen holds 10 rows.
const ROW = 40
const VIEW = 400

const image = (i: number, folder = 'big'): LibraryEntry => ({
  name: `${i}.png`,
  relative: `${folder}/${i}.png`,
  path: `/lib/${folder}/${i}.png`,
  kind: 'image',
  bytes: 3,
  modifiedAt: 0,
})

const saved = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'offsetHeight')!
beforeEach(() => {
  Object.defineProperty(HTMLElement.prototype, 'offsetHeight', {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains('library-item') ? ROW : 0
    },
  })
})
let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
  Object.defineProperty(HTMLElement.prototype, 'offsetHeight', saved)
})

function listing(nodes: LibraryEntry[]): VueWrapper {
  const scroller = document.createElement('div')
  scroller.style.overflowY = 'auto'
  Object.defineProperty(scroller, 'clientHeight', { value: VIEW })
  document.body.append(scroller)
  const host = document.createElement('div')
  scroller.append(host)
  wrapper = mount(LibraryItems, { props: { nodes, favorites: [] }, attachTo: host })
  return wrapper
}

/** The next frame, and the render it caused. */
async function frame(): Promise<void> {
  await new Promise((painted) => requestAnimationFrame(painted))
  await nextTick()
}

const drawn = (w: VueWrapper) => w.findAll('.library-item').length
const pictures = (w: VueWrapper) => w.findAll('.library-item img').length
/** Drawn entries whose star and more buttons show their glyphs. */
const glyphs = (w: VueWrapper) => w.findAll('.library-item').filter((x) => x.findAll('button svg').length === 2).length

describe('a long listing', () => {
  it('draws the screen in view bare first, then in full, then the screens around it', async () => {
    const w = listing(Array.from({ length: 1000 }, (_, i) => image(i)))
    // Before any measure: a guess of one screen, bare.
    expect([pictures(w), glyphs(w)]).toEqual([0, 0])
    expect(w.findAll('.library-item-star').length).toBe(drawn(w))
    await frame()
    expect([drawn(w), pictures(w), glyphs(w)]).toEqual([10, 0, 0])
    await frame()
    expect([drawn(w), pictures(w), glyphs(w)]).toEqual([10, 10, 10])
    await frame()
    // At the top, the screen below joins; the padding keeps the rest's height.
    expect([drawn(w), pictures(w), glyphs(w)]).toEqual([20, 20, 20])
    expect((w.element as HTMLElement).style.paddingBottom).toBe(`${(1000 - 20) * (ROW + 2)}px`)

    // The next listing's first frame already holds the measured screen: measuring it changes
    // nothing, and it is again drawn in full a frame later.
    await w.setProps({ nodes: Array.from({ length: 500 }, (_, i) => image(i, 'other')) })
    expect([drawn(w), pictures(w), glyphs(w)]).toEqual([10, 0, 0])
    await frame()
    expect([drawn(w), pictures(w), glyphs(w)]).toEqual([10, 0, 0])
    await frame()
    expect([drawn(w), pictures(w), glyphs(w)]).toEqual([10, 10, 10])
  })
})
