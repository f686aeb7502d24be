// Reading node configurations defensively: a damaged config reads as defaults.
import type { NodeConfig } from '../registry'

export function str(config: NodeConfig, key: string, fallback = ''): string {
  const value = config[key]
  return typeof value === 'string' ? value : fallback
}

export function num(config: NodeConfig, key: string): number | undefined {
  const value = config[key]
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined
}

export function bool(config: NodeConfig, key: string, fallback = false): boolean {
  const value = config[key]
  return typeof value === 'boolean' ? value : fallback
}

export function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value))
}

/** The number rounded and held within low and high; missing gives the fallback. */
export function heldInt(config: NodeConfig, key: string, low: number, high: number, fallback: number): number {
  const value = num(config, key)
  return value === undefined ? fallback : clamp(Math.round(value), low, high)
}

/** The first n characters of a text (whole characters, not code units). */
export function firstChars(text: string, n: number): string {
  const chars = Array.from(text)
  return chars.length <= n ? text : chars.slice(0, n).join('')
}

export function charCount(text: string): number {
  return Array.from(text).length
}

export { cancelledError as cancelled } from '../../generation/pool'
