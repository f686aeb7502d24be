// The template market's client: thin wrappers over the market commands, the
// install of a downloaded pack into templates.json, and the wording helpers.

import { BAD_PACK_TEXT, checkDownloadedPack, packProblem } from '../readable'
import { deleteAppDataFile, errorText, invokeCommand, makeId } from '../../bridge'
import { loadTemplatePacks, putTemplatePack, TOO_MANY_PACKS_TEXT } from '../store'
import { APP_VERSION, MAX_PACK_NAME, MAX_TEMPLATE_PACKS, TEMPLATE_FILES_DIR, cutText, type TemplatePack } from '../types'

export interface MarketTag {
  name?: unknown
}

export interface MarketItem {
  id: string
  name: string
  summary?: string
  kind?: string
  coverUrl?: string
  inputs?: unknown[]
  engine?: { minApp?: string; nodeTypes?: string[] }
  publishedAt?: number
  preview?: boolean
  likeCount?: number
  liked?: boolean
  tags?: unknown[]
  packUrl?: string
}

export interface MarketCard {
  id: string
  name: string
  summary: string
  kind: string
  coverUrl: string
  inputCount: number
  engine: { minApp: string }
  publishedAt?: number
  preview: boolean
  likeCount: number
  liked: boolean
  tags: unknown[]
}

export interface MarketListAnswer {
  items: MarketItem[]
  nextCursor: string | null
}

export interface LikeAnswer {
  likeCount: number
  liked: boolean
}

export interface Submission {
  id: string
  name: string
  status: string
  rejectReason?: string
}

export interface DownloadedFile {
  zipPath: string
  path: string
}

export interface MarketDownload {
  pack: Record<string, unknown>
  files: DownloadedFile[]
  tags: string[]
}

export interface MarketErrorView {
  title: string
  description: string
  retry: boolean
}

