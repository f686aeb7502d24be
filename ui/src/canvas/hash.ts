// The input hash of a node: SHA-256 of the canonical JSON of its type, configuration,
// inputs and extra key. A picture in the asset scope is known by its path and a stamp of
// the file, so a picture replaced in place makes the node run again.

import { localFileUrl } from '../bridge'
import type { NodeConfig } from './registry'
import type { PortItem, PortValue } from './types'
import { asList, isAbsent } from './values'

/** JSON with object keys sorted at every depth and absent values (undefined, null, []) left out. */
export function canonicalJson(value: unknown): string {
  return JSON.stringify(canonical(value)) ?? 'null'
}

function isAbsentJson(value: unknown): boolean {
  return value === undefined || value === null || (Array.isArray(value) && value.length === 0)
}

function canonical(value: unknown): unknown {
  if (Array.isArray(value)) return value.map((v) => (v === undefined ? null : canonical(v)))
  if (typeof value !== 'object' || value === null) return value
  const out: Record<string, unknown> = {}
  for (const key of Object.keys(value).sort()) {
    const v = (value as Record<string, unknown>)[key]
    if (isAbsentJson(v)) continue
    out[key] = canonical(v)
  }
  return out
}

/** Size and modification time of a file the asset scheme serves; undefined outside its scope. */
export async function fileStamp(path: string): Promise<string | undefined> {
  const url = localFileUrl(path)
  if (!url) return undefined
  try {
    const response = await fetch(url, { method: 'HEAD' })
    if (!response.ok) return undefined
    const length = response.headers.get('Content-Length') ?? ''
    const modified = response.headers.get('Last-Modified') ?? ''
    return length || modified ? `${length}|${modified}` : undefined
  } catch {
    return undefined
  }
}

async function reduceItem(item: PortItem): Promise<Record<string, unknown>> {
  switch (item.kind) {
    case 'image': {
      const stamp = await fileStamp(item.path)
      return stamp === undefined ? { kind: 'image', path: item.path } : { kind: 'image', path: item.path, stamp }
    }
    case 'style':
      return { kind: 'style', id: item.id, prefix: item.prefix ?? '', suffix: item.suffix ?? '' }
    default:
      return { kind: 'text', value: item.value }
  }
}

export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text))
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('')
}

export async function inputHash(type: string, config: NodeConfig, inputs: Record<string, PortValue>, extra?: unknown): Promise<string> {
  const reduced: Record<string, unknown> = {}
  for (const [port, value] of Object.entries(inputs)) {
    if (isAbsent(value)) continue
    reduced[port] = await Promise.all(asList(value).map(reduceItem))
  }
  return sha256Hex(canonicalJson({ type, config, inputs: reduced, extra }))
}
