// Searching the grid's groups and rows by name.

import { NEW_GROUP_NAME, NEW_ROW_NAME } from '../model'
import type { GridGroup, GridRow } from '../types'

/**
 * Case-insensitive: the query is a part of the text, or its characters appear
 * in the text in the same order.
 */
export function matchesQuery(text: string, query: string): boolean {
  const t = text.toLocaleLowerCase()
  const q = query.toLocaleLowerCase()
  if (q === '') return true
  if (t.includes(q)) return true
  let at = 0
  for (const ch of q) {
    const found = t.indexOf(ch, at)
    if (found < 0) return false
    at = found + ch.length
  }
  return true
}

export interface GroupView {
  group: GridGroup
  /** The rows shown, in the flat list's order. */
  rows: GridRow[]
  /** Shown unfolded: open, or unfolded by a search. */
  open: boolean
}

/**
 * The groups and rows to show. Without a query every group shows all its rows;
 * with one a matching group shows all its rows, any other group its matching
 * rows, and groups with nothing to show are left out.
 */
export function visibleGroups(groups: GridGroup[], rows: GridRow[], query: string): GroupView[] {
  const q = query.trim()
  const out: GroupView[] = []
  for (const group of groups) {
    const own = rows.filter((r) => r.groupId === group.id)
    if (q === '') {
      out.push({ group, rows: own, open: !group.collapsed })
      continue
    }
    const shown = matchesQuery(group.name || NEW_GROUP_NAME, q) ? own : own.filter((r) => matchesQuery(r.name || NEW_ROW_NAME, q))
    if (shown.length === 0) continue
    out.push({ group, rows: shown, open: true })
  }
  return out
}