export const marketClient = {
  session: () => invokeCommand<{ ok: boolean }>('template_session'),
  submissions: () => invokeCommand<{ items?: Submission[] }>('template_my_submissions'),
  withdraw: (id: string) => invokeCommand<unknown>('template_withdraw', { id }),
  list: (cursor: string | null, q: string | null) =>
    invokeCommand<MarketListAnswer>('template_market_list', { cursor, q: q === null ? null : q.trim() || null }),
  item: (id: string) => invokeCommand<MarketItem>('template_market_get', { id }),
  like: (id: string) => invokeCommand<LikeAnswer>('template_market_like', { id }),
  unlike: (id: string) => invokeCommand<LikeAnswer>('template_market_unlike', { id }),
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i

export function isMarketId(text: string): boolean {
  return UUID.test(text.trim())
}

export function formatLikeCount(n: unknown): string {
  const value = typeof n === 'number' && Number.isFinite(n) ? Math.max(0, Math.trunc(n)) : 0
  if (value >= 10000) return `${Math.floor(value / 10000)}w`
  if (value >= 1000) return '999+'
  return String(value)
}

export function marketTagNames(tags: unknown): string[] {
  if (!Array.isArray(tags)) return []
  const out: string[] = []
  for (const tag of tags) {
    const raw = typeof tag === 'string' ? tag : tag && typeof tag === 'object' ? (tag as MarketTag).name : undefined
    if (typeof raw !== 'string') continue
    const name = raw.trim()
    if (name) out.push(name)
  }
  return out
}

export function marketCardFromItem(item: MarketItem): MarketCard {
  return {
    id: item.id,
    name: item.name,
    summary: item.summary ?? '',
    kind: item.kind ?? '',
    coverUrl: item.coverUrl ?? '',
    inputCount: Array.isArray(item.inputs) ? item.inputs.length : 0,
    engine: { minApp: item.engine?.minApp ?? '' },
    publishedAt: item.publishedAt,
    preview: item.preview === true,
    likeCount: typeof item.likeCount === 'number' ? item.likeCount : 0,
    liked: item.liked === true,
    tags: Array.isArray(item.tags) ? item.tags : [],
  }
}

/** The hue index (0-5) of a tag chip. */
export function tagTone(name: string): number {
  const text = name.trim().toLowerCase()
  let h = 0
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0
  return h % 6
}

const UNREACHABLE: MarketErrorView = { title: '暂时连不上市场', description: '网络或服务暂时不可用，稍后再试。', retry: true }
const NETWORK_TEXTS = ['模板服务暂时不可用', '暂时连不上模板市场', '连不上模板市场', '模板市场长时间没有响应', '模板服务返回无法解析']
const NETWORK_MARKS = ['http://', 'https://', '127.0.0.1', 'localhost', '/templates/', 'error sending request', 'for url (', 'os error', 'connection refused', 'timed out', 'econn', 'certificate', 'curl']

export function marketErrorView(text: string): MarketErrorView {
  const t = text.replace(/\s+/g, ' ').trim()
  if (t.startsWith('先验证邮箱')) return { title: '先验证邮箱', description: '到账号页验证邮箱后，才能打开模板市场。', retry: false }
  if (t.startsWith('请重新验证邮箱')) return { title: '请重新验证邮箱', description: '登录已失效，到账号页再验证一次。', retry: false }
  const lower = t.toLowerCase()
  if (t === '' || NETWORK_TEXTS.includes(t) || NETWORK_MARKS.some((m) => lower.includes(m)) || /\btcp\b/.test(lower)) return { ...UNREACHABLE }
  if ([...t].length <= 40 && !/[A-Za-z]{3}/.test(t) && !t.includes('/') && !t.includes('\\'))
    return { title: '暂时打不开市场', description: t, retry: true }
  return { ...UNREACHABLE }
}

function versionParts(v: string): number[] {
  return v.split('.').map((p) => {
    const n = Number(p)
    return Number.isFinite(n) && p.trim() !== '' ? n : 0
  })
}

/** Whether this program is at least `minApp` (a blank one always passes). */
export function versionAtLeast(minApp: string, version: string = APP_VERSION): boolean {
  if (!minApp.trim()) return true
  const a = versionParts(version)
  const b = versionParts(minApp)
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] ?? 0
    const y = b[i] ?? 0
    if (x !== y) return x > y
  }
  return true
}

export function canRunHere(engine: MarketItem['engine'], knows: (type: string) => boolean): boolean {
  if (!versionAtLeast(typeof engine?.minApp === 'string' ? engine.minApp : '')) return false
  const types = Array.isArray(engine?.nodeTypes) ? engine.nodeTypes : []
  return types.every((t) => typeof t !== 'string' || t.trim() === '' || knows(t))
}

export function uniqueMarketName(name: string, names: readonly string[]): string {
  const used = new Set(names)
  if (!used.has(name)) return name
  if (!used.has(`${name}（市场）`)) return `${name}（市场）`
  for (let n = 2; ; n++) if (!used.has(`${name}（市场${n}）`)) return `${name}（市场${n}）`
}

/** A local absolute path: one that could name a file of whoever published the pack. */
export function isAbsoluteLocalPath(text: string): boolean {
  return /^[A-Za-z]:[\\/]/.test(text) || text.startsWith('\\\\') || text.startsWith('/')
}

