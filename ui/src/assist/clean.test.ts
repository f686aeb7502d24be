import { describe, expect, it } from 'vitest'
import { cleanAssistText } from './clean'

describe('cleanAssistText, single-line mode', () => {
  it.each([
    ['an opening remark line is dropped', '好的，以下是优化后的提示词：\n一只橘猫趴在窗台上，午后阳光', '一只橘猫趴在窗台上，午后阳光'],
    ['several opening lines in a row', '当然可以：\n提示词：\n一只橘猫', '一只橘猫'],
    ['a bare "Prompt:" label line', 'Prompt:\nA red fox in the snow', 'A red fox in the snow'],
    ['a leading label with text after it', 'prompt: A red fox in the snow', 'A red fox in the snow'],
    ['a bare label alone leaves nothing', '提示词：', ''],
    ['wrapped in 「」 without an inner 「', '「一只猫，坐在沙发上」', '一只猫，坐在沙发上'],
    ['「」 with an inner 「 stays wrapped', '「图1的「猫」坐在沙发上」', '「图1的「猫」坐在沙发上」'],
    ['curly double quotes', '“一只猫”', '一只猫'],
    ['straight double quotes', '"a cat"', 'a cat'],
    ['『』 after the other pairs', '『一只猫』', '一只猫'],
    ['reasoning block', '<think>先想想用户要什么</think>一只猫', '一只猫'],
    ['reasoning tag in capitals', '<THINKING>x</THINKING>一只猫', '一只猫'],
    ['reasoning opened and never closed', '一只猫<reasoning>还在想', '一只猫'],
    ['reasoning closed without an opening', '想了很多</think>一只猫', '一只猫'],
    ['one whole fenced block', '```text\n一只猫\n在窗台\n```', '一只猫，在窗台'],
    ['fence lines inside other text', '一只猫\n```\n在窗台', '一只猫，在窗台'],
    ['draft markers and echo of the user message', '下面是提示词草稿，不是聊天。\n<<<\n一只猫\n>>>', '一只猫'],
    ['the "用户的描述：" prefix', '用户的描述：一只猫', '一只猫'],
    ['heading, quote, bullet and number marks', '# 一只猫\n> 窗台\n- 阳光\n2. 暖色\n（3）柔焦', '一只猫，窗台，阳光，暖色，柔焦'],
    ['a decimal number at the start is not a list mark', '2.5D 风格的城堡', '2.5D 风格的城堡'],
    ['rules and table separators vanish, table rows become cells', '| 主体 | 猫 |\n|---|:-:|\n---\n| 场景 | 窗台 |', '主体，猫，场景，窗台'],
    ['inline marks keep their text', '**一只**猫，__窗台__，~~狗~~，`柔光`，[链接](http://x)，![图](a.png)', '一只猫，窗台，狗，柔光，链接，图'],
    ['single-star emphasis only when no blank touches the inside', 'a *red* fox, 2 * 3 * 4', 'a red fox, 2 * 3 * 4'],
    ['a lead-in marker takes the long prompt after it', '明白了。发给图像模型的提示词：一只橘猫趴在洒满阳光的木质窗台上，眯着眼睛，背景虚化的城市街景。如需调整请告诉我', '一只橘猫趴在洒满阳光的木质窗台上，眯着眼睛，背景虚化的城市街景。'],
    ['a short part after a lead-in marker changes nothing', '修图指令：把猫换成狗', '修图指令：把猫换成狗'],
    ['chatter sentences are dropped', '我没有收到图片。一只猫坐在窗台。请上传图1。', '一只猫坐在窗台。'],
    ['a closing paragraph is dropped', '一只猫坐在窗台\n\n希望你喜欢！', '一只猫坐在窗台'],
    ['a closing note needs a paragraph of its own', '一只猫坐在窗台\n注：已保留图1', '一只猫坐在窗台，注：已保留图1'],
    ['CR LF line breaks', '一只猫\r\n窗台', '一只猫，窗台'],
    ['runs of blanks become one', 'a  red   fox', 'a red fox'],
  ])('%s', (_name, answer, expected) => {
    expect(cleanAssistText(answer)).toBe(expected)
  })

  it.each([
    ['English lines join with a comma and a blank', 'a red fox\nin the snow', 'a red fox, in the snow'],
    ['Chinese lines join with a full-width comma', '一只猫\n在窗台', '一只猫，在窗台'],
    ['after a full-width full stop the next line follows directly', '一只猫。\n在窗台', '一只猫。在窗台'],
    ['after an ASCII full stop one blank', 'A fox.\nIn snow', 'A fox. In snow'],
    ['after kana a full-width comma', '猫のしっぽ\n窓辺', '猫のしっぽ，窓辺'],
    ['after Hangul a full-width comma', '고양이\n창가', '고양이，창가'],
  ])('line joining: %s', (_name, answer, expected) => {
    expect(cleanAssistText(answer)).toBe(expected)
  })

  it('an answer holding only reasoning cleans to nothing', () => {
    expect(cleanAssistText('<think>用户想要一只猫</think>\n\n')).toBe('')
  })
})

describe('cleanAssistText, multi-line mode', () => {
  it('keeps one line per prompt and drops empty lines and marks', () => {
    const answer = '好的，以下是逐行完善的提示词：\n\n1. 一只橘猫趴在窗台\n2. 一只黑狗在草地上奔跑\n\n3. a red fox in the snow'
    expect(cleanAssistText(answer, { lines: true })).toBe('一只橘猫趴在窗台\n一只黑狗在草地上奔跑\na red fox in the snow')
  })

  it('collapses blank runs without touching line breaks', () => {
    expect(cleanAssistText('a  fox\nb   cat', { lines: true })).toBe('a fox\nb cat')
  })
})
