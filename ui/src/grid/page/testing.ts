// Shared pieces of the grid page's component tests: a row mounted the way the
// page mounts it (selected cell and remaining files provided), and drag and
// paste events with a clipboard or data transfer.

import { mount, type VueWrapper } from '@vue/test-utils'
import { reactive, ref } from 'vue'
import { referencedGridFiles } from '../media'
import type { ModelCatalog, PromptStyle } from './deps'
import type { GridGroup, GridRow } from '../types'
import { REMAINING_FILES_KEY, SELECTED_CELL_KEY } from './keys'
import WorkflowRow from './WorkflowRow.vue'

export interface MountedRow {
  wrapper: VueWrapper
  row: GridRow
  selected: { value: string | null }
  /** Rows that also count when files are released (a copied row, say). */
  others: GridRow[]
}

export function mountRow(
  input: GridRow,
  options: {
    catalog: ModelCatalog
    styles?: PromptStyle[]
    groups?: GridGroup[]
    shareGuard?: boolean
    busy?: boolean
    others?: GridRow[]
  },
): MountedRow {
  const row = reactive(input) as GridRow
  const selected = ref<string | null>(null)
  const others = options.others ?? []
  const wrapper = mount(WorkflowRow, {
    props: {
      row,
      catalog: options.catalog,
      styles: options.styles ?? [],
      groups: options.groups ?? [{ id: row.groupId, name: '默认分组', shared: false, collapsed: false }],
      shareGuard: options.shareGuard ?? false,
      busy: options.busy ?? false,
    },
    global: {
      provide: {
        [SELECTED_CELL_KEY]: selected,
        [REMAINING_FILES_KEY]: () => referencedGridFiles([row, ...others].flatMap((r) => r.cells)),
      },
    },
    attachTo: document.body,
  })
  return { wrapper, row, selected, others }
}

/** A data transfer as the browser hands it to drag handlers. */
export function dataTransfer(data: Record<string, string>, files: File[] = []): DataTransfer {
  const types = [...Object.keys(data), ...(files.length > 0 ? ['Files'] : [])]
  return {
    types,
    files,
    items: [],
    dropEffect: 'none',
    effectAllowed: 'all',
    getData: (type: string) => data[type] ?? '',
    setData: (type: string, value: string) => {
      data[type] = value
    },
  } as unknown as DataTransfer
}

export function dragEvent(type: string, transfer: DataTransfer): DragEvent {
  const event = new Event(type, { bubbles: true, cancelable: true }) as DragEvent
  Object.defineProperty(event, 'dataTransfer', { value: transfer })
  return event
}

export function pasteEvent(clipboard: { files?: File[]; text?: string }): ClipboardEvent {
  const event = new Event('paste', { bubbles: true, cancelable: true }) as ClipboardEvent
  Object.defineProperty(event, 'clipboardData', {
    value: { files: clipboard.files ?? [], items: [], getData: (t: string) => (t === 'text/plain' ? (clipboard.text ?? '') : '') },
  })
  return event
}

/** A picture file of the given size. */
export function pngFile(name: string, size = 68): File {
  return new File([new Uint8Array(size)], name, { type: 'image/png' })
}

export async function settle(): Promise<void> {
  for (let i = 0; i < 6; i++) {
    await Promise.resolve()
    await new Promise((resolve) => setTimeout(resolve, 0))
  }
}
