import DOMPurify from 'dompurify'

const ALLOWED_TAGS = [
  'h3', 'h4', 'p', 'br', 'hr', 'ul', 'ol', 'li', 'b', 'strong', 'i', 'em', 'u', 's', 'mark', 'small',
  'red', 'orange', 'green', 'blue', 'gray', 'color', 'a',
]
const COLOUR_TAGS = new Set(['red', 'orange', 'green', 'blue', 'gray'])
const HEX_COLOUR = /^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i
const WEB_LINK = /^https?:\/\//i

function replaceWithSpan(el: Element): HTMLSpanElement {
  const span = el.ownerDocument.createElement('span')
  while (el.firstChild) span.appendChild(el.firstChild)
  el.replaceWith(span)
  return span
}

function unwrap(el: Element): void {
  const parent = el.parentNode
  if (!parent) return
  while (el.firstChild) parent.insertBefore(el.firstChild, el)
  parent.removeChild(el)
}

function visit(el: Element): void {
  // Children first, so a replaced element never hides one still to be visited.
  for (const child of Array.from(el.children)) visit(child)
  const tag = el.tagName.toLowerCase()
  if (COLOUR_TAGS.has(tag)) {
    replaceWithSpan(el).className = `agreement-c-${tag}`
  } else if (tag === 'color') {
    const value = el.getAttribute('value')
    const span = replaceWithSpan(el)
    if (value !== null && HEX_COLOUR.test(value)) span.setAttribute('style', `color: ${value}`)
  } else if (tag === 'a') {
    const href = (el.getAttribute('href') ?? '').trim()
    if (!WEB_LINK.test(href)) {
      unwrap(el)
      return
    }
    for (const name of el.getAttributeNames()) el.removeAttribute(name)
    el.setAttribute('href', href)
  } else {
    el.removeAttribute('href')
    el.removeAttribute('value')
  }
}

/**
 * The agreement body as safe HTML: a small set of text tags, the colour tags turned into styled
 * spans, and links only to web addresses.
 */
export function sanitizeAgreementHtml(html: string): string {
  const clean = DOMPurify.sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR: ['href', 'value'],
    ALLOW_DATA_ATTR: false,
    RETURN_DOM: true,
  }) as HTMLElement
  for (const child of Array.from(clean.children)) visit(child)
  return clean.innerHTML
}
