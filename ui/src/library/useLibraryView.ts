import { computed, onBeforeUnmount, ref } from 'vue'
import { updateAppearance, type LibraryTile } from '../appearance'
import { tilePixels } from './helpers'

// How the library lists: rows or tiles, and the tiles' size (a size under the pointer in the
// chooser is shown before it is picked). Both are kept in the appearance settings.

export function useLibraryView() {
  const view = ref<'list' | 'grid'>('list')
  const tile = ref<LibraryTile>('m')
  const previewTile = ref<LibraryTile | null>(null)
  const sizeChooser = ref(false)
  const grid = computed(() => view.value === 'grid')
  const tileMin = computed(() => tilePixels(previewTile.value ?? tile.value))
  let chooserTimer: ReturnType<typeof setTimeout> | null = null

  function saveView(): void {
    void updateAppearance(() => ({ libraryView: view.value, libraryTile: tile.value })).catch(() => {})
  }

  function chooseView(next: 'list' | 'grid'): void {
    view.value = next
    saveView()
  }

  function chooseTile(id: LibraryTile): void {
    tile.value = id
    previewTile.value = null
    view.value = 'grid'
    sizeChooser.value = false
    saveView()
  }

  /** The size chooser opens a moment after the pointer comes, and closes a moment after it leaves. */
  function hoverChooser(on: boolean): void {
    if (chooserTimer) clearTimeout(chooserTimer)
    chooserTimer = setTimeout(
      () => {
        sizeChooser.value = on
        if (!on) previewTile.value = null
      },
      on ? 160 : 140,
    )
  }

  onBeforeUnmount(() => chooserTimer && clearTimeout(chooserTimer))

  return { view, tile, previewTile, sizeChooser, grid, tileMin, chooseView, chooseTile, hoverChooser }
}
