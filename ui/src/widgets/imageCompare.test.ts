import { describe, expect, it } from 'vitest'
import { planComparison, sameImage } from './imageCompare'

const out1 = { path: '/d/outputs/1.png', src: 'asset://localhost/1' }
const out2 = { path: '/d/outputs/2.png', src: 'asset://localhost/2' }
const in1 = { path: '/d/refs/a.png' }
const in2 = { src: 'https://example.com/b.png' }

describe('comparison', () => {
  it('matches by path, else by src', () => {
    expect(sameImage({ path: '/a' }, { path: '/a', src: 'x' })).toBe(true)
    expect(sameImage({ src: 'x' }, { path: '/b', src: 'x' })).toBe(true)
    expect(sameImage({ path: '/a' }, { src: '/a' })).toBe(false)
    expect(sameImage({}, {})).toBe(false)
  })

  it('shows the inputs for a result and the results for anything else', () => {
    expect(planComparison(out1, [out1, out2], [in1, in2])).toEqual({ label: '输入', images: [in1, in2], hint: '对照输入图' })
    expect(planComparison(in1, [out1, out2], [in1, in2])).toEqual({
      label: '生成',
      images: [out1, out2],
      hint: '和生成图并排看',
    })
  })

  it('leaves the shown picture out and says when nothing is left', () => {
    expect(planComparison(out1, [out1], [out1]).images).toEqual([])
    expect(planComparison(out1, [out1], []).hint).toBe('还没有可比对的输入图')
    expect(planComparison(in1, [], [in1]).hint).toBe('还没有可比对的生成图')
    expect(planComparison(in1, null, null)).toEqual({ label: '生成', images: [], hint: '还没有可比对的生成图' })
  })
})
