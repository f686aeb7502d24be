import { describe, expect, it } from 'vitest'
import { MEDIA_DRAG_TYPE, MEDIA_KIND_TYPE_PREFIX } from '../../widgets'
import { buildRow } from '../testkit'
import type { GridMediaFile } from '../types'
import { dragCellFile, dragCellText } from './dragOut'
import { dataTransfer, dragEvent } from './testing'

function started(run: (event: DragEvent) => void): { event: DragEvent; data: Record<string, string> } {
  const data: Record<string, string> = {}
  const event = dragEvent('dragstart', dataTransfer(data))
  run(event)
  return { event, data }
}

describe('dragging out of a grid cell', () => {
  it('carries a text named after its cell, and refuses an empty one', () => {
    const cell = buildRow([{ key: 'text-input-single', texts: ['一只猫'] }]).cells[0]!
    cell.moduleName = '提示词'
    const text = started((e) => dragCellText(e, cell, '一只猫'))
    expect(text.event.defaultPrevented).toBe(false)
    expect(JSON.parse(text.data[MEDIA_DRAG_TYPE]!)).toEqual({ source: 'grid', kind: 'text', name: '提示词', text: '一只猫' })
    expect(text.data['text/plain']).toBe('一只猫')

    cell.moduleName = ''
    expect(JSON.parse(started((e) => dragCellText(e, cell, 'x')).data[MEDIA_DRAG_TYPE]!).name).toBe('文本')

    const empty = started((e) => dragCellText(e, cell, ''))
    expect(empty.event.defaultPrevented).toBe(true)
    expect(empty.data).toEqual({})
  })

  const files: { file: GridMediaFile; payload: Record<string, unknown> | null }[] = [
    {
      file: { name: 'a.png', dataUrl: '', path: '/data/grid-files/a.png', mimeType: 'image/png' },
      payload: { source: 'grid', kind: 'image', name: 'a.png', path: '/data/grid-files/a.png', mimeType: 'image/png' },
    },
    // A text file read into the cell carries its text; no path or type is made up.
    { file: { name: 'notes.txt', dataUrl: '', text: '第一行' }, payload: { source: 'grid', kind: 'text', name: 'notes.txt', text: '第一行' } },
    { file: { name: 'clip.mp4', dataUrl: '', path: '/v/clip.mp4' }, payload: { source: 'grid', kind: 'video', name: 'clip.mp4', path: '/v/clip.mp4' } },
    // Nothing else could take a file of unknown kind: it is not dragged at all.
    { file: { name: 'archive.zip', dataUrl: '', path: '/x/archive.zip' }, payload: null },
  ]

  it.each(files)('drags $file.name as the kind the other pages take', ({ file, payload }) => {
    const { event, data } = started((e) => dragCellFile(e, file))
    if (payload === null) {
      expect(event.defaultPrevented).toBe(true)
      expect(data).toEqual({})
      return
    }
    expect(event.defaultPrevented).toBe(false)
    expect(JSON.parse(data[MEDIA_DRAG_TYPE]!)).toEqual(payload)
    expect(data[MEDIA_KIND_TYPE_PREFIX + String(payload.kind)]).toBe('1')
  })
})
