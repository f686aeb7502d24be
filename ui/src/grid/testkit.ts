// Shared pieces of the grid's tests: a small catalog, cell builders and a
// stand-in for the shell that answers commands from handlers.

import { setTransport } from '../bridge'
import type { ModelCatalog, ModelEntry, PromptStyle } from './deps'
import { createCell, createEmptyCell } from './model'
import type { CellKey, GridCell, GridMediaFile, GridRow } from './types'

export const PNG_B64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=='

export const GPT_IMAGE: ModelEntry = {
  id: 'gpt-image-2',
  vendor: 'gpt',
  mode: 'image',
  providerKind: 'openai-image',
  aspects: ['1:1', '2:3', '3:4', '3:5', '9:16', '9:21', '3:2', '4:3', '5:3', '16:9', '21:9'],
  resolutions: ['1K', '2K', '4K'],
  refs: 'optional',
  maxRefs: 16,
  sizeKind: 'gpt-pixel',
  defaultAspect: '1:1',
  defaultResolution: '2K',
  qualities: ['auto', 'low', 'medium', 'high'],
  defaultQuality: 'auto',
}

/** An image model that takes at most two references. */
export const SMALL_REFS: ModelEntry = {
  id: 'two-refs',
  vendor: 'custom',
  mode: 'image',
  providerKind: 'openai-image',
  refs: 'optional',
  maxRefs: 2,
}

/** An image model that takes no reference image. */
export const NO_REFS: ModelEntry = { id: 'plain-image', vendor: 'custom', mode: 'image', providerKind: 'openai-image', refs: 'none' }

/** An image model that needs a reference image. */
export const NEEDS_REFS: ModelEntry = { id: 'edit-image', vendor: 'custom', mode: 'image', providerKind: 'openai-image', refs: 'required' }

export const GPT_TEXT: ModelEntry = { id: 'gpt-5.5', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat', chat: true, vision: true }
export const BLIND_TEXT: ModelEntry = { id: 'deepseek-v4-pro', vendor: 'deepseek', mode: 'text', providerKind: 'openai-chat', chat: true }

export const STYLES: PromptStyle[] = [
  { id: 'noir-photo', name: '黑白摄影', suffix: 'black and white documentary photography' },
  { id: 'ink-wash', name: '中国水墨', prefix: 'ink', suffix: 'Chinese ink wash painting' },
]

export function makeCatalog(models: ModelEntry[] = [GPT_IMAGE, GPT_TEXT, BLIND_TEXT, SMALL_REFS, NO_REFS, NEEDS_REFS]): ModelCatalog {
  return { version: 1, models, styles: STYLES }
}

export interface CellSpec {
  key: CellKey
  /** Texts of a text cell. */
  texts?: string[]
  files?: GridMediaFile[]
  sources?: number[]
  vendor?: string
  model?: string
  mode?: 'single' | 'multiple'
  styleId?: string
}

/** Twelve cells: the given specs in cells 1, 2, ..., the rest unconfigured. */
export function buildCells(specs: CellSpec[], catalog: ModelCatalog = makeCatalog()): GridCell[] {
  const cells: GridCell[] = []
  for (let i = 1; i <= 12; i++) {
    const spec = specs[i - 1]
    if (!spec || spec.key === '') {
      cells.push(createEmptyCell(i))
      continue
    }
    const cell = createCell(i, spec.key, catalog)
    if (spec.texts) cell.inputData = [...spec.texts]
    if (spec.files) cell.mediaFiles = spec.files.map((f) => ({ ...f }))
    if (spec.sources) cell.inputSources = [...spec.sources]
    if (spec.vendor !== undefined) cell.vendor = spec.vendor
    if (spec.model !== undefined) cell.model = spec.model
    if (spec.mode) cell.outputMode = spec.mode
    if (spec.styleId !== undefined) cell.styleId = spec.styleId
    cells.push(cell)
  }
  return cells
}

export function buildRow(specs: CellSpec[], catalog: ModelCatalog = makeCatalog()): GridRow {
  return {
    id: 'row-test-1',
    name: '测试任务',
    groupId: 'group-1',
    shared: false,
    imageHistory: [],
    cells: buildCells(specs, catalog),
    status: 'idle',
  }
}

export function image(name: string, path = `/data/grid-files/${name}`): GridMediaFile {
  return { name, dataUrl: '', path, mimeType: 'image/png' }
}

export type Handler = (args: Record<string, unknown>) => unknown

/** Thrown by a handler to answer an error text. */
export class CommandFailure {
  constructor(readonly text: string) {}
}

/** Commands answered by handlers; every call is recorded. */
export class FakeShell {
  readonly calls: { name: string; args: Record<string, unknown> }[] = []
  private readonly handlers = new Map<string, Handler>()

  constructor() {
    setTransport(async (name, body) => {
      const args = JSON.parse(body) as Record<string, unknown>
      this.calls.push({ name, args })
      const handler = this.handlers.get(name)
      if (!handler) return { status: 500, body: JSON.stringify(`Command ${name} not found`), seq: null }
      try {
        const value = await handler(args)
        return { status: 200, body: value === undefined ? 'null' : JSON.stringify(value), seq: null }
      } catch (error) {
        const text = error instanceof CommandFailure ? error.text : String(error)
        return { status: 500, body: JSON.stringify(text), seq: null }
      }
    })
    this.on('append_log', () => null)
  }

  on(name: string, handler: Handler): this {
    this.handlers.set(name, handler)
    return this
  }

  argsOf(name: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args)
  }

  dispose(): void {
    setTransport(null)
  }
}

/** Data documents held in memory behind the document commands; a string value is unreadable. */
export function withDocuments(shell: FakeShell, docs: Map<string, unknown> = new Map()): Map<string, unknown> {
  shell.on('read_data_json', (args) => {
    const name = String(args.fileName)
    if (!docs.has(name)) return null
    const value = docs.get(name)
    if (value instanceof CommandFailure) throw value
    return structuredClone(value)
  })
  shell.on('write_data_json', (args) => {
    docs.set(String(args.fileName), structuredClone(args.value))
    return null
  })
  shell.on('backup_data_file', (args) => {
    const name = String(args.fileName)
    if (!docs.has(name)) throw new CommandFailure('要备份的文件不存在')
    const stem = name.replace(/\.json$/, '')
    const backup = `${stem}.broken-20260101-000000.json`
    docs.set(backup, docs.get(name))
    return backup
  })
  return docs
}
