import { describe, expect, it } from 'vitest'
import { sanitizeAgreementHtml } from './sanitize'

describe('sanitizeAgreementHtml', () => {
  it.each([
    ['plain text tags stay', '<h3>一</h3><p>a<br><b>b</b><strong>c</strong><i>d</i><em>e</em><u>f</u><s>g</s><mark>h</mark><small>i</small></p><hr><ul><li>x</li></ul><ol><li>y</li></ol>',
      '<h3>一</h3><p>a<br><b>b</b><strong>c</strong><i>d</i><em>e</em><u>f</u><s>g</s><mark>h</mark><small>i</small></p><hr><ul><li>x</li></ul><ol><li>y</li></ol>'],
    ['script removed', '<p>a</p><script>alert(1)</script>', '<p>a</p>'],
    ['event handlers and styles removed', '<p onclick="x()" style="color:red" class="k">a</p>', '<p>a</p>'],
    ['unknown tags keep their text', '<div><span>a</span></div>', 'a'],
    ['data attributes removed', '<p data-x="1">a</p>', '<p>a</p>'],
    ['colour tags become classed spans', '<red>r</red><orange>o</orange><green>g</green><blue>b</blue><gray>y</gray>',
      '<span class="agreement-c-red">r</span><span class="agreement-c-orange">o</span><span class="agreement-c-green">g</span><span class="agreement-c-blue">b</span><span class="agreement-c-gray">y</span>'],
    ['nested colour tags', '<red>a<green>b</green></red>', '<span class="agreement-c-red">a<span class="agreement-c-green">b</span></span>'],
    ['color with a hex value', '<color value="#A1b2C3">x</color><color value="#abc">y</color>',
      '<span style="color: #A1b2C3">x</span><span style="color: #abc">y</span>'],
    ['color with a named colour keeps its text only', '<color value="red">x</color>', '<span>x</span>'],
    ['color with a style injection', '<color value="#fff;background:url(x)">x</color>', '<span>x</span>'],
    ['web link kept and trimmed', '<a href="  https://example.com/a  " value="v">l</a>', '<a href="https://example.com/a">l</a>'],
    ['link case-insensitive scheme', '<a href="HTTP://example.com">l</a>', '<a href="HTTP://example.com">l</a>'],
    ['non-web link loses the link, keeps the text', '<p><a href="mailto:a@b.c">mail <b>me</b></a></p>', '<p>mail <b>me</b></p>'],
    ['javascript link', '<a href="javascript:alert(1)">x</a>', 'x'],
    ['file link', '<a href="file:///etc/passwd">x</a>', 'x'],
    ['link without href', '<a>x</a>', 'x'],
    ['href and value removed elsewhere', '<p value="1" href="https://x">a</p>', '<p>a</p>'],
    ['images removed', '<p><img src="x" onerror="alert(1)">a</p>', '<p>a</p>'],
  ])('%s', (_name, input, expected) => {
    expect(sanitizeAgreementHtml(input)).toBe(expected)
  })
})
