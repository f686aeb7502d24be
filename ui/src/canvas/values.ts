// Operations on port values, used by the node types, validation and the engine.

import type { ImageItem, Outputs, PortItem, PortType, PortValue, StyleItem } from './types'

/** The most characters of one text item kept in run records, the cache and downstream. */
export const TEXT_CUT = 10_000

export function isAbsent(value: PortValue | undefined): boolean {
  return value === null || value === undefined || (Array.isArray(value) && value.length === 0)
}

export function asList(value: PortValue | undefined): PortItem[] {
  if (value === null || value === undefined) return []
  return Array.isArray(value) ? value : [value]
}

export function firstItem(value: PortValue | undefined): PortItem | undefined {
  return asList(value)[0]
}

/** The first item's text when that item is text, else the empty text. */
export function textOf(value: PortValue | undefined): string {
  const item = firstItem(value)
  return item?.kind === 'text' ? item.value : ''
}

export function textsOf(value: PortValue | undefined): string[] {
  return asList(value).flatMap((item) => (item.kind === 'text' ? [item.value] : []))
}

export function imagesOf(value: PortValue | undefined): { path: string; mimeType: string }[] {
  return asList(value).flatMap((item) => (item.kind === 'image' ? [{ path: item.path, mimeType: item.mimeType }] : []))
}

export function styleOf(value: PortValue | undefined): StyleItem | undefined {
  const item = firstItem(value)
  return item?.kind === 'style' ? item : undefined
}

/** The first text value of a port (the empty text when the first item is not text). */
export const firstTextValue = textOf
/** The image items of a port as {path, mimeType}. */
export const imageItems = imagesOf

export function textItem(value: string): PortItem {
  return { kind: 'text', value }
}

export function imageItem(path: string, mimeType?: string): ImageItem {
  return { kind: 'image', path, mimeType: mimeType || 'image/png' }
}

/** One item stays an item, several become a list, none is absent. */
export function oneOrList(items: PortItem[]): PortValue {
  if (items.length === 0) return null
  return items.length === 1 ? items[0]! : items
}

function cutItem(item: PortItem): PortItem {
  if (item.kind === 'text' && item.value.length > TEXT_CUT) return { kind: 'text', value: item.value.slice(0, TEXT_CUT) }
  return item
}

/** The value with every text item cut to its first 10,000 characters. */
export function cutValue(value: PortValue): PortValue {
  if (value === null) return null
  return Array.isArray(value) ? value.map(cutItem) : cutItem(value)
}

export function cutOutputs(outputs: Outputs): Outputs {
  const out: Outputs = {}
  for (const [port, value] of Object.entries(outputs)) out[port] = cutValue(value ?? null)
  return out
}

/** Whether an output of type `from` may feed an input of type `to`. */
export function typesCompatible(from: PortType, to: PortType): boolean {
  if (from === 'same') return false
  return from === to || to === 'any' || to === 'same'
}

/** Characters Windows forbids in file names, replaced in names made from user text. */
export function cleanFileName(text: string): string {
  return text.replace(/[\\/:*?"<>|]/g, '_')
}

/**
 * A deep copy of a JSON value. Callers may hand in reactive proxies of the
 * page's stores, which structuredClone refuses.
 */
export function jsonCopy<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T)
}
