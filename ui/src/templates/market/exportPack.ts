// A pack made portable for the market: file references become archive names,
// everything personal or local is cleared; and the submission that sends it.

import { invokeCommand } from '../../bridge'
import { putTemplatePack } from '../store'
import { MAX_PACK_NAME, MAX_PACK_SUMMARY, cutText, type TemplateAsset, type TemplatePack } from '../types'

export const MAX_MARKET_ASSETS = 40

export interface ExportFile {
  id: string
  path: string
  zipPath: string
}

export class TemplateExportError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'TemplateExportError'
  }
}

export function checkPackForMarket(pack: TemplatePack): string[] {
  const errors: string[] = []
  if (!cutText((pack.name ?? '').trim(), MAX_PACK_NAME)) errors.push('先写名称')
  if (!cutText((pack.summary ?? '').trim(), MAX_PACK_SUMMARY)) errors.push('先补说明')
  if (!Array.isArray(pack.inputs) || pack.inputs.length === 0) errors.push('至少要有一个对外输入')
  if ((pack.assets?.length ?? 0) > MAX_MARKET_ASSETS) errors.push('素材太多（含示例图），去掉几张示例图')
  return errors
}

export function assetEntryName(asset: Pick<TemplateAsset, 'id' | 'name' | 'mimeType'>): string {
  const mime = (asset.mimeType ?? '').toLowerCase()
  let ext = ''
  if (mime.includes('png')) ext = '.png'
  else if (mime.includes('jpeg') || mime.includes('jpg')) ext = '.jpg'
  else if (mime.includes('webp')) ext = '.webp'
  else if (mime.includes('gif')) ext = '.gif'
  else ext = /\.[A-Za-z0-9]+$/.exec(asset.name ?? '')?.[0] ?? ''
  return `assets/${asset.id}${ext}`
}

/** A path of the publisher's machine, which must not travel with the pack. */
function looksAbsolute(text: string): boolean {
  return /^[A-Za-z]:[\\/]/.test(text) || text.startsWith('\\\\') || (text.startsWith('/') && text.includes('.'))
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function rewrite(value: unknown, names: ReadonlyMap<string, string>): unknown {
  if (Array.isArray(value)) return value.map((v) => rewrite(v, names))
  if (!isObject(value)) return value
  const out: Record<string, unknown> = {}
  for (const [key, v] of Object.entries(value)) {
    if ((key === 'path' || key === 'example') && typeof v === 'string') out[key] = names.get(v) ?? (looksAbsolute(v) ? '' : v)
    else if (key === 'imageHistory') out[key] = []
    else if ((key === 'dataUrl' || key === 'dir') && typeof v === 'string') out[key] = ''
    else out[key] = rewrite(v, names)
  }
  return out
}

export function exportPackForMarket(pack: TemplatePack): { pack: Record<string, unknown>; files: ExportFile[] } {
  const errors = checkPackForMarket(pack)
  if (errors.length > 0) throw new TemplateExportError(errors[0] ?? '不能送审')
  if (pack.origin?.source === 'market') throw new TemplateExportError('不能送审')
  const names = new Map<string, string>()
  const files: ExportFile[] = []
  for (const asset of pack.assets ?? []) {
    if (!asset.path) continue
    const zipPath = assetEntryName(asset)
    names.set(asset.path, zipPath)
    files.push({ id: asset.id, path: asset.path, zipPath })
  }
  const copy = JSON.parse(JSON.stringify(pack)) as Record<string, unknown>
  for (const key of ['submission', 'favorite', 'tags', 'modelOverrides']) delete copy[key]
  const out = rewrite(copy, names) as Record<string, unknown>
  out.assets = (pack.assets ?? []).map((a) => ({ ...a, path: a.path ? names.get(a.path)! : assetEntryName(a) }))
  if (pack.cover !== undefined) out.cover = names.get(pack.cover) ?? ''
  return { pack: out, files }
}

export interface SubmitAnswer {
  submissionId: string
  status: string
}

export async function submitPack(pack: TemplatePack, now: () => number = Date.now): Promise<SubmitAnswer> {
  const exported = exportPackForMarket(pack)
  const answer = await invokeCommand<SubmitAnswer>('template_submit', {
    pack: exported.pack,
    files: exported.files.map((f) => ({ id: f.id, path: f.path, zipPath: f.zipPath })),
    name: pack.name,
    summary: pack.summary,
  })
  const at = now()
  await putTemplatePack({ ...pack, submission: { id: answer.submissionId, status: answer.status, updatedAt: at }, updatedAt: at })
  return answer
}
