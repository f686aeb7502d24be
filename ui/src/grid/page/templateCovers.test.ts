import { describe, expect, it } from 'vitest'
import { buildRow, image } from '../testkit'
import { templateCoversOf } from './templateCovers'

describe('templateCoversOf', () => {
  it('offers the output pictures, then the history, each file once, never the inputs', () => {
    const jpeg = { ...image('b.jpg'), mimeType: 'image/jpeg' }
    const row = buildRow([
      { key: 'image-upload-single', files: [image('input.png')] },
      { key: 'output-image', files: [image('a.png'), jpeg] },
      { key: 'output-image', files: [image('a.png'), { ...image('c.png'), mimeType: '' }] },
    ])
    row.imageHistory = [
      { path: '/data/grid-files/b.jpg', createdAt: 1 },
      { path: '/data/grid-files/old.webp', createdAt: 2 },
      { path: '', createdAt: 3 },
    ]
    expect(templateCoversOf(row)).toEqual([
      { kind: 'image', path: '/data/grid-files/a.png', mimeType: 'image/png' },
      { kind: 'image', path: '/data/grid-files/b.jpg', mimeType: 'image/jpeg' },
      // A file of unknown type, and a file known only from the history, are offered as PNG.
      { kind: 'image', path: '/data/grid-files/c.png', mimeType: 'image/png' },
      { kind: 'image', path: '/data/grid-files/old.webp', mimeType: 'image/png' },
    ])
  })
})
