import type { CellKey, ModuleKey, ModuleType } from './types'

export interface CellModule {
  key: ModuleKey
  label: string
  type: Exclude<ModuleType, 'empty'>
}

interface ModuleRow extends CellModule {
  /** May feed an ai-image-generation cell. */
  imageSource: boolean
  /** May feed an ai-text-generation cell. */
  textSource: boolean
}

// In picker order within each type.
const TABLE: readonly ModuleRow[] = [
  { key: 'text-input-single', label: '单条文本', type: 'input', imageSource: true, textSource: true },
  { key: 'text-input-multi', label: '多条文本', type: 'input', imageSource: true, textSource: true },
  { key: 'image-upload-single', label: '单张图片', type: 'input', imageSource: true, textSource: true },
  { key: 'image-upload-multi', label: '多张图片', type: 'input', imageSource: true, textSource: true },
  { key: 'file-upload-single', label: '单份文件', type: 'input', imageSource: true, textSource: true },
  { key: 'file-upload-multi', label: '多份文件', type: 'input', imageSource: true, textSource: true },
  { key: 'video-upload-single', label: '单个视频', type: 'input', imageSource: false, textSource: false },
  { key: 'video-upload-multi', label: '多个视频', type: 'input', imageSource: false, textSource: false },
  { key: 'style-select', label: '画面风格', type: 'input', imageSource: true, textSource: false },
  { key: 'ai-image-generation', label: '生成图片', type: 'ai', imageSource: false, textSource: false },
  { key: 'output-image', label: '输出图片', type: 'output', imageSource: true, textSource: true },
  { key: 'ai-text-generation', label: '生成文本', type: 'ai', imageSource: false, textSource: false },
  { key: 'output-text', label: '输出文本', type: 'output', imageSource: true, textSource: true },
]

const BY_KEY = new Map<string, ModuleRow>(TABLE.map((m) => [m.key, m]))

/** The module table, in picker order. */
export const CELL_MODULES: readonly CellModule[] = TABLE.map(({ key, label, type }) => ({ key, label, type }))

export function isModuleKey(key: unknown): key is ModuleKey {
  return typeof key === 'string' && BY_KEY.has(key)
}

export function findModule(key: string): CellModule | undefined {
  const row = BY_KEY.get(key)
  return row ? { key: row.key, label: row.label, type: row.type } : undefined
}

export function moduleLabel(key: CellKey): string {
  return BY_KEY.get(key)?.label ?? ''
}

export function moduleTypeOf(key: CellKey): ModuleType {
  return BY_KEY.get(key)?.type ?? 'empty'
}

export function isGenerationKey(key: CellKey): key is 'ai-image-generation' | 'ai-text-generation' {
  return key === 'ai-image-generation' || key === 'ai-text-generation'
}

/** The output key that must follow a generation key. */
export function followerKey(key: CellKey): 'output-image' | 'output-text' | '' {
  if (key === 'ai-image-generation') return 'output-image'
  if (key === 'ai-text-generation') return 'output-text'
  return ''
}

export type GenerationKind = 'text' | 'image'

/** The catalog mode a generation cell picks its model from. */
export function generationKind(key: CellKey): GenerationKind {
  return key === 'ai-text-generation' ? 'text' : 'image'
}

/** Whether a cell of `source` may feed a generation cell of `target`. */
export function canFeed(source: CellKey, target: CellKey): boolean {
  const row = BY_KEY.get(source)
  if (!row) return false
  if (target === 'ai-image-generation') return row.imageSource
  if (target === 'ai-text-generation') return row.textSource
  return false
}

export const TEXT_KEYS: readonly CellKey[] = ['text-input-single', 'text-input-multi']
export const IMAGE_KEYS: readonly CellKey[] = ['image-upload-single', 'image-upload-multi']
export const FILE_KEYS: readonly CellKey[] = ['file-upload-single', 'file-upload-multi']
export const VIDEO_KEYS: readonly CellKey[] = ['video-upload-single', 'video-upload-multi']

export const isTextKey = (key: CellKey): boolean => TEXT_KEYS.includes(key)
export const isImageKey = (key: CellKey): boolean => IMAGE_KEYS.includes(key)
export const isFileKey = (key: CellKey): boolean => FILE_KEYS.includes(key)
export const isVideoKey = (key: CellKey): boolean => VIDEO_KEYS.includes(key)

/** Upload kinds that hold one file. */
export function isSingleKind(key: CellKey): boolean {
  return key === 'image-upload-single' || key === 'file-upload-single' || key === 'video-upload-single'
}