function findDownloaded(files: readonly DownloadedFile[], path: string): DownloadedFile | undefined {
  return files.find((f) => f.zipPath === path || f.zipPath.startsWith(`${path}.`))
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

const FILE_KEYS = new Set(['path', 'cover', 'example'])

// Paths that name a downloaded file become the copied file; any other absolute
// path is blanked, so nothing of the publisher's machine is kept.
function rewritePaths(value: unknown, moved: ReadonlyMap<string, string>): unknown {
  if (Array.isArray(value)) return value.map((v) => rewritePaths(v, moved))
  if (!isObject(value)) return value
  const out: Record<string, unknown> = {}
  for (const [key, v] of Object.entries(value)) {
    if (FILE_KEYS.has(key) && typeof v === 'string') {
      out[key] = moved.get(v) ?? (isAbsoluteLocalPath(v) ? '' : v)
    } else {
      out[key] = rewritePaths(v, moved)
    }
  }
  return out
}

export async function installDownloadedPack(
  pack: Record<string, unknown>,
  files: readonly DownloadedFile[],
  marketId: string,
  tags: readonly string[],
  now: number = Date.now(),
  copied?: string[],
): Promise<TemplatePack> {
  pack = checkDownloadedPack(pack)
  const local = await loadTemplatePacks()
  if (local.items.length >= MAX_TEMPLATE_PACKS) throw new Error(TOO_MANY_PACKS_TEXT)
  const moved = new Map<string, string>()
  const copy = async (file: DownloadedFile): Promise<string> => {
    const answer = await invokeCommand<{ path: string }>('copy_into_app_data', { src: file.path, subdirectory: TEMPLATE_FILES_DIR })
    copied?.push(answer.path)
    return answer.path
  }
  const assets: Record<string, unknown>[] = []
  for (const asset of Array.isArray(pack.assets) ? pack.assets : []) {
    if (!isObject(asset) || typeof asset.path !== 'string') continue
    const file = findDownloaded(files, asset.path)
    if (!file) continue
    const path = moved.get(asset.path) ?? (await copy(file))
    moved.set(asset.path, path)
    assets.push({ ...asset, path })
  }
  if (typeof pack.cover === 'string' && pack.cover && !moved.has(pack.cover)) {
    const file = findDownloaded(files, pack.cover)
    if (file) moved.set(pack.cover, await copy(file))
  }
  const out = rewritePaths(JSON.parse(JSON.stringify(pack)), moved) as Record<string, unknown>
  const origin = isObject(pack.origin) ? pack.origin : {}
  const name = cutText(typeof pack.name === 'string' ? pack.name.trim() : '', MAX_PACK_NAME) || '市场模板'
  out.id = makeId('tpk')
  out.assets = assets
  out.createdAt = now
  out.updatedAt = now
  out.origin = {
    kind: pack.kind,
    sourceId: marketId,
    sourceName: typeof origin.sourceName === 'string' && origin.sourceName ? origin.sourceName : (pack.name ?? ''),
    source: 'market',
  }
  delete out.submission
  delete out.modelOverrides
  const kept = tags.map((t) => t.trim()).filter((t) => t !== '').slice(0, 8)
  if (kept.length > 0) out.tags = kept
  else delete out.tags
  out.name = uniqueMarketName(name, local.items.map((p) => p.name))
  if (packProblem(out) !== undefined) throw new Error(BAD_PACK_TEXT)
  return out as unknown as TemplatePack
}

async function deleteAll(paths: readonly string[]): Promise<void> {
  for (const path of paths) await deleteAppDataFile(path).catch(() => undefined)
}

/**
 * Downloads, checks and stores a market pack. A pack that is refused leaves nothing behind: the
 * downloaded files and any copies already made are deleted again.
 */
export async function installFromMarket(id: string): Promise<TemplatePack> {
  const download = await invokeCommand<MarketDownload>('template_market_download', { id })
  const downloaded = (Array.isArray(download.files) ? download.files : []).map((f) => f.path)
  const copied: string[] = []
  let pack: TemplatePack
  try {
    pack = await installDownloadedPack(download.pack, download.files, id, download.tags, Date.now(), copied)
    await putTemplatePack(pack)
  } catch (error) {
    await deleteAll([...copied, ...downloaded])
    throw error
  }
  await invokeCommand('template_market_installed', { id }).catch(() => undefined)
  await deleteAll(downloaded)
  return pack
}

export { errorText }
