// The artwork of the built-in vendor logos. Three are drawn inline; the others
// are pictures, and the monochrome ones among them take the text colour.

import claude from './logos/claude.svg'
import doubao from './logos/doubao.svg'
import grok from './logos/grok.svg'
import kling from './logos/kling.svg'
import minimax from './logos/minimax.svg'
import moonshot from './logos/moonshot.svg'
import qwen from './logos/qwen.svg'
import zhipu from './logos/zhipu.svg'

export const INLINE_LOGOS = ['google', 'deepseek', 'gpt'] as const
export type InlineLogo = (typeof INLINE_LOGOS)[number]

export interface PictureLogo {
  src: string
  /** Drawn in the current text colour. */
  mono: boolean
}

export const PICTURE_LOGOS: Record<string, PictureLogo> = {
  qwen: { src: qwen, mono: false },
  doubao: { src: doubao, mono: false },
  claude: { src: claude, mono: false },
  minimax: { src: minimax, mono: false },
  kling: { src: kling, mono: true },
  grok: { src: grok, mono: true },
  moonshot: { src: moonshot, mono: true },
  zhipu: { src: zhipu, mono: true },
}

export function isInlineLogo(id: string): id is InlineLogo {
  return (INLINE_LOGOS as readonly string[]).includes(id)
}

/** The letter shown when there is no artwork: the label's first character, else the vendor's, else "?". */
export function logoLetter(label?: string, vendor?: string): string {
  const source = label?.trim() || vendor?.trim() || '?'
  return [...source][0]!.toUpperCase()
}
