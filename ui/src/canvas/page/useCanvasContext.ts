// What the nodes of the canvas read besides their own graph (`NodeContext`): the model catalog,
// the prompt styles, the prompt templates, the grid rows, the group robots and every graph.

import { computed, ref, shallowRef } from 'vue'
import { loadCatalog } from '../../catalog'
import type { ModelCatalog, PromptStyle } from '../../catalog/types'
import { loadUserStyles, mergeStyles } from '../../prompt-styles'
import { loadPromptTemplates, type PromptTemplate } from '../../templates/promptTemplates'
import { loadTasksDocument, normalizeTasks } from '../../grid/document'
import type { GridRow } from '../../grid/types'
import type { NodeContext, WebhookView } from '../registry'
import type { Graph } from '../types'
import { canvasRobots } from './seams'

export function useCanvasContext(graphs: () => Graph[]) {
  const catalog = shallowRef<ModelCatalog>({ version: 1, models: [], styles: [] })
  const userStyles = ref<PromptStyle[]>([])
  const templates = ref<PromptTemplate[]>([])
  const rows = ref<GridRow[]>([])
  const webhooks = ref<WebhookView[]>([])
  const ctx = computed<NodeContext>(() => ({
    catalog: catalog.value,
    styles: mergeStyles(catalog.value.styles, userStyles.value),
    templates: templates.value,
    rows: rows.value,
    webhooks: webhooks.value,
    graphs: graphs(),
  }))

  async function loadContext(): Promise<void> {
    const [source, own, tpl, tasks] = await Promise.all([
      loadCatalog().catch(() => null),
      loadUserStyles().catch(() => [] as PromptStyle[]),
      loadPromptTemplates().catch(() => [] as PromptTemplate[]),
      loadTasksDocument().catch(() => null),
    ])
    if (source) catalog.value = source.catalog
    userStyles.value = own
    templates.value = tpl
    try {
      rows.value = normalizeTasks(tasks, catalog.value).rows
    } catch {
      rows.value = []
    }
    await loadRobots()
  }

  async function loadRobots(): Promise<void> {
    const r = canvasRobots.value
    webhooks.value = r ? await r.list().catch(() => []) : []
  }

  function reloadCatalog(): void {
    loadCatalog()
      .then((s) => (catalog.value = s.catalog))
      .catch(() => {})
  }

  return { ctx, loadContext, loadRobots, reloadCatalog }
}
