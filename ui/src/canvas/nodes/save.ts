// The save-to-folder node: every picture and text of its input becomes a new
// file directly in the chosen folder, never replacing one that exists.

import { invokeCommand } from '../../bridge'
import { readAppDataFile } from '../../bridge/files'
import { bytesToBase64 } from '../../widgets/bytes'
import type { NodeDefinition } from '../registry'
import type { PortItem } from '../types'
import { asList, cleanFileName, oneOrList, textItem } from '../values'
import { str } from './config'

export const DEFAULT_NAME_PATTERN = '{date}-{index}'

function pad2(n: number): string {
  return String(n).padStart(2, '0')
}

/** The local time as YYYYMMDD-HHMMSS. */
export function dateStamp(at: Date): string {
  return `${at.getFullYear()}${pad2(at.getMonth() + 1)}${pad2(at.getDate())}-${pad2(at.getHours())}${pad2(at.getMinutes())}${pad2(at.getSeconds())}`
}

export function extensionOf(item: PortItem): string | undefined {
  if (item.kind === 'text') return 'txt'
  if (item.kind !== 'image') return undefined
  const type = item.mimeType.toLowerCase()
  if (type.includes('jpeg')) return 'jpg'
  if (type.includes('webp')) return 'webp'
  if (type.includes('gif')) return 'gif'
  return 'png'
}

/**
 * The file name of one item, without its extension. The whole name is cleaned
 * like a title and loses its leading dots, so a pattern or title from a shared
 * graph cannot point outside the chosen folder ("../x", "a/b").
 */
export function saveFileStem(pattern: string, fields: { date: Date; index: number; node: string }): string {
  const fill = (p: string) =>
    p
      .replaceAll('{date}', dateStamp(fields.date))
      .replaceAll('{index}', pad2(fields.index))
      .replaceAll('{node}', cleanFileName(fields.node))
  const clean = (name: string) => cleanFileName(name).trim().replace(/^\.+/, '')
  return clean(fill(pattern || DEFAULT_NAME_PATTERN)) || clean(fill(DEFAULT_NAME_PATTERN))
}

// Picking a free name and writing it are two commands: saves go one at a time,
// so two saves never pick the same free name.
let writing: Promise<unknown> = Promise.resolve()

function writeNewFile(dir: string, fileName: string, contentsBase64: string): Promise<string> {
  const next = writing.then(async () => {
    const path = await invokeCommand<string>('unique_user_file', { dir, fileName })
    await invokeCommand('write_user_file', { path, contentsBase64 })
    return path
  })
  writing = next.catch(() => undefined)
  return next
}

export const outputSave: NodeDefinition = {
  type: 'output.save',
  category: 'output',
  label: '保存到文件夹',
  icon: 'FolderDown',
  description: '把结果写到本机目录',
  defaultConfig: () => ({ dir: '', namePattern: DEFAULT_NAME_PATTERN }),
  network: false,
  ports: () => ({
    inputs: [{ id: 'value', label: '内容', type: 'any', required: true }],
    outputs: [{ id: 'path', label: '路径', type: 'text' }],
  }),
  validate: (config) => (str(config, 'dir').trim() === '' ? ['先选保存目录'] : []),
  summary: (config) => str(config, 'dir').trim() || '未选目录',
  run: async ({ config, inputs, nodeTitle, batchIndex }) => {
    const dir = str(config, 'dir').trim()
    if (dir === '') throw new Error('先选保存目录')
    // On Linux only "/" separates folders: a backslash is part of a folder's name.
    const folder = dir.replace(/\/+$/, '') || '/'
    const pattern = str(config, 'namePattern')
    const written: PortItem[] = []
    const items = asList(inputs.value ?? null)
    for (let i = 0; i < items.length; i++) {
      const item = items[i]!
      const ext = extensionOf(item)
      if (ext === undefined) continue
      const node = nodeTitle || (item.kind === 'image' ? 'image' : 'text')
      const stem = saveFileStem(pattern, { date: new Date(), index: batchIndex + i, node })
      const contents =
        item.kind === 'image' ? await readAppDataFile(item.path) : bytesToBase64(new TextEncoder().encode(item.kind === 'text' ? item.value : ''))
      written.push(textItem(await writeNewFile(folder, `${stem}.${ext}`, contents)))
    }
    if (written.length === 0) throw new Error('没有可保存的图片或文本')
    return { path: oneOrList(written) }
  },
}
